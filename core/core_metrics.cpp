#include "core_metrics.h"

#include <string>

#include "quorvelmar/text.h"

namespace qv {

namespace {

constexpr std::string_view kStates[] = {"ok", "warn", "error", "disabled", "unknown"};

}  // namespace

CoreMetrics::CoreMetrics(prometheus::Registry& registry)
    : health_(prometheus::BuildGauge()
                  .Name("quorvelmar_core_health_state")
                  .Help("State of each health check in the last cycle: 1 for the state found, 0 for the others")
                  .Register(registry)),
      catalogue_(prometheus::BuildGauge()
                     .Name("quorvelmar_core_catalogue_patterns")
                     .Help("Ransomware patterns in the catalogue, every source")
                     .Register(registry)),
      updater_success_(prometheus::BuildGauge()
                           .Name("quorvelmar_core_updater_last_success_timestamp_seconds")
                           .Help("End of the feed updater's last cycle that merged the feed, seconds since the epoch")
                           .Register(registry)),
      updater_failures_(prometheus::BuildGauge()
                            .Name("quorvelmar_core_updater_consecutive_failures")
                            .Help("Failed feed update cycles since the last good one")
                            .Register(registry)) {
    for (std::string_view check : {"database", "grafana"}) set_health_state(check, "UNKNOWN");
}

void CoreMetrics::set_health_state(std::string_view check, std::string_view state) {
    std::string found = to_lower(std::string(state));
    for (std::string_view s : kStates)
        health_.Add({{"check", std::string(check)}, {"state", std::string(s)}}).Set(s == found ? 1 : 0);
}

void CoreMetrics::set_catalogue_size(std::optional<std::int64_t> patterns) {
    if (!patterns) {
        if (catalogue_size_) catalogue_.Remove(catalogue_size_);
        catalogue_size_ = nullptr;
        return;
    }
    if (!catalogue_size_) catalogue_size_ = &catalogue_.Add({});
    catalogue_size_->Set(static_cast<double>(*patterns));
}

void CoreMetrics::set_updater_failures(std::optional<int> failures) {
    if (!failures) {
        if (failures_) updater_failures_.Remove(failures_);
        failures_ = nullptr;
        return;
    }
    if (!failures_) failures_ = &updater_failures_.Add({});
    failures_->Set(*failures);
}

void CoreMetrics::set_updater_last_success(std::optional<double> seconds_since_epoch) {
    if (!seconds_since_epoch) return;  // keeps the last one known, also while the updater is off
    if (!last_success_) last_success_ = &updater_success_.Add({});
    last_success_->Set(*seconds_since_epoch);
}

}  // namespace qv
