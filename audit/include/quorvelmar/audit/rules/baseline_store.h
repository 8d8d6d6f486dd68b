#pragma once
// Where the baseline rule keeps what it learnt of each actor: one row per actor, shared by every
// collector that writes the same database. BaselineStore is the seam: the rule reads and writes
// through it only, so the rule is tested against an in-memory store and the store against a real
// PostgreSQL (PgBaselineStore, table velmar_actor_baselines of migration 0006).
//
// A profile is an exponentially weighted histogram of the actor's changes per bucket: each closed
// bucket with at least one change adds weight 1 to the bin of its count, after every weight has
// been multiplied by exp(-elapsed / learning period). Its size is fixed (kBaselineBins) whatever
// the number of events.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/value.h"

namespace qv::audit {

// Bin i holds counts in [kBinBase^i, kBinBase^(i+1)); bin 0 is the count 1. 80 bins reach past 10^7.
inline constexpr std::size_t kBaselineBins = 80;
inline constexpr double kBinBase = 1.25;

struct BaselineProfile {
    std::int64_t bucket_seconds = 0;  // the bucket the histogram counts in
    std::array<double, kBaselineBins> bins{};
    double weight = 0;                   // the sum of the bins
    Instant first_seen{0};               // the first bucket learnt
    Instant last_bucket{0};              // the newest bucket learnt (its start)
    std::int64_t raised_level = 0;       // a bucket of up to this many changes is not a finding (dismissals)
    Instant fired_bucket{0};             // the newest bucket that raised a finding, not learnt
    std::int64_t fired_count = 0;        // and its changes when it closed
};

// The bin of a count >= 1, and the largest count a bin holds.
std::size_t baseline_bin(std::int64_t count);
std::int64_t baseline_bin_top(std::size_t bin);
// The count below which `q` (0..1) of the profile's weight lies, as the top of its bin; 0 when empty.
std::int64_t baseline_quantile(const BaselineProfile& profile, double q);
// Learns one closed bucket: a no-op for a bucket not newer than the last one learnt (so a bucket
// read again, or learnt by another collector, counts once); a profile of another bucket size
// starts again. `learning_seconds`: the decay's time constant. A bucket that `fired` is only
// remembered as the profile's fired bucket.
void learn_bucket(BaselineProfile& profile, Instant bucket_start, std::int64_t bucket_seconds, std::int64_t count,
                  double learning_seconds, bool fired = false);
// A dismissed finding of the bucket starting at `bucket_start` with `count` changes when it was
// raised: the level rises to its count, or to the whole bucket's when that bucket has closed,
// times kBinBase (the histogram's resolution), so that a bucket of about that size is no finding.
void raise_level(BaselineProfile& profile, Instant bucket_start, std::int64_t count);

struct ClosedBucket {
    std::string actor;
    Instant start;
    std::int64_t count = 0;
    bool fired = false;
};

class BaselineStore {
public:
    virtual ~BaselineStore() = default;
    // The actor's profile; nullopt when it has none. Throws on a failed read.
    virtual std::optional<BaselineProfile> load(const std::string& actor) = 0;
    // The profiles of those of `actors` that have one, read at once (each by load by default).
    // Throws on a failed read.
    virtual std::unordered_map<std::string, BaselineProfile> load_many(const std::vector<std::string>& actors) {
        std::unordered_map<std::string, BaselineProfile> out;
        for (const std::string& a : actors)
            if (std::optional<BaselineProfile> p = load(a)) out.emplace(a, std::move(*p));
        return out;
    }
    // Learns the buckets (learn_bucket on each actor's stored profile, atomically against other
    // collectors). Throws on a failed write; nothing of it is then kept.
    virtual void learn(const std::vector<ClosedBucket>& buckets, std::int64_t bucket_seconds,
                       double learning_seconds) = 0;
    // raise_level above on the actor's stored profile.
    virtual void raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) = 0;
};

// The store in PostgreSQL. Each call borrows one connection and commits before it returns.
class PgBaselineStore : public BaselineStore {
public:
    explicit PgBaselineStore(ConnectionProvider provider) : provider_(std::move(provider)) {}
    std::optional<BaselineProfile> load(const std::string& actor) override;
    std::unordered_map<std::string, BaselineProfile> load_many(const std::vector<std::string>& actors) override;
    void learn(const std::vector<ClosedBucket>& buckets, std::int64_t bucket_seconds, double learning_seconds) override;
    void raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) override;

    // The same over a connection the caller holds (the catalogue tool's dismissal); not committed.
    static void raise_level(Connection& conn, const std::string& actor, Instant bucket_start, std::int64_t count);

private:
    ConnectionProvider provider_;
};

}  // namespace qv::audit
