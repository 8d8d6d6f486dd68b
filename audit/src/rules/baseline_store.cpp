/*
 * Keeps a histogram of activity per actor and stores it in PostgreSQL. Counts per time bucket fall
 * into bins whose bounds grow by a constant factor; learn_bucket adds a closed bucket after fading
 * the older ones, baseline_quantile reads a level back, and raise_level lifts a level that
 * learning does not lower. The store's methods wrap these in-memory functions in read, change and
 * write steps inside one transaction, locking the rows they are about to change. Buckets of one
 * actor must be learned oldest first, since one that is not newer than the last is skipped.
 */
#include "quorvelmar/audit/rules/baseline_store.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qv::audit {

std::size_t baseline_bin(std::int64_t count) {
    // Counts of 1 and below share bin 0, which also keeps zero and negative numbers away from the
    // logarithm.
    if (count <= 1) return 0;
    const auto bin = static_cast<std::size_t>(std::floor(std::log(static_cast<double>(count)) / std::log(kBinBase)));
    // The last bin is open-ended: it takes every count too large for the bins before it.
    return std::min(bin, kBaselineBins - 1);
}

std::int64_t baseline_bin_top(std::size_t bin) {
    // The largest count whose bin is `bin`: below kBinBase^(bin + 1).
    const double top = std::pow(kBinBase, static_cast<double>(bin + 1));
    // First guess from the power; were the base 2, bin 3 would give 2^4 = 16 and so 15. The two
    // loops below then correct it by asking baseline_bin itself, because rounding in the logarithm
    // can put a count next to a bound into the neighbouring bin.
    auto n = static_cast<std::int64_t>(std::ceil(top)) - 1;
    while (n > 1 && baseline_bin(n) > bin) --n;
    while (baseline_bin(n + 1) == bin && bin + 1 < kBaselineBins) ++n;
    // For the last bin this is its nominal top, although the bin also holds larger counts.
    return std::max<std::int64_t>(n, 1);
}

std::int64_t baseline_quantile(const BaselineProfile& profile, double q) {
    // Written as a negation so that a NaN weight also ends here.
    if (!(profile.weight > 0)) return 0;
    const double wanted = q * profile.weight;
    double seen = 0;
    for (std::size_t i = 0; i < kBaselineBins; ++i) {
        seen += profile.bins[i];
        // The small tolerance absorbs rounding left by the repeated fading. Empty bins are passed
        // over, so q = 0 gives the lowest bin in use. With bins 2, 0, 1, 1, weight 4 and q 0.75,
        // the sum wanted is 3 and is met at bin 2.
        if (seen >= wanted - 1e-9 && profile.bins[i] > 0) return baseline_bin_top(i);
    }
    // Reached when the bins sum to less than the wanted share, for instance after rounding: the
    // highest bin in use answers.
    for (std::size_t i = kBaselineBins; i-- > 0;)
        if (profile.bins[i] > 0) return baseline_bin_top(i);
    return 0;
}

void learn_bucket(BaselineProfile& profile, Instant bucket_start, std::int64_t bucket_seconds, std::int64_t count,
                  double learning_seconds, bool fired) {
    // A bucket that fired is kept out of the histogram, so a burst does not become normal by
    // itself. Its start and count are noted for raise_level; an older fired bucket does not
    // replace a newer one.
    if (fired) {
        if (bucket_start.micros >= profile.fired_bucket.micros) {
            profile.fired_bucket = bucket_start;
            profile.fired_count = count;
        }
        return;
    }
    // Counts from buckets of another length cannot be compared, so the histogram starts again. The
    // raised level is carried over the reset.
    if (profile.bucket_seconds != bucket_seconds) {
        const std::int64_t raised = profile.raised_level;
        profile = BaselineProfile{};
        profile.bucket_seconds = bucket_seconds;
        profile.raised_level = raised;
    }
    // A last_bucket of zero means that nothing has been learned yet, so there is nothing to fade.
    if (profile.last_bucket.micros == 0) {
        profile.first_seen = bucket_start;
    } else {
        // A bucket already learned, or an older one, changes nothing; a repeated delivery is
        // therefore not counted twice.
        if (bucket_start.micros <= profile.last_bucket.micros) return;
        const double elapsed = static_cast<double>(bucket_start.micros - profile.last_bucket.micros) / 1e6;
        // Exponential fading by elapsed time: with learning_seconds 86400 and 3600 s since the
        // last bucket, each bin keeps exp(-1/24), about 0.96. Zero or less turns fading off.
        const double keep = learning_seconds > 0 ? std::exp(-elapsed / learning_seconds) : 1.0;
        for (double& b : profile.bins) b *= keep;
        // The weight fades by the same factor as the bins, so that it remains their sum, which
        // baseline_quantile relies on.
        profile.weight *= keep;
    }
    profile.last_bucket = bucket_start;
    // An empty bucket still fades the profile and moves last_bucket on, but adds no observation.
    if (count < 1) return;
    profile.bins[baseline_bin(count)] += 1;
    profile.weight += 1;
}

void raise_level(BaselineProfile& profile, Instant bucket_start, std::int64_t count) {
    // If this very bucket fired, its recorded count may be higher than the one passed in; the
    // larger one is used.
    if (profile.fired_bucket.micros == bucket_start.micros) count = std::max(count, profile.fired_count);
    // One bin above: the histogram's own resolution.
    const auto level = static_cast<std::int64_t>(std::ceil(static_cast<double>(count) * kBinBase));
    // The level can rise here but not fall.
    profile.raised_level = std::max(profile.raised_level, level);
}

// ---- PostgreSQL ----------------------------------------------------------------------------

namespace {

// Shared by the single and the bulk reads; profile_of looks each of these columns up by name.
constexpr const char* kProfileColumns =
    "bucket_seconds, histogram, weight, first_seen, last_bucket, raised_level, fired_bucket, fired_count";

BaselineProfile profile_of(const Map& r);

std::optional<BaselineProfile> read_profile(Connection& conn, const std::string& actor, bool for_update) {
    // FOR UPDATE holds the row until the transaction ends, so a change based on it cannot be
    // overwritten by another writer in between. An actor without a row has nothing to lock.
    const Rows rows = conn.query(std::string("SELECT ") + kProfileColumns + " FROM velmar_actor_baselines WHERE actor = $1" +
                                     (for_update ? " FOR UPDATE" : ""),
                                 {Value(actor)});
    if (rows.empty()) return std::nullopt;
    return profile_of(rows.front());
}

BaselineProfile profile_of(const Map& r) {
    BaselineProfile p;
    p.bucket_seconds = r.get("bucket_seconds").as_int();
    const Value& h = r.get("histogram");
    if (h.is_list()) {
        const List& items = h.as_list();
        // A stored list of another length is accepted: extra entries are dropped and missing ones
        // leave their bins as constructed. Entries that are not numbers count as 0.
        for (std::size_t i = 0; i < items.size() && i < kBaselineBins; ++i)
            p.bins[i] = items[i].is_real() ? items[i].as_real() : items[i].is_int() ? static_cast<double>(items[i].as_int()) : 0;
    }
    const Value& w = r.get("weight");
    p.weight = w.is_real() ? w.as_real() : w.is_int() ? static_cast<double>(w.as_int()) : 0;
    p.first_seen = r.get("first_seen").as_instant();
    p.last_bucket = r.get("last_bucket").as_instant();
    p.raised_level = r.get("raised_level").as_int();
    p.fired_bucket = r.get("fired_bucket").as_instant();
    p.fired_count = r.get("fired_count").as_int();
    return p;
}

void write_profile(Connection& conn, const std::string& actor, const BaselineProfile& p) {
    List bins;
    bins.reserve(kBaselineBins);
    // Each bin travels as text that reads back as the same double; the statement casts the list to
    // float8[].
    for (double b : p.bins) bins.emplace_back(fmt::format("{}", b));
    conn.execute(
        "INSERT INTO velmar_actor_baselines (actor, bucket_seconds, histogram, weight, first_seen, last_bucket, "
        "raised_level, fired_bucket, fired_count, updated_at) VALUES ($1, $2, $3::float8[], $4, $5, $6, $7, $8, $9, now()) "
        "ON CONFLICT (actor) DO UPDATE SET bucket_seconds = EXCLUDED.bucket_seconds, histogram = EXCLUDED.histogram, "
        "weight = EXCLUDED.weight, first_seen = EXCLUDED.first_seen, last_bucket = EXCLUDED.last_bucket, "
        "raised_level = EXCLUDED.raised_level, fired_bucket = EXCLUDED.fired_bucket, "
        "fired_count = EXCLUDED.fired_count, updated_at = now()",
        {Value(actor), Value(static_cast<long long>(p.bucket_seconds)), Value(std::move(bins)), Value(p.weight),
         Value(p.first_seen), Value(p.last_bucket), Value(static_cast<long long>(p.raised_level)), Value(p.fired_bucket),
         Value(static_cast<long long>(p.fired_count))});
}

}  // namespace

std::unordered_map<std::string, BaselineProfile> PgBaselineStore::load_many(const std::vector<std::string>& actors) {
    std::unordered_map<std::string, BaselineProfile> out;
    // Nothing to look up, so no connection is taken.
    if (actors.empty()) return out;
    ConnectionLease lease = provider_();
    constexpr std::size_t kChunk = 5000;
    for (std::size_t i = 0; i < actors.size(); i += kChunk) {
        List names;
        for (std::size_t j = i; j < std::min(actors.size(), i + kChunk); ++j) names.emplace_back(actors[j]);
        const Rows rows = lease->query(std::string("SELECT actor, ") + kProfileColumns +
                                           " FROM velmar_actor_baselines WHERE actor = ANY($1::text[])",
                                       {Value(std::move(names))});
        // Actors without a row are simply absent from the result. A name repeated across chunks is
        // kept once.
        for (const Map& r : rows) out.emplace(r.get("actor").as_text(), profile_of(r));
    }
    lease->commit();
    return out;
}

std::optional<BaselineProfile> PgBaselineStore::load(const std::string& actor) {
    ConnectionLease lease = provider_();
    auto p = read_profile(*lease, actor, false);
    lease->commit();
    return p;
}

void PgBaselineStore::learn(const std::vector<ClosedBucket>& buckets, std::int64_t bucket_seconds,
                            double learning_seconds) {
    if (buckets.empty()) return;
    // Actors in one order in every collector, so that two learning at once cannot deadlock.
    std::vector<const ClosedBucket*> order;
    for (const ClosedBucket& b : buckets) order.push_back(&b);
    // Within one actor the buckets are put in time order, because learn_bucket skips a bucket
    // older than the last one learned.
    std::stable_sort(order.begin(), order.end(), [](const ClosedBucket* a, const ClosedBucket* b) {
        return a->actor != b->actor ? a->actor < b->actor : a->start.micros < b->start.micros;
    });
    std::vector<std::string> actors;
    // The order puts equal actors side by side, so comparing with the last name removes
    // duplicates. The upsert below needs this: PostgreSQL refuses to update the same row twice in
    // one ON CONFLICT statement.
    for (const ClosedBucket* b : order)
        if (actors.empty() || actors.back() != b->actor) actors.push_back(b->actor);
    // A bucket's close learns for every actor of the bucket at once: the rows are read (and
    // locked) and written a chunk of actors per statement, not one actor at a time.
    constexpr std::size_t kChunk = 2000;
    ConnectionLease lease = provider_();
    std::unordered_map<std::string, BaselineProfile> profiles;
    for (std::size_t i = 0; i < actors.size(); i += kChunk) {
        List names;
        for (std::size_t j = i; j < std::min(actors.size(), i + kChunk); ++j) names.emplace_back(actors[j]);
        const Rows rows = lease->query(std::string("SELECT actor, ") + kProfileColumns +
                                           " FROM velmar_actor_baselines WHERE actor = ANY($1::text[]) ORDER BY actor FOR UPDATE",
                                       {Value(std::move(names))});
        for (const Map& r : rows) profiles.emplace(r.get("actor").as_text(), profile_of(r));
    }
    // An actor without a row gets a fresh profile from operator[], which the upsert then inserts.
    for (const ClosedBucket* b : order)
        learn_bucket(profiles[b->actor], b->start, bucket_seconds, b->count, learning_seconds, b->fired);
    for (std::size_t i = 0; i < actors.size(); i += kChunk) {
        // Parallel lists, one per column: entry n of each belongs to the same actor, and unnest
        // turns them back into rows.
        List names, seconds, histograms, weights, first_seen, last_bucket, raised, fired_bucket, fired_count;
        for (std::size_t j = i; j < std::min(actors.size(), i + kChunk); ++j) {
            const BaselineProfile& p = profiles[actors[j]];
            // Each histogram is sent as array text such as "{0,1.5,2}" and cast per row, since
            // unnest would flatten a nested array into single numbers.
            std::string bins = "{";
            for (std::size_t k = 0; k < p.bins.size(); ++k) {
                if (k > 0) bins.push_back(',');
                bins += fmt::format("{}", p.bins[k]);
            }
            bins += "}";
            names.emplace_back(actors[j]);
            seconds.emplace_back(static_cast<long long>(p.bucket_seconds));
            histograms.emplace_back(std::move(bins));
            weights.emplace_back(p.weight);
            first_seen.emplace_back(p.first_seen);
            last_bucket.emplace_back(p.last_bucket);
            raised.emplace_back(static_cast<long long>(p.raised_level));
            fired_bucket.emplace_back(p.fired_bucket);
            fired_count.emplace_back(static_cast<long long>(p.fired_count));
        }
        lease->execute(
            "INSERT INTO velmar_actor_baselines (actor, bucket_seconds, histogram, weight, first_seen, last_bucket, "
            "raised_level, fired_bucket, fired_count, updated_at) "
            "SELECT a, s, h::float8[], w, f, l, r, fb, fc, now() FROM unnest($1::text[], $2::integer[], $3::text[], "
            "$4::float8[], $5::timestamptz[], $6::timestamptz[], $7::bigint[], $8::timestamptz[], $9::bigint[]) "
            "AS u(a, s, h, w, f, l, r, fb, fc) "
            "ON CONFLICT (actor) DO UPDATE SET bucket_seconds = EXCLUDED.bucket_seconds, histogram = EXCLUDED.histogram, "
            "weight = EXCLUDED.weight, first_seen = EXCLUDED.first_seen, last_bucket = EXCLUDED.last_bucket, "
            "raised_level = EXCLUDED.raised_level, fired_bucket = EXCLUDED.fired_bucket, "
            "fired_count = EXCLUDED.fired_count, updated_at = now()",
            {Value(std::move(names)), Value(std::move(seconds)), Value(std::move(histograms)), Value(std::move(weights)),
             Value(std::move(first_seen)), Value(std::move(last_bucket)), Value(std::move(raised)),
             Value(std::move(fired_bucket)), Value(std::move(fired_count))});
    }
    // One commit covers all chunks, so the row locks hold from the first read to the last write.
    lease->commit();
}

void PgBaselineStore::raise_level(Connection& conn, const std::string& actor, Instant bucket_start,
                                  std::int64_t count) {
    // Runs in the caller's transaction and leaves the commit to it. The row is read with a lock; a
    // missing one starts from an empty profile.
    BaselineProfile p = read_profile(conn, actor, true).value_or(BaselineProfile{});
    // Qualified because the member of the same name hides the free function here.
    qv::audit::raise_level(p, bucket_start, count);
    write_profile(conn, actor, p);
}

void PgBaselineStore::raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) {
    ConnectionLease lease = provider_();
    raise_level(*lease, actor, bucket_start, count);
    lease->commit();
}

}  // namespace qv::audit
