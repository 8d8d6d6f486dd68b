/*
 * Registers five metric families once, at construction, and then looks up the series for a
 * source's labels on each call. Gauges are overwritten with the current value, while the running
 * episode total that the caller passes is turned into counter increments by remembering the last
 * total per source. That memory is a plain map without a lock, so observe has to stay on one
 * thread.
 */
#include "fpolicy_metrics.h"

#include "quorvelmar/metrics.h"

namespace qv::collector {

namespace {

// From well under the source's interval to the minutes of a database outage.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60, 300};

}  // namespace

FpolicyMetrics::FpolicyMetrics(prometheus::Registry& registry)
    : notifications_(counter_family(registry, "quorvelmar_fpolicy_notifications_total",
                                    "FPolicy messages received, by message type and node")),
      connections_(gauge_family(registry, "quorvelmar_fpolicy_connections", "FPolicy node connections open")),
      episodes_(counter_family(registry, "quorvelmar_fpolicy_back_pressure_episodes_total",
                               "Times the FPolicy buffer filled and the nodes were sent BACK_PRESSURE_APPLY")),
      depth_(gauge_family(registry, "quorvelmar_fpolicy_buffer_depth", "FPolicy notifications buffered")),
      latency_(histogram_family(registry, "quorvelmar_fpolicy_stored_latency_seconds",
                                "From an FPolicy notification's arrival to the commit of its batch")) {}

void FpolicyMetrics::message_received(const std::string& source, std::string_view type, std::string_view node) {
    notifications_.Add({{"source", source}, {"type", std::string(type)}, {"node", std::string(node)}}).Increment();
}

void FpolicyMetrics::observe(const std::string& source, std::size_t connections, std::size_t depth, std::uint64_t episodes) {
    const prometheus::Labels labels{{"source", source}};
    connections_.Add(labels).Set(static_cast<double>(connections));
    depth_.Add(labels).Set(static_cast<double>(depth));
    // A source seen for the first time starts at 0, so its first total is added whole.
    std::uint64_t& counted = episodes_counted_[source];
    prometheus::Counter& c = episodes_.Add(labels);
    // Totals of 3, 5 and 5 add 3, 2 and nothing. A lower total adds nothing either, as the
    // unsigned difference would wrap, and becomes the new base.
    if (episodes > counted) c.Increment(static_cast<double>(episodes - counted));
    counted = episodes;
}

void FpolicyMetrics::observe_latency(const std::string& source, double seconds) {
    // The buckets matter only when the series is created; later calls get the existing histogram.
    latency_.Add({{"source", source}}, kLatencyBuckets).Observe(seconds);
}

}  // namespace qv::collector
