/*
 * Counts changes per actor in time buckets of fixed length and reports an actor once per bucket
 * when the count passes a threshold drawn from that actor's own history. An event enters through
 * count, which opens a bucket with its threshold on the first event and closes it when a later one
 * begins; prefetch, called before a batch, spares single loads from the store. Closed buckets wait
 * in a list until close hands them to the store to be learnt. Store failures become messages for
 * take_errors instead of stopping the count. share_of and take_back undo what one source has
 * added.
 */
#include "quorvelmar/audit/rules/baseline.h"

#include "threat_record.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

constexpr std::size_t kMaxFiles = 20;

[[noreturn]] void bad_setting(std::string_view key, std::string_view expected) {
    throw std::invalid_argument(fmt::format("threat_detection.behaviour.baseline.{} must be {}", key, expected));
}

void read_number(const Json& section, const char* key, double low, double high, double& out) {
    auto it = section.find(key);
    if (it == section.end()) return;
    // Written as a negated >= so that NaN, which fails every comparison, is refused as well. Both
    // limits are allowed.
    if (!it->is_number() || !(it->get<double>() >= low) || it->get<double>() > high)
        bad_setting(key, fmt::format("a number from {} to {}", low, high));
    out = it->get<double>();
}

void read_count(const Json& section, const char* key, std::int64_t& out) {
    auto it = section.find(key);
    if (it == section.end()) return;
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1) bad_setting(key, "a whole number of at least 1");
    out = it->get<std::int64_t>();
}

std::string number_text(double v) {
    // Whole numbers are shown without a fraction, 15 as "15" and 2.5 as "2.5"; the bound keeps the
    // cast within the range of long long.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{}", v);
}

Value number_value(double v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15) return Value(static_cast<long long>(v));
    return Value(v);
}

}  // namespace

// A missing or null section leaves the defaults. A map that is present turns the rule on unless it
// says "enabled: false"; settings out of range throw std::invalid_argument.
BaselineSettings BaselineSettings::parse(const Json* section) {
    BaselineSettings s;
    if (section == nullptr || section->is_null()) return s;
    if (!section->is_object()) throw std::invalid_argument("threat_detection.behaviour.baseline must be a map");
    s.enabled = true;
    if (auto it = section->find("enabled"); it != section->end()) {
        if (!it->is_boolean()) bad_setting("enabled", "true or false");
        s.enabled = it->get<bool>();
    }
    read_number(*section, "bucket_minutes", 1, 1440, s.bucket_minutes);
    if (s.bucket_minutes != std::floor(s.bucket_minutes)) bad_setting("bucket_minutes", "a whole number of minutes");
    read_number(*section, "learning_days", 1, 3660, s.learning_days);
    read_number(*section, "factor", 1, 1e6, s.factor);
    read_count(*section, "floor", s.floor);
    read_count(*section, "new_actor_floor", s.new_actor_floor);
    read_number(*section, "min_history_days", 0, 3660, s.min_history_days);
    return s;
}

BaselineRule::BaselineRule(BaselineSettings settings, BaselineStore& store)
    : settings_(std::move(settings)), store_(store) {}

// Resets the bucket and fixes its threshold for its whole length, together with the figures that
// explain it in a report.
void BaselineRule::open_bucket(const std::string& actor, Bucket& b, std::int64_t start) {
    b = Bucket{};
    b.start = start;
    const auto& s = settings_;
    std::optional<BaselineProfile> profile;
    if (auto known = prefetched_.find(actor); known != prefetched_.end()) {
        // A prefetched profile is used once and then removed. An entry holding nullopt means the
        // store gave none, so it is not asked again.
        profile = std::move(known->second);
        prefetched_.erase(known);
    } else {
        try {
            profile = store_.load(actor);
        } catch (const std::exception& e) {
            // An actor whose profile cannot be read is treated like one without history, so
            // counting goes on.
            errors_.push_back(fmt::format("Baseline of {} not read: {}", actor, e.what()));
        }
    }
    // Counts learnt with another bucket length are not comparable, so such a profile gives no
    // quantile; its raised level still applies.
    const bool learnt = profile && profile->bucket_seconds == s.bucket_seconds() && profile->weight > 0;
    const double history_days =
        learnt ? static_cast<double>(start - profile->first_seen.micros) / 86400e6 : 0.0;
    const std::int64_t raised = profile ? profile->raised_level : 0;
    Map& f = b.figures;
    if (learnt && history_days >= s.min_history_days) {
        const std::int64_t p99 = baseline_quantile(*profile, 0.99);
        const auto learned = static_cast<std::int64_t>(std::ceil(s.factor * static_cast<double>(p99)));
        // The highest of the three wins. With factor 3, floor 100 and no raised level, a p99 of 40
        // gives 120, while a p99 of 10 gives 30 and so 100.
        b.threshold = std::max({learned, s.floor, raised});
        f.push_back("p99", static_cast<long long>(p99));
        f.push_back("factor", number_value(s.factor));
        f.push_back("floor", static_cast<long long>(s.floor));
    } else {
        // Without enough history the learned quantile is left out altogether, and only a raised
        // level can lift the floor for new actors.
        b.threshold = std::max(s.new_actor_floor, raised);
        f.push_back("new_actor_floor", static_cast<long long>(s.new_actor_floor));
    }
    f.push_back("threshold", static_cast<long long>(b.threshold));
    if (raised > 0) f.push_back("raised_level", static_cast<long long>(raised));
    f.push_back("history_days", std::round(history_days * 100) / 100);
    f.push_back("learnt_buckets", learnt ? std::round(profile->weight * 100) / 100 : 0.0);
    f.push_back("bucket_minutes", number_value(s.bucket_minutes));
    f.push_back("bucket_start", format_iso_utc(Instant{start}));
}

// Loads at once the profiles that count will need for buckets about to open at time `t`.
void BaselineRule::prefetch(const std::vector<std::string>& actors, std::int64_t t) {
    const std::int64_t size = settings_.bucket_seconds() * 1'000'000;
    // Rounds down to the bucket's start, before 1970 too. With a size of 10, t = 27 gives 20 and t
    // = -3 gives -10, where plain division would give 0. count must use the same rounding.
    const std::int64_t start = (t >= 0 ? t / size : (t - size + 1) / size) * size;
    prefetched_.clear();  // read for an earlier batch and not used since: may be stale
    std::vector<std::string> wanted;
    for (const std::string& actor : actors) {
        auto open = windows_.open.find(actor);
        // Actors whose bucket is already open need no profile. The emplace also drops repeated
        // names, since it succeeds only for the first.
        if ((open == windows_.open.end() || open->second.start < start) && prefetched_.emplace(actor, std::nullopt).second)
            wanted.push_back(actor);
    }
    // A single profile gains nothing from a batch. The map is cleared so that open_bucket loads it
    // and does not take the placeholder for a missing profile.
    if (wanted.size() < 2) {
        prefetched_.clear();
        return;
    }
    try {
        for (auto& [actor, profile] : store_.load_many(wanted)) prefetched_[actor] = std::move(profile);
    } catch (const std::exception& e) {
        prefetched_.clear();  // each is read alone then
        errors_.push_back(fmt::format("Baselines of {} actors not read at once: {}", wanted.size(), e.what()));
    }
}

std::optional<ThreatRecord> BaselineRule::count(const std::string& actor, const Value& source, std::int64_t t,
                                                std::string_view path) {
    const std::int64_t size = settings_.bucket_seconds() * 1'000'000;
    const std::int64_t start = (t >= 0 ? t / size : (t - size + 1) / size) * size;
    auto [it, added] = windows_.open.try_emplace(actor);
    Bucket& b = it->second;
    if (added) {
        open_bucket(actor, b, start);
    } else if (start > b.start) {
        // The old bucket must be queued before open_bucket resets it, or its count would be lost.
        closed(actor, b);
        open_bucket(actor, b, start);
    } else if (start < b.start) {
        return std::nullopt;  // late for a bucket already closed
    }
    ++b.count;
    const std::string source_name = source.is_text() ? std::string(source.as_text()) : std::string();
    ++b.by_source[source_name];
    // Keeps the first 20 paths as samples for the report; the count itself goes on.
    if (b.files.size() < kMaxFiles && !path.empty()) b.files.emplace_back(path);
    // The count has to exceed the threshold: at 100 the 101st change reports, and later ones in
    // the same bucket stay silent.
    if (b.fired || b.count <= b.threshold) return std::nullopt;
    b.fired = true;
    b.fired_by = source_name;
    Map raw;
    raw.push_back("count", static_cast<long long>(b.count));
    for (const auto& [k, v] : b.figures) raw.push_back(k, v);
    raw.push_back("first_event_time", format_iso_utc(Instant{b.start}));
    raw.push_back("last_event_time", format_iso_utc(Instant{t}));
    List files;
    for (const std::string& f : b.files) files.emplace_back(f);
    // The figures hold p99 only when the threshold came from history, so its absence selects the
    // other wording.
    const Value* p99 = b.figures.find("p99");
    std::string level = p99 ? fmt::format("usual p99 {}", to_display_string(*p99)) : std::string("no history");
    return threat_record("ransomware", "high", 0.8, "baseline",
                         fmt::format("{} changes by {} in {} min, above its level of {} ({})", b.count, actor,
                                     number_text(settings_.bucket_minutes), b.threshold, level),
                         std::move(files), List{Value(actor)}, source, "behaviour", std::move(raw));
}

void BaselineRule::closed(const std::string& actor, const Bucket& b) {
    // The limit bounds memory while the store keeps failing; buckets closed beyond it are not
    // learnt.
    if (windows_.unlearnt.size() >= kMaxUnlearnt) return;
    windows_.unlearnt.push_back({actor, Instant{b.start}, b.count, b.fired && !learning_});
}

// Ends the buckets whose time is over at `now`, in microseconds, and passes them to the store. A
// ten-minute bucket begun at 12:00 ends once `now` reaches 12:10.
void BaselineRule::close(std::int64_t now) {
    const std::int64_t size = settings_.bucket_seconds() * 1'000'000;
    for (auto it = windows_.open.begin(); it != windows_.open.end();) {
        if (it->second.start + size <= now) {
            closed(it->first, it->second);
            it = windows_.open.erase(it);
        } else {
            ++it;
        }
    }
    if (windows_.unlearnt.empty()) return;
    try {
        store_.learn(windows_.unlearnt, settings_.bucket_seconds(), settings_.learning_seconds());
        // Cleared only after learn returns: if it throws, the buckets stay queued and go along
        // with the next close.
        windows_.unlearnt.clear();
    } catch (const std::exception& e) {
        errors_.push_back(fmt::format("Baseline of {} closed buckets not written: {}", windows_.unlearnt.size(), e.what()));
    }
}

// Notes what `source` has contributed to each open bucket, with the bucket's start, as the state
// take_back can return to.
BaselineRule::Share BaselineRule::share_of(const std::string& source) const {
    Share share;
    for (const auto& [actor, b] : windows_.open)
        if (auto it = b.by_source.find(source); it != b.by_source.end()) share.open.emplace(actor, std::pair{b.start, it->second});
    return share;
}

void BaselineRule::take_back(const std::string& source, const Share& before) {
    for (auto it = windows_.open.begin(); it != windows_.open.end();) {
        Bucket& b = it->second;
        auto mine = b.by_source.find(source);
        std::int64_t since = mine == b.by_source.end() ? 0 : mine->second;
        // The earlier share is subtracted only if the same bucket is still open. From 30 then and
        // 45 now, 15 are taken back; a bucket opened since loses all 45.
        if (auto was = before.open.find(it->first); was != before.open.end() && was->second.first == b.start)
            since -= was->second.second;
        if (since <= 0) {
            ++it;
            continue;
        }
        b.count -= since;
        mine->second -= since;
        // Once the count is back within the threshold, a report caused by this source may be made
        // again when its events are counted anew.
        if (b.fired && b.fired_by == source && b.count <= b.threshold) b.fired = false;
        it = b.count <= 0 ? windows_.open.erase(it) : std::next(it);
    }
}

std::vector<std::string> BaselineRule::take_errors() {
    // The swap empties the list, so each message is handed out once.
    std::vector<std::string> out;
    out.swap(errors_);
    return out;
}

}  // namespace qv::audit
