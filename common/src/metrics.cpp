#include "quorvelmar/metrics.h"

#include <charconv>
#include <stdexcept>

#include <prometheus/exposer.h>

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

MetricsEndpoint::MetricsEndpoint(const std::string& listen) : registry_(std::make_shared<prometheus::Registry>()) {
    check_metrics_listen(listen);
    try {
        exposer_ = std::make_unique<prometheus::Exposer>(listen, 2);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot serve metrics on " + listen + ": " + e.what());
    }
    exposer_->RegisterCollectable(registry_);
}

MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace qv
