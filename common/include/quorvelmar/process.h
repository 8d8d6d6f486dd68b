#pragma once
// The process layer the programs share: where the program file lives, and the signals that ask a
// program to stop (SIGINT, SIGTERM) or to reopen its log files (SIGHUP).
//
// StopSignal contract:
// - At most one instance lives at a time (a second throws std::logic_error). While it lives, the
//   handlers record each signal and wake wait_for(); nothing else happens in the handler.
// - The handlers stay installed after the instance is gone and then only record the signal, so a
//   late SIGINT/SIGTERM during a program's shutdown no longer kills it.
// - stop_requested(), stop_signal(), wait_for_stop() and request_stop() may be used from any
//   thread; take_signals(), wait_for() and take_reopen_request() belong to one thread (the one
//   that reports the signals).

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace qv::process {

// The directory of the running program file, symbolic links resolved. Looked up once per process.
const std::filesystem::path& program_directory();

// now + seconds on the steady clock, saturating at the clock's range: any finite or infinite
// length gives a deadline that can be waited for without overflow. NaN and negative lengths give now.
std::chrono::steady_clock::time_point steady_deadline(double seconds);

class StopSignal {
public:
    // Whether a stop signal ends a wait_for() early.
    enum class Wake {
        on_stop,      // return as soon as a stop signal has arrived
        at_deadline,  // report signals as they arrive, but wait until the deadline in any case
    };

    // Installs the SIGINT, SIGTERM and SIGHUP handlers. Throws std::system_error when the wake-up
    // pipe cannot be made, std::logic_error when another instance lives.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // True once SIGINT or SIGTERM arrived (or request_stop() was called) since construction.
    bool stop_requested() const noexcept;
    // The first stop signal's number; 0 when none came (request_stop() gives 0 as well).
    int stop_signal() const noexcept;
    // True once per SIGHUP burst: a SIGHUP arrived since the last call.
    bool take_reopen_request() noexcept;

    // The signals that arrived since the last call (or wait_for()), oldest first; at most a few
    // thousand are kept between two calls.
    std::vector<int> take_signals();

    // Waits until `seconds` have passed (saturating; see steady_deadline), calling `on_signal` on
    // this thread for each signal as it arrives. With Wake::on_stop it returns early once a stop
    // is requested (at once when one already was). Returns stop_requested().
    bool wait_for(double seconds, Wake wake, const std::function<void(int)>& on_signal = {});

    // Any thread: waits until `seconds` have passed (saturating) or a stop is requested, whichever
    // comes first (at once when one already was); reports no signals. Returns stop_requested().
    // For the waits of worker threads (intervals, back-offs), so a stop ends them at once.
    bool wait_for_stop(double seconds) const;

    // As if a stop signal had arrived, without a number; safe from any thread.
    void request_stop() noexcept;

private:
    int read_fd_ = -1;
    int stop_read_fd_ = -1;  // readable from the first stop on (never read): wakes every waiter
};

}  // namespace qv::process
