#include "quorvelmar/metrics.h"

#include <charconv>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <prometheus/text_serializer.h>

namespace qv {

void check_metrics_listen(std::string_view listen) {
    std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("expected HOST:PORT");
    std::string_view host = listen.substr(0, colon);
    std::string_view port = listen.substr(colon + 1);
    if (host.empty()) throw std::invalid_argument("no host before the port");
    if (host.front() == '[' ? host.back() != ']' || host.size() < 3 : host.find(':') != std::string_view::npos)
        throw std::invalid_argument("an IPv6 address goes in brackets");
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        throw std::invalid_argument("the port must be a number from 1 to 65535");
}

prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry, const std::string& name,
                                                        const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Gauge>& gauge_family(prometheus::Registry& registry, const std::string& name,
                                                    const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Histogram>& histogram_family(prometheus::Registry& registry, const std::string& name,
                                                            const std::string& help) {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
}

namespace {

// Request limits: a connection is closed after a second without a request or a second stalled
// inside one (a scraper sends its request at once), a reader that takes no answer for five; and
// enough workers that such connections cannot hold every one while a scrape waits. Each worker
// ends within those times, which bounds the stop.
constexpr int kWorkers = 64;
constexpr time_t kIdleSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 1;
constexpr time_t kWriteTimeoutSeconds = 5;

// "HOST:PORT" (checked) as the host httplib binds, brackets off an IPv6 address, and the port.
std::pair<std::string, int> host_and_port(const std::string& listen) {
    const std::size_t colon = listen.rfind(':');
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return {host, std::stoi(listen.substr(colon + 1))};
}

// The standard process_* series, read from /proc at each scrape; those it cannot read are left out.
std::string process_series() {
    std::string out;
    auto add = [&](const char* name, const char* type, const char* help, double value) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
    };
    const long tick = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && tick > 0 && page > 0) {
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
        // From the field after the name: state is [0], utime [11], stime [12], starttime [19],
        // vsize [20], rss [21] (proc(5), counted from 3).
        if (f.size() > 21) {
            add("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(tick));
            std::ifstream uptime_file("/proc/uptime");
            double uptime = 0;
            if (uptime_file >> uptime) {
                const double boot = static_cast<double>(std::time(nullptr)) - uptime;
                add("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                    std::round(boot + std::stod(f[19]) / static_cast<double>(tick)));
            }
            add("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", std::stod(f[20]));
            add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                std::stod(f[21]) * static_cast<double>(page));
        }
    }
    std::error_code ec;
    long fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++fds;
    if (!ec) add("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        add("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(limit.rlim_cur));
    return out;
}

}  // namespace

struct MetricsEndpoint::Server {
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> ended{false};  // listen_after_bind returned
};

MetricsEndpoint::MetricsEndpoint(const std::string& listen)
    : registry_(std::make_shared<prometheus::Registry>()), server_(std::make_unique<Server>()) {
    check_metrics_listen(listen);
    httplib::Server& http = server_->http;
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http.set_keep_alive_timeout(kIdleSeconds);
    http.set_read_timeout(kReadTimeoutSeconds, 0);
    http.set_write_timeout(kWriteTimeoutSeconds, 0);
    http.set_payload_max_length(0);
    // Address reuse for a quick restart, but not the port sharing httplib turns on by default:
    // a second process must not be able to bind the same address and take scrapes.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    http.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listening = sock;
    });
    std::weak_ptr<prometheus::Registry> registry = registry_;
    http.Get("/metrics", [registry](const httplib::Request&, httplib::Response& response) {
        std::string text;
        if (auto r = registry.lock()) text = prometheus::TextSerializer().Serialize(r->Collect());
        text += process_series();
        response.set_content(std::move(text), "text/plain; version=0.0.4; charset=utf-8");
    });
    const auto [host, port] = host_and_port(listen);
    if (!http.bind_to_port(host, port)) throw std::runtime_error("cannot serve metrics on " + listen + ": the address cannot be bound");
    // httplib listens with a backlog of 5: a burst of connections beyond it waits a second for
    // its SYN to be sent again. Listening again sets the kernel's full backlog (Linux).
    if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
    Server& server = *server_;
    server.thread = std::thread([&server] {
        server.http.listen_after_bind();
        server.ended = true;
    });
    // httplib's stop() does nothing before its loop runs: serving when constructed, the endpoint
    // can always be stopped.
    while (!http.is_running() && !server.ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MetricsEndpoint::~MetricsEndpoint() {
    server_->http.stop();
    if (server_->thread.joinable()) server_->thread.join();
}

}  // namespace qv
