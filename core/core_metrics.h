#pragma once
// CoreMetrics: the core's gauges on a program's metrics registry, set once per health cycle.
//   quorvelmar_core_health_state{check="database"|"grafana", state=...}  1 for the state the last
//       cycle found ("ok", "warn", "error", "disabled", "unknown"), 0 for the others
//   quorvelmar_core_catalogue_patterns                 patterns in the catalogue (absent while no updater runs)
//   quorvelmar_core_updater_last_success_timestamp_seconds   end of the updater's last cycle that merged the feed
//   quorvelmar_core_updater_consecutive_failures       failed update cycles since the last good one
//   quorvelmar_core_events_outside_partitions          rows of velmar_events_default at the last count
//       (the log names the state when it begins and ends)

#include <cstdint>
#include <optional>
#include <string_view>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace qv {

class CoreMetrics {
public:
    explicit CoreMetrics(prometheus::Registry& registry);

    // `state` as the health cycle names it ("OK", "WARN", ...).
    void set_health_state(std::string_view check, std::string_view state);
    void set_catalogue_size(std::optional<std::int64_t> patterns);
    void set_updater_last_success(std::optional<double> seconds_since_epoch);
    void set_updater_failures(std::optional<int> failures);  // none while no updater runs
    void set_events_outside_partitions(long rows);

private:
    prometheus::Family<prometheus::Gauge>& health_;
    prometheus::Family<prometheus::Gauge>& catalogue_;
    prometheus::Family<prometheus::Gauge>& updater_success_;
    prometheus::Family<prometheus::Gauge>& updater_failures_;
    prometheus::Gauge& outside_partitions_;
    prometheus::Gauge* catalogue_size_ = nullptr;
    prometheus::Gauge* last_success_ = nullptr;
    prometheus::Gauge* failures_ = nullptr;
};

}  // namespace qv
