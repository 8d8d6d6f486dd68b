// The process layer: the program's directory, saturating deadlines, and the stop signal's
// recording, waking and reopen requests, with real signals sent to this process.

#include "quorvelmar/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace {

using qv::process::StopSignal;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// QV_BIN_DIR is resolved with canonical() before the comparison, so a build tree reached through a
// symbolic link still matches. The address comparison requires repeated calls to return one and
// the same object, not equal copies.
TEST(ProgramDirectory, IsTheResolvedDirectoryOfThisTestProgram) {
    const auto& dir = qv::process::program_directory();
    EXPECT_EQ(dir, std::filesystem::canonical(QV_BIN_DIR));
    EXPECT_EQ(&dir, &qv::process::program_directory());
}

TEST(SteadyDeadline, SaturatesInsteadOfOverflowing) {
    const auto max = clock_type::time_point::max();
    // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so 9.3e9 lies just past it;
    // the larger values and infinity must land on the same maximum.
    for (double seconds : {9.3e9, 1e10, 1e19, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(qv::process::steady_deadline(seconds), max);
    }
    // Ordinary lengths are exact to the clock's tick; nothing long ever lands in the past.
    auto before = clock_type::now();
    // `before` is read ahead of the call, so the difference can't fall below the 31,536,000
    // seconds asked for; the spare hour above only absorbs a slow machine.
    auto in_a_year = qv::process::steady_deadline(365.0 * 86400);
    EXPECT_GE(in_a_year - before, std::chrono::hours(24 * 365));
    EXPECT_LT(in_a_year - before, std::chrono::hours(24 * 365 + 1));
    // NaN fails every ordered comparison, so a plain range check does not catch it. Like zero and
    // the negative lengths, it has to give a deadline that has already passed.
    for (double seconds : {0.0, -5.0, -std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(seconds);
        const auto deadline = qv::process::steady_deadline(seconds);
        EXPECT_LE(deadline, clock_type::now());
    }
}

TEST(StopSignalTest, RecordsStopAndReopenSignalsInOrder) {
    // raise() returns only after the handler has run in this thread, so each check below can
    // follow its signal without waiting.
    StopSignal signals;
    EXPECT_FALSE(signals.stop_requested());
    EXPECT_EQ(signals.stop_signal(), 0);
    ::raise(SIGHUP);
    EXPECT_FALSE(signals.stop_requested());
    // Taking the request clears it: one SIGHUP gives one true, then false.
    EXPECT_TRUE(signals.take_reopen_request());
    EXPECT_FALSE(signals.take_reopen_request());
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_TRUE(signals.stop_requested());
    EXPECT_EQ(signals.stop_signal(), SIGTERM);  // the first one is kept
    // The record is separate from the flags: SIGHUP is still listed although its reopen request
    // was taken, and SIGINT although SIGTERM stays the stop signal. Reading the list empties it.
    EXPECT_EQ(signals.take_signals(), (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));
    EXPECT_TRUE(signals.take_signals().empty());
    // Only one instance may live at a time; a second one is refused while `signals` exists.
    EXPECT_THROW(StopSignal second, std::logic_error);
}

TEST(StopSignalTest, EachInstanceStartsClearAndLateSignalsDoNotKill) {
    {
        StopSignal first;
        ::raise(SIGTERM);
        EXPECT_TRUE(first.stop_requested());
    }
    // Gone: the handler still catches the signal, so the process lives on.
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    // SIGTERM and SIGHUP arrived while no instance existed. Neither they nor the first instance's
    // stop may show up here.
    StopSignal second;
    EXPECT_FALSE(second.stop_requested());
    EXPECT_FALSE(second.take_reopen_request());
    EXPECT_TRUE(second.take_signals().empty());
}

TEST(StopSignalTest, WaitEndsEarlyOnStopOnlyWhenAskedTo) {
    struct Case {
        StopSignal::Wake wake;
        double seconds;
        bool returns_early;
    };
    // SIGHUP comes after about 100 ms and SIGTERM 50 ms later. The 0.6 second wait therefore
    // outlasts both, while the 30 second one has to be cut short by SIGTERM, and not by SIGHUP.
    for (const Case& c : {Case{StopSignal::Wake::on_stop, 30.0, true}, Case{StopSignal::Wake::at_deadline, 0.6, false}}) {
        SCOPED_TRACE(c.returns_early);
        StopSignal signals;
        std::vector<int> seen;
        std::thread sender([] {
            std::this_thread::sleep_for(100ms);
            ::kill(::getpid(), SIGHUP);
            std::this_thread::sleep_for(50ms);
            ::kill(::getpid(), SIGTERM);
        });
        const auto start = clock_type::now();
        // The result tells whether a stop was requested, not why the wait ended, so it is true in
        // both cases. The callback receives each signal in order.
        EXPECT_TRUE(signals.wait_for(c.seconds, c.wake, [&](int signo) { seen.push_back(signo); }));
        const auto took = clock_type::now() - start;
        sender.join();
        EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGTERM}));
        if (c.returns_early) {
            EXPECT_LT(took, 10s);
        } else {
            EXPECT_GE(took, 600ms);
        }
        // Already stopped: an on_stop wait returns at once, whatever its length.
        const auto again = clock_type::now();
        EXPECT_TRUE(signals.wait_for(std::numeric_limits<double>::infinity(), StopSignal::Wake::on_stop));
        EXPECT_LT(clock_type::now() - again, 5s);
    }
}

TEST(StopSignalTest, RequestStopFromAnotherThreadWakesTheWait) {
    StopSignal signals;
    std::thread other([&] {
        // The pause lets the main thread enter its wait first. Should it be late, the wait finds
        // the stop already requested and the outcome is the same.
        std::this_thread::sleep_for(100ms);
        signals.request_stop();
    });
    std::vector<int> seen;
    const auto start = clock_type::now();
    EXPECT_TRUE(signals.wait_for(1e300, StopSignal::Wake::on_stop, [&](int signo) { seen.push_back(signo); }));
    other.join();
    EXPECT_LT(clock_type::now() - start, 10s);
    // A stop requested by code is not a signal: the callback stays unused and stop_signal() keeps
    // its 0.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(signals.stop_signal(), 0);
}

// Worker threads' waits: a stop signal ends every one of them at once, and later ones return
// at once; without a stop they last their length. The signal handler does the waking.
TEST(StopSignalTest, AStopEndsTheWaitsOfEveryThread) {
    StopSignal signals;
    const auto start = clock_type::now();
    // False means that the length ran out without a stop.
    EXPECT_FALSE(signals.wait_for_stop(0.2));
    EXPECT_GE(clock_type::now() - start, 200ms);

    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (signals.wait_for_stop(std::numeric_limits<double>::infinity())) ++woken;
        });
    std::this_thread::sleep_for(100ms);
    const auto signalled = clock_type::now();
    ::kill(::getpid(), SIGTERM);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_LT(clock_type::now() - signalled, 10s);
    EXPECT_TRUE(signals.wait_for_stop(1e300));
    // The threads' waits leave the record alone, so SIGTERM is still there to be taken.
    EXPECT_EQ(signals.take_signals(), (std::vector<int>{SIGTERM}));
}

TEST(StopSignalTest, RequestStopEndsTheWaitsOfOtherThreads) {
    StopSignal signals;
    std::thread waiter([&] { EXPECT_TRUE(signals.wait_for_stop(1e300)); });
    std::this_thread::sleep_for(100ms);
    signals.request_stop();
    waiter.join();
    EXPECT_EQ(signals.stop_signal(), 0);
}

TEST(StopSignalTest, AWaitWithoutSignalsLastsItsLength) {
    StopSignal signals;
    const auto start = clock_type::now();
    EXPECT_FALSE(signals.wait_for(0.3, StopSignal::Wake::on_stop));
    EXPECT_GE(clock_type::now() - start, 300ms);
}

}  // namespace
