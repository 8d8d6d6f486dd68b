#pragma once
// FpolicyMetrics: the series of the fpolicy sources on the collector's metrics registry.
// Per source (label `source`):
//   quorvelmar_fpolicy_notifications_total         messages received, by `type` (NotfType) and `node`
//                                                  (the node's address)
//   quorvelmar_fpolicy_connections                 node connections open
//   quorvelmar_fpolicy_back_pressure_episodes_total  times the buffer filled and the nodes were held back
//   quorvelmar_fpolicy_buffer_depth                notifications buffered, stored or not yet
//   quorvelmar_fpolicy_stored_latency_seconds      histogram: a notification's arrival to its batch's commit
//
// message_received may be called from any thread (prometheus-cpp's families lock); the others
// from the collector's main thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace qv::collector {

class FpolicyMetrics {
public:
    explicit FpolicyMetrics(prometheus::Registry& registry);
    FpolicyMetrics(const FpolicyMetrics&) = delete;
    FpolicyMetrics& operator=(const FpolicyMetrics&) = delete;

    void message_received(const std::string& source, std::string_view type, std::string_view node);
    // The source's state as of now: open connections, buffered notifications, episodes so far.
    void observe(const std::string& source, std::size_t connections, std::size_t depth, std::uint64_t episodes);
    void observe_latency(const std::string& source, double seconds);

private:
    prometheus::Family<prometheus::Counter>& notifications_;
    prometheus::Family<prometheus::Gauge>& connections_;
    prometheus::Family<prometheus::Counter>& episodes_;
    prometheus::Family<prometheus::Gauge>& depth_;
    prometheus::Family<prometheus::Histogram>& latency_;
    std::map<std::string, std::uint64_t> episodes_counted_;
};

}  // namespace qv::collector
