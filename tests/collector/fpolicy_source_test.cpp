// An fpolicy source's reload decisions: when its next run is due after its interval changes, and
// a change that cannot start (a port in use) leaving the listener and a node's connection alone.

#include "fpolicy_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_fpolicy_node.h"

namespace qv::collector {
namespace {

using namespace std::chrono_literals;
using audit::fpolicy::FpolicySourceSettings;
namespace frames = test::fpolicy_frames;

FpolicySourceSettings settings(double interval) {
    FpolicySourceSettings s;
    s.name = "fp1";
    s.listen = "127.0.0.1:0";
    s.svm = "svm1";
    s.policy_name = "qv";
    s.interval_seconds = interval;
    return s;
}

TEST(FpolicySource, ANewIntervalCountsFromTheLastRun) {
    const struct {
        const char* what;
        double before, after;
        bool store_failed;
        double not_due_at, due_at;
    } cases[] = {
        // An hour's interval shortened: due a fifth of a second after the last run, not in an hour.
        {"shortened", 3600, 0.2, false, 100.1, 100.3},
        {"lengthened", 0.2, 3600, false, 100.3, 3700.1},
        // A failed store's back-off (twice the interval) is waited out whatever the new interval.
        {"shortened during a back-off", 0.2, 0.05, true, 100.3, 100.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FpolicySource source(settings(c.before), nullptr);
        source.start();
        source.ran(100);
        if (c.store_failed) source.store_ended(false, 100);
        EXPECT_FALSE(source.reconfigure(settings(c.after)));  // in place
        EXPECT_FALSE(source.due(c.not_due_at));
        EXPECT_TRUE(source.due(c.due_at));
    }
}

TEST(FpolicySource, APortInUseLeavesTheListenerAndItsConnections) {
    FpolicySource source(settings(1), nullptr);
    source.start();
    const std::uint16_t port = source.listener().port();
    test::FakeFpolicyNode node(port);
    ASSERT_TRUE(node.handshake("vs-1", "qv", "s1", {"1.2"}).has_value());

    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    FpolicySourceSettings next = settings(1);
    next.listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    EXPECT_THROW(source.reconfigure(next), std::runtime_error);
    ::close(busy);

    EXPECT_EQ(source.listener().port(), port);
    EXPECT_EQ(source.settings().listen, "127.0.0.1:0");
    frames::Operation op;
    op.win_sid = "S-1-5-21-1";
    ASSERT_TRUE(node.send_raw(frames::frame(frames::payload("SCREEN_REQ", frames::screen_req(1, "SMB_WR", "/a/b", op)))));
    for (int i = 0; i < 1000 && source.buffer().size() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(source.buffer().size(), 1u);
    EXPECT_EQ(source.listener().connections(), 1u);
}

}  // namespace
}  // namespace qv::collector
