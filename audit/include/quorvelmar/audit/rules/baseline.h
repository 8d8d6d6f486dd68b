#pragma once
// The baseline rule: each actor's changes per bucket of `bucket_minutes` (writes over existing
// files, renames, deletes: the changes mass_change counts) against what that actor usually does.
// A finding when the current bucket's count exceeds
//     max(factor x the actor's p99, floor, the level its dismissed findings raised)
// or, for an actor without min_history_days of history (none at all included), new_actor_floor.
// The p99 is over the actor's learnt buckets with at least one change (baseline_store.h: an
// exponentially weighted histogram with the learning period as its time constant).
//
// Cost: one read of the store per actor at its first change of a bucket, one write per actor per
// closed bucket (all of a batch's in one transaction). A bucket that raised a finding is not
// learnt, unless learning() is on: a finding is an anomaly, and what was wrongly one is taught by
// dismissing it (raise_level).
//
// Buckets run on the events' own time, aligned to multiples of the bucket since the epoch; a
// bucket is closed when a later change of its actor arrives or when the newest event time seen
// passes its end. Used by one thread; the store must outlive the rule. Throws nothing: a failed
// read judges that bucket by the floors, a failed write is tried again at the next close (at most
// kMaxUnlearnt buckets wait), and each failure is kept for take_errors().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/rules/baseline_store.h"
#include "quorvelmar/json.h"

namespace qv::audit {

// `threat_detection.behaviour.baseline`: on when the key is present (an empty map takes the
// defaults), "enabled": false turns it off.
struct BaselineSettings {
    bool enabled = false;
    double bucket_minutes = 10;       // Default: 10
    double learning_days = 14;        // Default: 14 (the histogram's time constant)
    double factor = 5;                // Default: 5
    std::int64_t floor = 100;         // Default: 100
    std::int64_t new_actor_floor = 500;  // Default: 500
    double min_history_days = 3;      // Default: 3

    std::int64_t bucket_seconds() const { return static_cast<std::int64_t>(bucket_minutes * 60); }
    double learning_seconds() const { return learning_days * 86400; }

    // `section`: the `baseline` value; nullptr or null means absent (off). Throws
    // std::invalid_argument naming the key of a value of the wrong type.
    static BaselineSettings parse(const Json* section);
};

class BaselineRule {
public:
    static constexpr std::size_t kMaxUnlearnt = 100000;

    BaselineRule(BaselineSettings settings, BaselineStore& store);

    const BaselineSettings& settings() const { return settings_; }
    // While on, every closed bucket is learnt, findings or not (a learning period).
    void set_learning(bool on) { learning_ = on; }
    bool learning() const { return learning_; }

    // One change by `actor` at `t` (micros); the finding when it takes the bucket past the level,
    // once per actor and bucket. Closes the actor's earlier bucket.
    std::optional<ThreatRecord> count(const std::string& actor, const Value& source, std::int64_t t,
                                      std::string_view path);
    // Reads at once the profiles of those of `actors` whose bucket at `t` (micros) is not open
    // yet, for the counts that follow: a batch's new actors cost one read, not one each. A hint
    // only: an actor counted without it is read alone. A failed read is one of take_errors.
    void prefetch(const std::vector<std::string>& actors, std::int64_t t);
    // Closes every bucket that ended at or before `now` and learns the closed ones.
    void close(std::int64_t now);
    // The failures since the last call, oldest first.
    std::vector<std::string> take_errors();

    // What is held per actor (copyable: the collector's checkpoint before a batch).
    struct Bucket {
        std::int64_t start = 0;
        std::int64_t count = 0;
        std::int64_t threshold = 0;
        bool fired = false;
        Map figures;  // the level's figures for the finding
        std::vector<std::string> files;
        std::unordered_map<std::string, std::int64_t> by_source;  // count per source (source_system)
        std::string fired_by;  // the source whose change raised the finding
    };
    struct Windows {
        std::unordered_map<std::string, Bucket> open;
        std::vector<ClosedBucket> unlearnt;
    };
    const Windows& windows() const { return windows_; }
    void restore(Windows windows) { windows_ = std::move(windows); }

    // One source's part of the open buckets (actor -> bucket start and that source's count), so
    // that what one source counted since can be taken back while other sources' batches are in
    // flight: a batch that could not be stored is counted again when it is read again.
    struct Share {
        std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> open;
    };
    Share share_of(const std::string& source) const;
    // Takes back what `source` counted in the open buckets since `before`, and the finding it
    // raised when the bucket falls back to its level. Buckets closed since are learnt already.
    void take_back(const std::string& source, const Share& before);
    std::size_t held_actors() const { return windows_.open.size(); }

private:
    void open_bucket(const std::string& actor, Bucket& b, std::int64_t start);
    void closed(const std::string& actor, const Bucket& b);

    BaselineSettings settings_;
    BaselineStore& store_;
    bool learning_ = false;
    Windows windows_;
    std::vector<std::string> errors_;
    // prefetch's answers until their bucket opens: the profile, or none stored.
    std::unordered_map<std::string, std::optional<BaselineProfile>> prefetched_;
};

}  // namespace qv::audit
