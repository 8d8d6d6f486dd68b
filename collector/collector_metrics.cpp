/*
 * Turns the collector's per-source, per-cycle and per-output figures into Prometheus series. The
 * constructor registers the families; `source()` then gives each source name one record of
 * pointers to its own series, and the per-source updates go through it. `keep_sources()` matches
 * these records to a list of names, dropping series and record together so that no pointer
 * outlives its series. Alert outputs report running totals, so `observe_outputs()` keeps the last
 * report of each and adds only the difference to the counters.
 */
#include "collector_metrics.h"

#include <algorithm>
#include <cstdint>

#include "quorvelmar/metrics.h"

namespace qv::collector {

namespace {

// Cycles run from milliseconds (nothing new) to minutes (a backlog or a slow database).
const prometheus::Histogram::BucketBoundaries kCycleBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// Growth of a running total since the last report: 14 after 10 gives 4. A total that went down
// gives 0, since the unsigned subtraction would otherwise wrap round to a huge number and a
// counter cannot take it back.
double grown_by(std::uint64_t now, std::uint64_t before) { return static_cast<double>(now >= before ? now - before : 0); }

}  // namespace

// The registry must outlive this object, which holds references into it. The two cycle series have
// no labels, so they are made here and exist before the first cycle; the other families stay empty
// until a source or an output is named.
CollectorMetrics::CollectorMetrics(prometheus::Registry& registry)
    : events_(counter_family(registry, "quorvelmar_source_events_stored_total",
                             "Audit events of the source written in committed batches")),
      threats_(counter_family(registry, "quorvelmar_source_threats_total",
                              "Threat records of the source stored (rules and behavioural findings)")),
      matches_(counter_family(registry, "quorvelmar_source_catalogue_matches_total",
                              "Stored events of the source whose name matched a catalogue pattern")),
      files_read_(counter_family(registry, "quorvelmar_source_files_read_total",
                                 "Audit files of the source read, whole or from where the last read ended")),
      files_unchanged_(counter_family(registry, "quorvelmar_source_files_skipped_unchanged_total",
                                      "Audit files of the source not read because they had not changed")),
      failures_(counter_family(registry, "quorvelmar_source_read_failures_total",
                               "Files of the source that could not be read or were not well-formed, and passes "
                               "where its path or file listing failed")),
      lag_(gauge_family(registry, "quorvelmar_source_lag_seconds",
                        "Now minus the source's newest stored event, as of the end of its last pass")),
      free_bytes_(gauge_family(registry, "quorvelmar_source_free_bytes",
                               "Bytes free on the source's mount for an unprivileged writer, as of its last pass")),
      free_files_(gauge_family(registry, "quorvelmar_source_files",
                               "Files (inodes) free on the source's mount for an unprivileged writer, as of its "
                               "last pass")),
      state_warnings_(gauge_family(registry, "quorvelmar_source_state_warnings",
                                   "Lasting warnings the source holds (a mount target that is no mount point, its "
                                   "file or directory missing), as of its last pass")),
      cycle_duration_(histogram_family(registry, "quorvelmar_cycle_duration_seconds",
                                       "Duration of the collector's processing cycles")
                          .Add({}, kCycleBuckets)),
      cycle_overran_(gauge_family(registry, "quorvelmar_cycle_overran",
                                  "1 when the last cycle took longer than the processing interval, else 0")
                         .Add({})),
      alerts_queued_(counter_family(registry, "quorvelmar_alerts_queued_total", "Alerts queued for delivery, per output")),
      alerts_delivered_(counter_family(registry, "quorvelmar_alerts_delivered_total", "Alerts delivered, per output")),
      alerts_retried_(counter_family(registry, "quorvelmar_alerts_retried_total",
                                     "Failed delivery attempts that were tried again, per output")),
      alerts_dropped_(counter_family(registry, "quorvelmar_alerts_dropped_total",
                                     "Alerts given up: pushed out of a full queue, refused by the peer, no answer "
                                     "after the retries, or undelivered at a stop")),
      alerts_refused_(counter_family(registry, "quorvelmar_alerts_refused_total",
                                     "Alerts not delivered, per output and reason (rate limits and drops)")) {}

// Finds the source's record or makes it on first use, so an update works even for a name
// `keep_sources()` was not given. The returned reference stays good while other sources come and
// go, because map nodes do not move; it ends when this source is erased.
CollectorMetrics::Source& CollectorMetrics::source(const std::string& name) {
    auto [it, made] = sources_.try_emplace(name);
    // The six counters are made together and start at zero, so a rate can be taken from the first
    // event on. The gauges stay null until they have a value: a lag of 0 before any sample would
    // read as up to date.
    if (made) {
        const prometheus::Labels labels{{"source", name}};
        it->second.events = &events_.Add(labels);
        it->second.threats = &threats_.Add(labels);
        it->second.matches = &matches_.Add(labels);
        it->second.files_read = &files_read_.Add(labels);
        it->second.files_unchanged = &files_unchanged_.Add(labels);
        it->second.failures = &failures_.Add(labels);
    }
    return it->second;
}

// Ends the series but leaves the record's pointers dangling, so the caller must erase the record
// straight afterwards.
void CollectorMetrics::remove(Source& s) {
    events_.Remove(s.events);
    threats_.Remove(s.threats);
    matches_.Remove(s.matches);
    files_read_.Remove(s.files_read);
    files_unchanged_.Remove(s.files_unchanged);
    failures_.Remove(s.failures);
    // A gauge is null when its setter has not run for this source.
    if (s.lag) lag_.Remove(s.lag);
    if (s.free_bytes) free_bytes_.Remove(s.free_bytes);
    if (s.free_files) free_files_.Remove(s.free_files);
    if (s.state_warnings) state_warnings_.Remove(s.state_warnings);
}

// Names already known keep their series and counts, a repeated name changes nothing, and an empty
// list removes every source.
void CollectorMetrics::keep_sources(const std::vector<std::string>& names) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (std::find(names.begin(), names.end(), it->first) != names.end()) {
            ++it;
            continue;
        }
        remove(it->second);
        // `erase` returns the next entry; the old iterator is invalid from here.
        it = sources_.erase(it);
    }
    for (const std::string& name : names) source(name);
}

void CollectorMetrics::add_stored(const std::string& name, long events, std::size_t threats,
                                  std::size_t catalogue_matches) {
    Source& s = source(name);
    // The event count is signed while a counter only grows: a negative count adds 0.
    s.events->Increment(static_cast<double>(std::max(events, 0L)));
    s.threats->Increment(static_cast<double>(threats));
    s.matches->Increment(static_cast<double>(catalogue_matches));
}

void CollectorMetrics::add_file_read(const std::string& name) { source(name).files_read->Increment(); }
void CollectorMetrics::add_file_unchanged(const std::string& name) { source(name).files_unchanged->Increment(); }
void CollectorMetrics::add_read_failure(const std::string& name) { source(name).failures->Increment(); }

void CollectorMetrics::set_lag(const std::string& name, double seconds) {
    Source& s = source(name);
    // Made once and then reused through the kept pointer. The same pattern serves the other
    // gauges.
    if (!s.lag) s.lag = &lag_.Add({{"source", name}});
    s.lag->Set(seconds);
}

void CollectorMetrics::set_state_warnings(const std::string& name, std::size_t warnings) {
    Source& s = source(name);
    if (!s.state_warnings) s.state_warnings = &state_warnings_.Add({{"source", name}});
    s.state_warnings->Set(static_cast<double>(warnings));
}

void CollectorMetrics::set_space(const std::string& name, double free_bytes, double free_files) {
    Source& s = source(name);
    if (!s.free_bytes) s.free_bytes = &free_bytes_.Add({{"source", name}});
    if (!s.free_files) s.free_files = &free_files_.Add({{"source", name}});
    s.free_bytes->Set(free_bytes);
    s.free_files->Set(free_files);
}

void CollectorMetrics::observe_cycle(double seconds, double interval_seconds) {
    cycle_duration_.Observe(seconds);
    // Strictly longer: with an interval of 60 s, a cycle of exactly 60 s gives 0 and one of 60.5 s
    // gives 1. Each cycle overwrites the last verdict.
    cycle_overran_.Set(seconds > interval_seconds ? 1 : 0);
}

// Example: an output reporting 10 and then 14 queued adds 10 and then 4. If a new dispatcher then
// reports 3, the series goes on from 14 to 17.
void CollectorMetrics::observe_outputs(const void* dispatcher,
                                       const std::vector<outputs::AlertDispatcher::OutputReport>& reports) {
    // Without this, the new outputs' small totals would be compared with the old ones' larger
    // totals and `grown_by` would count nothing until they caught up.
    if (dispatcher != dispatcher_) counted_.clear();
    dispatcher_ = dispatcher;
    for (const auto& r : reports) {
        // An output seen for the first time gets an empty report here, so its whole total is
        // added.
        const outputs::AlertDispatcher::OutputReport& before = counted_[r.name];
        const prometheus::Labels labels{{"output", r.name}};
        // `Add` returns the existing series when the labels are already known. A growth of 0 still
        // makes the series, so a quiet output shows up at zero.
        alerts_queued_.Add(labels).Increment(grown_by(r.queue.queued, before.queue.queued));
        alerts_delivered_.Add(labels).Increment(grown_by(r.queue.delivered, before.queue.delivered));
        alerts_retried_.Add(labels).Increment(grown_by(r.queue.retried, before.queue.retried));
        alerts_dropped_.Add(labels).Increment(grown_by(r.queue.dropped, before.queue.dropped));
        for (const auto& [reason, n] : r.refused) {
            auto it = before.refused.find(reason);
            // A reason missing from the last report counts from 0; its series appears once the
            // output first reports it.
            alerts_refused_.Add({{"output", r.name}, {"reason", reason}})
                .Increment(grown_by(n, it == before.refused.end() ? 0 : it->second));
        }
        // Must come last: `before` refers to this same entry, and overwriting it earlier would
        // make every difference 0.
        counted_[r.name] = r;
    }
}

}  // namespace qv::collector
