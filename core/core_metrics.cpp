/*
 * Turns the results of a health cycle into Prometheus gauges. Health states are one-hot: each
 * check has one series per known state, and a new state rewrites them all. Optional values have a
 * series only while there is something to show, so a scrape sees a gap instead of a stale or
 * invented number. The families own the gauges, and the class keeps plain references and pointers
 * to them.
 */
#include "core_metrics.h"

#include <string>

#include "quorvelmar/metrics.h"
#include "quorvelmar/text.h"

namespace qv {

namespace {

constexpr std::string_view kStates[] = {"ok", "warn", "error", "disabled", "unknown"};

// The family's one unlabelled series holds `value`; without a value the series is removed.
void set_or_remove(prometheus::Family<prometheus::Gauge>& family, prometheus::Gauge*& gauge, std::optional<double> value) {
    if (!value) {
        // Remove destroys the gauge, so the caller's pointer, taken by reference, must be cleared
        // with it; the next value then adds a fresh series.
        if (gauge) family.Remove(gauge);
        gauge = nullptr;
        return;
    }
    if (!gauge) gauge = &family.Add({});
    gauge->Set(*value);
}

}  // namespace

CoreMetrics::CoreMetrics(prometheus::Registry& registry)
    : health_(gauge_family(registry, "quorvelmar_core_health_state",
                           "State of each health check in the last cycle: 1 for the state found, 0 for the others")),
      catalogue_(gauge_family(registry, "quorvelmar_core_catalogue_patterns",
                              "Ransomware patterns in the catalogue, every source")),
      updater_success_(gauge_family(registry, "quorvelmar_core_updater_last_success_timestamp_seconds",
                                    "End of the feed updater's last cycle that merged the feed, seconds since the epoch")),
      updater_failures_(gauge_family(registry, "quorvelmar_core_updater_consecutive_failures",
                                     "Failed feed update cycles since the last good one")),
      outside_partitions_(gauge_family(registry, "quorvelmar_core_events_outside_partitions",
                                       "Rows of velmar_events_default (outside the partitions of velmar_events) at the "
                                       "last count")
                              .Add({})) {
    // Both checks export all five states before the first cycle, with "unknown" at 1.
    for (std::string_view check : {"database", "grafana"}) set_health_state(check, "UNKNOWN");
}

void CoreMetrics::set_health_state(std::string_view check, std::string_view state) {
    // The label values are lower case: "WARN" becomes "warn", which sets that series to 1 and the
    // other four to 0. A state outside kStates leaves all five at 0.
    std::string found = to_lower(std::string(state));
    for (std::string_view s : kStates)
        health_.Add({{"check", std::string(check)}, {"state", std::string(s)}}).Set(s == found ? 1 : 0);
}

void CoreMetrics::set_catalogue_size(std::optional<std::int64_t> patterns) {
    set_or_remove(catalogue_, catalogue_size_, patterns ? std::optional<double>(static_cast<double>(*patterns)) : std::nullopt);
}

void CoreMetrics::set_updater_failures(std::optional<int> failures) {
    set_or_remove(updater_failures_, failures_, failures ? std::optional<double>(*failures) : std::nullopt);
}

void CoreMetrics::set_updater_last_success(std::optional<double> seconds_since_epoch) {
    if (!seconds_since_epoch) return;  // keeps the last one known, also while the updater is off
    // The series first appears with the first success, so no time of 0 is exported before that.
    if (!last_success_) last_success_ = &updater_success_.Add({});
    last_success_->Set(*seconds_since_epoch);
}

void CoreMetrics::set_events_outside_partitions(long rows) { outside_partitions_.Set(static_cast<double>(rows)); }

}  // namespace qv
