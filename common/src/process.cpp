/*
 * Turns SIGINT, SIGTERM and SIGHUP into flags and pipe bytes that ordinary threads can wait on,
 * with the deadline arithmetic those waits need. The handler sets global atomics first and then
 * writes the signal number to one pipe; the first stop also puts a byte in a second pipe. Waiters
 * poll a pipe but decide by the flags and the clock, so an early wake-up only makes them look
 * again. Because this state is global, one StopSignal can exist at a time.
 */
#include "quorvelmar/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace qv::process {

namespace {

// The handler's whole state: lock-free atomics only.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_stop_write_fd{-1};
std::atomic<bool> g_instance{false};
std::atomic<bool> g_stop{false};
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_reopen{false};
// A lock inside an atomic could deadlock when the handler interrupts the thread holding it, so
// such a platform fails to build.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void wake(unsigned char number) {
    int fd = g_write_fd.load();
    // A full pipe drops the number; the flags above still hold the request.
    if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, &number, 1);
}

// The first stop makes the stop pipe readable for good; later ones add nothing to it.
void mark_stopped() {
    if (g_stop.exchange(true)) return;
    int fd = g_stop_write_fd.load();
    // The byte is the literal's terminating NUL. Nothing here reads it back, which keeps the pipe
    // readable for later waiters too.
    if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, "", 1);
}

extern "C" void on_signal(int signo) {
    // The write to the pipe may change errno under the code that was interrupted.
    const int saved_errno = errno;
    if (signo == SIGHUP) {
        g_reopen.store(true);
    } else {
        int none = 0;
        // The first signal is kept: SIGTERM after SIGINT leaves SIGINT. It is stored before the
        // stop flag, so whoever sees a flag set by a signal also finds its number.
        g_stop_signal.compare_exchange_strong(none, signo);
        mark_stopped();
    }
    wake(static_cast<unsigned char>(signo));
    errno = saved_errno;
}

void install(int signo) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signo, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot install a signal handler");
}

}  // namespace

const std::filesystem::path& program_directory() {
    static const std::filesystem::path directory = std::filesystem::canonical("/proc/self/exe").parent_path();
    return directory;
}

std::chrono::steady_clock::time_point steady_deadline(double seconds) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    // Written this way round so that NaN, like zero and negatives, gives a deadline already
    // reached.
    if (!(seconds > 0)) return now;
    const double room = std::chrono::duration<double>(clock::time_point::max() - now).count();
    // A second short of the end keeps the conversion below inside the clock's range.
    if (seconds >= room - 1.0) return clock::time_point::max();
    return now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

StopSignal::StopSignal() {
    if (g_instance.exchange(true)) throw std::logic_error("a StopSignal already exists in this process");
    int fds[2], stop_fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_instance.store(false);
        throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
    }
    if (::pipe2(stop_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        g_instance.store(false);
        throw std::system_error(e, std::generic_category(), "cannot create the signal pipe");
    }
    read_fd_ = fds[0];
    stop_read_fd_ = stop_fds[0];
    // Flags are cleared and write ends published before the handlers go in, so a signal that
    // arrives at once is neither wiped nor left without a pipe.
    g_stop.store(false);
    g_stop_signal.store(0);
    g_reopen.store(false);
    g_stop_write_fd.store(stop_fds[1]);
    g_write_fd.store(fds[1]);
    try {
        install(SIGINT);
        install(SIGTERM);
        install(SIGHUP);
    } catch (...) {
        ::close(g_write_fd.exchange(-1));
        ::close(g_stop_write_fd.exchange(-1));
        ::close(read_fd_);
        ::close(stop_read_fd_);
        g_instance.store(false);
        throw;
    }
}

StopSignal::~StopSignal() {
    for (std::atomic<int>* fd : {&g_write_fd, &g_stop_write_fd}) {
        int w = fd->exchange(-1);
        if (w >= 0) ::close(w);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (stop_read_fd_ >= 0) ::close(stop_read_fd_);
    g_instance.store(false);
}

bool StopSignal::stop_requested() const noexcept { return g_stop.load(); }

int StopSignal::stop_signal() const noexcept { return g_stop_signal.load(); }

// Clears the request as it reports it, so several SIGHUPs before one call count as one.
bool StopSignal::take_reopen_request() noexcept { return g_reopen.exchange(false); }

void StopSignal::request_stop() noexcept {
    mark_stopped();
    wake(0);
}

std::vector<int> StopSignal::take_signals() {
    std::vector<int> out;
    unsigned char numbers[256];
    ssize_t n;
    // The pipe is non-blocking, so the loop ends once it is empty. Zeros come from request_stop,
    // which only needs to wake the poll.
    while ((n = ::read(read_fd_, numbers, sizeof numbers)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            if (numbers[i] != 0) out.push_back(numbers[i]);
    return out;
}

namespace {

// The rest of `deadline` as a ppoll time-out, at most an hour.
timespec time_left(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
    const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::hours(1));
    // With 90.5 seconds left the result is 90 s and 500000000 ns.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    return timespec{static_cast<time_t>(whole.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
}

}  // namespace

bool StopSignal::wait_for_stop(double seconds) const {
    const auto deadline = steady_deadline(seconds);
    for (;;) {
        // After a byte, a time-out or an interruption the loop looks at flag and clock again, so
        // the result of ppoll is not needed. SIGHUP writes nothing to this pipe.
        if (stop_requested()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const timespec ts = time_left(deadline, now);
        pollfd pfd{stop_read_fd_, POLLIN, 0};
        ::ppoll(&pfd, 1, &ts, nullptr);
    }
}

// Zero seconds makes one pass that delivers what is queued. Outside on_stop mode a stop does not
// shorten the wait; it shows in the result at the deadline. Signals read without a callback are
// dropped.
bool StopSignal::wait_for(double seconds, Wake wake_mode, const std::function<void(int)>& on_signal) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = steady_deadline(seconds);
    auto deliver = [&] {
        for (int signo : take_signals())
            if (on_signal) on_signal(signo);
    };
    for (;;) {
        // The flags may be set before the pipe is read: what is in it is reported before returning.
        if (wake_mode == Wake::on_stop && stop_requested()) {
            deliver();
            return true;
        }
        const clock::time_point now = clock::now();
        if (now >= deadline) {
            deliver();
            return stop_requested();
        }
        const timespec ts = time_left(deadline, now);
        pollfd pfd{read_fd_, POLLIN, 0};
        if (::ppoll(&pfd, 1, &ts, nullptr) > 0) deliver();
    }
}

}  // namespace qv::process
