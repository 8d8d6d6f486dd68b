// The metrics endpoint on 127.0.0.1: only the program's own series and the standard process ones,
// 404 for every other path, scrapes served while 50 idle or stalled connections are open, and a
// prompt stop with such connections still open.

#include "quorvelmar/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/http_client.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port nothing listens on now (bound and released).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// A connection to the port that sends `sent` (nothing: an idle one) and then nothing more.
struct HeldConnection {
    int fd = -1;
    HeldConnection(int port, const std::string& sent) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
        if (!sent.empty() && ::send(fd, sent.data(), sent.size(), 0) < 0) throw std::runtime_error("send failed");
    }
    ~HeldConnection() {
        if (fd >= 0) ::close(fd);
    }
    HeldConnection(HeldConnection&& o) noexcept : fd(o.fd) { o.fd = -1; }
    HeldConnection(const HeldConnection&) = delete;
};

HttpResponse scrape(const std::string& url) {
    HttpOptions options;
    options.connect_timeout_seconds = 10;
    options.read_timeout_seconds = 10;
    options.timeout_seconds = 20;
    return make_http_client()->get(url, options);
}

class MetricsEndpointTest : public ::testing::Test {
protected:
    int port = free_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::unique_ptr<MetricsEndpoint> endpoint = std::make_unique<MetricsEndpoint>("127.0.0.1:" + std::to_string(port));
};

TEST_F(MetricsEndpointTest, ServesOnlyItsSeriesAndOnlyAtMetrics) {
    counter_family(endpoint->registry(), "quorvelmar_test_events_total", "Events seen by the test.").Add({}).Increment(3);
    const HttpResponse r = scrape(base + "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\nquorvelmar_test_events_total 3"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nprocess_resident_memory_bytes "), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nprocess_cpu_seconds_total "), std::string::npos) << r.body;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        EXPECT_TRUE(line.rfind("quorvelmar_", 0) == 0 || line.rfind("process_", 0) == 0) << line;
        EXPECT_EQ(line.find("NaN"), std::string::npos) << line;
    }
    for (const char* path : {"/", "/metricsX", "/metrics/", "/metrics/x", "/favicon.ico", "/Metrics"})
        EXPECT_EQ(scrape(base + path).status, 404) << path;
}

// 50 connections that send nothing, or half a request line and then nothing: each scrape
// beside them still gets its answer (within the client's wide time-outs), and the endpoint stops
// promptly with them open.
TEST_F(MetricsEndpointTest, IdleAndStalledConnectionsCannotHoldOffAScrape) {
    std::vector<HeldConnection> held;
    auto hold = [&] {
        for (int i = 0; i < 50; ++i) held.emplace_back(port, i % 2 ? std::string() : std::string("GET /metr"));
    };
    hold();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(i * 700ms);  // the first beside them, the others as they are being closed
        const auto began = Clock::now();
        const HttpResponse r = scrape(base + "/metrics");
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(Clock::now() - began, 10s);
    }
    hold();
    const auto began = Clock::now();
    endpoint.reset();
    EXPECT_LT(Clock::now() - began, 5s) << "the stop waited for the held connections";
}

TEST(MetricsEndpoint, AnAddressInUseIsRefusedByName) {
    const int port = free_port();
    MetricsEndpoint first("127.0.0.1:" + std::to_string(port));
    try {
        MetricsEndpoint second("127.0.0.1:" + std::to_string(port));
        FAIL() << "bound twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot serve metrics on 127.0.0.1:" + std::to_string(port)), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace qv
