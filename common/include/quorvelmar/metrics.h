#pragma once
// MetricsEndpoint: a program's optional Prometheus text endpoint. One registry per program; each
// component registers its own families on it (counter_family, gauge_family below) and updates them from any thread (prometheus-cpp's metrics are atomic). Names follow the
// Prometheus conventions: a `quorvelmar_` prefix, `_total` counters, base units (seconds, bytes).
// The endpoint serves the registry at /metrics and nothing else, bound to the address configured
// (loopback in the shipped files), over cpp-httplib.

#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace qv {

// Checks a `metrics.listen` value: "HOST:PORT" with an IPv4 address or a host name, or
// "[IPv6]:PORT"; port 1..65535. Throws std::invalid_argument describing what is wrong.
void check_metrics_listen(std::string_view listen);

// A family `name` described by `help`, registered on `registry`.
prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry, const std::string& name,
                                                        const std::string& help);
prometheus::Family<prometheus::Gauge>& gauge_family(prometheus::Registry& registry, const std::string& name,
                                                    const std::string& help);
prometheus::Family<prometheus::Histogram>& histogram_family(prometheus::Registry& registry, const std::string& name,
                                                            const std::string& help);

class MetricsEndpoint {
public:
    // Binds `listen` (checked as above) at once and serves from threads of its own: the registry's
    // series and the standard process_* ones at /metrics, 404 for any other path. A connection
    // idle or stalled for a second is closed, and 64 workers serve, so idle or slow clients
    // cannot hold off a scrape. Throws std::runtime_error naming the address when it
    // cannot be bound. The destructor stops serving within about a second.
    explicit MetricsEndpoint(const std::string& listen);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    prometheus::Registry& registry() { return *registry_; }

private:
    struct Server;
    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Server> server_;
};

}  // namespace qv
