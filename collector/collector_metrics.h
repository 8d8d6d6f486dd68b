#pragma once
// CollectorMetrics: the collector's series on the program's metrics registry (MetricsEndpoint).
// Per source (label `source`):
//   quorvelmar_source_events_stored_total            events in committed batches
//   quorvelmar_source_threats_total                  threat records stored (rules and behaviour)
//   quorvelmar_source_catalogue_matches_total        stored events whose name matched a catalogue pattern
//   quorvelmar_source_files_read_total               audit files read (whole or from a resume point)
//   quorvelmar_source_files_skipped_unchanged_total  files not read because they had not changed
//   quorvelmar_source_read_failures_total            files that could not be read or were not
//                                                    well-formed, and passes where the source's
//                                                    path or listing failed
//   quorvelmar_source_lag_seconds                    now minus the source's newest stored event, as
//                                                    of the end of its last pass (absent until it
//                                                    has one)
//   quorvelmar_source_free_bytes                     bytes free on the source's mount (for an
//                                                    unprivileged writer), as of its last pass
//   quorvelmar_source_files                          files (inodes) free on that mount
//   quorvelmar_source_state_warnings                 lasting warnings the source holds (a mount
//                                                    target that is no mount point, its file or
//                                                    directory missing), as of its last pass; the
//                                                    log names each when it begins and ends
// Per cycle:
//   quorvelmar_cycle_duration_seconds                histogram of the cycles' durations
//   quorvelmar_cycle_overran                         1 when the last cycle took longer than the interval
// Alerts, per output (label `output`; the outputs' own counts, taken at the end of each cycle):
//   quorvelmar_alerts_queued_total, _delivered_total, _retried_total, _dropped_total
//   quorvelmar_alerts_refused_total{output,reason}  refused by a rate limit ("hourly_cap",
//                                                  "repeat") or dropped ("queue_full", "rejected",
//                                                  "unknown_outcome", "stopped")
//
// Used from the collector's main thread only; the endpoint's threads read the series, which
// prometheus-cpp makes safe. A source that leaves the configuration loses its series.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "quorvelmar/outputs/dispatcher.h"

namespace qv::collector {

class CollectorMetrics {
public:
    explicit CollectorMetrics(prometheus::Registry& registry);
    CollectorMetrics(const CollectorMetrics&) = delete;
    CollectorMetrics& operator=(const CollectorMetrics&) = delete;

    // Makes the series of these sources (at zero) and removes those of any other.
    void keep_sources(const std::vector<std::string>& names);

    void add_stored(const std::string& source, long events, std::size_t threats, std::size_t catalogue_matches);
    void add_file_read(const std::string& source);
    void add_file_unchanged(const std::string& source);
    void add_read_failure(const std::string& source);
    // `seconds`: now minus the newest stored event (negative values are kept: a clock behind the filer's).
    void set_lag(const std::string& source, double seconds);
    // The room on the source's mount (absent until its first sample).
    void set_space(const std::string& source, double free_bytes, double free_files);
    // The lasting warnings the source holds now (absent until its first pass).
    void set_state_warnings(const std::string& source, std::size_t warnings);

    void observe_cycle(double seconds, double interval_seconds);

    // Adds what each output counted since the last call. `dispatcher` tells a set of outputs
    // apart: a new one (a reload) counts from zero.
    void observe_outputs(const void* dispatcher, const std::vector<outputs::AlertDispatcher::OutputReport>& reports);

private:
    struct Source {
        prometheus::Counter* events = nullptr;
        prometheus::Counter* threats = nullptr;
        prometheus::Counter* matches = nullptr;
        prometheus::Counter* files_read = nullptr;
        prometheus::Counter* files_unchanged = nullptr;
        prometheus::Counter* failures = nullptr;
        prometheus::Gauge* lag = nullptr;  // made at the first set_lag
        prometheus::Gauge* free_bytes = nullptr;  // made at the first set_space
        prometheus::Gauge* free_files = nullptr;
        prometheus::Gauge* state_warnings = nullptr;  // made at the first set_state_warnings
    };
    Source& source(const std::string& name);
    void remove(Source& s);

    prometheus::Family<prometheus::Counter>& events_;
    prometheus::Family<prometheus::Counter>& threats_;
    prometheus::Family<prometheus::Counter>& matches_;
    prometheus::Family<prometheus::Counter>& files_read_;
    prometheus::Family<prometheus::Counter>& files_unchanged_;
    prometheus::Family<prometheus::Counter>& failures_;
    prometheus::Family<prometheus::Gauge>& lag_;
    prometheus::Family<prometheus::Gauge>& free_bytes_;
    prometheus::Family<prometheus::Gauge>& free_files_;
    prometheus::Family<prometheus::Gauge>& state_warnings_;
    prometheus::Histogram& cycle_duration_;
    prometheus::Gauge& cycle_overran_;
    prometheus::Family<prometheus::Counter>& alerts_queued_;
    prometheus::Family<prometheus::Counter>& alerts_delivered_;
    prometheus::Family<prometheus::Counter>& alerts_retried_;
    prometheus::Family<prometheus::Counter>& alerts_dropped_;
    prometheus::Family<prometheus::Counter>& alerts_refused_;
    std::map<std::string, Source> sources_;

    const void* dispatcher_ = nullptr;  // whose counts `counted` holds
    std::map<std::string, outputs::AlertDispatcher::OutputReport> counted_;
};

}  // namespace qv::collector
