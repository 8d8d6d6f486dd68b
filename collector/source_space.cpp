/*
 * Turns statvfs readings of a source's mount into a report when the room left changes class. A
 * reading from sample_space goes to SpaceWatch::observe, which adds it to that source's history,
 * judges it by percentage and by the growth between the oldest and newest readings kept, and
 * returns a message with its finding only when the verdict differs from the remembered one.
 * Readings of a source must arrive in time order, because trimming and growth both compare the
 * ends of its deque.
 */
#include "source_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qv::collector {

namespace {

std::string bytes_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The bound on `unit` keeps the index inside kUnits, so sizes past PiB just print a larger
    // number. 1536 bytes becomes "1.5 KiB".
    while (v >= 1024 && unit + 1 < std::size(kUnits)) {
        v /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string percent_text(double p) { return fmt::format("{:.1f} %", p); }

// Hours until `free` bytes are used at the rate the samples show; nullopt when the mount does not
// fill (or the samples are too close together to tell).
std::optional<double> hours_to_full(const std::deque<SpaceSample>& samples) {
    if (samples.size() < 2) return std::nullopt;
    const SpaceSample& first = samples.front();
    const SpaceSample& last = samples.back();
    const std::int64_t span = last.at.micros - first.at.micros;
    // Requiring a real drop in free space also keeps the unsigned subtraction below from wrapping
    // and the rate above zero.
    if (span < SpaceWatch::kMinGrowthSpan || last.free_bytes >= first.free_bytes) return std::nullopt;
    // 10 GiB used over 30 minutes (a span of 1.8e9 µs) is 20 GiB per hour; with 100 GiB left the
    // result is 5 hours.
    const double used_per_hour = static_cast<double>(first.free_bytes - last.free_bytes) * 3600e6 / static_cast<double>(span);
    return static_cast<double>(last.free_bytes) / used_per_hour;
}

}  // namespace

double SpaceSample::free_percent() const {
    // A file system that reports no blocks counts as wholly free, which avoids dividing by zero
    // and a false critical.
    return total_bytes == 0 ? 100.0 : 100.0 * static_cast<double>(free_bytes) / static_cast<double>(total_bytes);
}

std::optional<SpaceSample> sample_space(const std::string& path, Instant at) {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    SpaceSample s;
    s.at = at;
    // Block counts are in units of f_frsize, not f_bsize; widening first makes the product 64-bit.
    s.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    s.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    s.free_files = st.f_favail;
    return s;
}

std::optional<SpaceChange> SpaceWatch::observe(const std::string& name, const SpaceSample& sample,
                                               double warning_percent) {
    Source& source = sources_[name];
    source.samples.push_back(sample);
    // The newest sample always stays. With samples at 0, 30 and 70 minutes the first is dropped
    // and growth is measured over 40.
    while (source.samples.size() > 1 && sample.at.micros - source.samples.front().at.micros > kGrowthWindowMicros)
        source.samples.pop_front();

    const double percent = sample.free_percent();
    const std::optional<double> full_in = hours_to_full(source.samples);
    SpaceState state = SpaceState::ok;
    // Critical is tested first, so a warning_percent under kCriticalPercent cannot hide it; the
    // growth forecast alone gives low at most.
    if (percent < kCriticalPercent) state = SpaceState::critical;
    else if (percent < warning_percent || (full_in && *full_in < kHorizonHours)) state = SpaceState::low;
    if (state == source.state) return std::nullopt;
    source.state = state;

    const std::string room = fmt::format("{} free of {} ({}), {} files free", bytes_text(sample.free_bytes),
                                         bytes_text(sample.total_bytes), percent_text(percent), sample.free_files);
    std::string why;
    if (state == SpaceState::critical) why = fmt::format("below {}", percent_text(kCriticalPercent));
    else if (percent < warning_percent) why = fmt::format("below {}", percent_text(warning_percent));
    else if (full_in) why = fmt::format("full in about {:.1f} h at the last hour's growth", *full_in);

    SpaceChange change;
    change.state = state;
    if (state == SpaceState::ok) {
        change.message = fmt::format("✅ Source {}: its mount has room again: {}", name, room);
    } else {
        change.message = fmt::format(
            "{} Source {}: its mount is running out of room: {}, {}. ONTAP refuses client access when the audit "
            "destination is full: free space or remove rotated audit files (the collector never deletes them)",
            state == SpaceState::critical ? "🚨" : "💽", name, room, why);
    }
    Finding& f = change.finding;
    f.rule = "source_space";
    f.type = "health";
    f.severity = state == SpaceState::critical ? Severity::critical : state == SpaceState::low ? Severity::medium
                                                                                               : Severity::low;
    f.reason = change.message;
    f.source = name;
    // The key leaves the state out, so a shortage and its recovery carry the same one.
    f.key = "source_space:" + name;
    f.details.push_back("free_bytes", static_cast<long long>(sample.free_bytes));
    f.details.push_back("total_bytes", static_cast<long long>(sample.total_bytes));
    f.details.push_back("free_files", static_cast<long long>(sample.free_files));
    f.details.push_back("free_percent", percent);
    if (full_in) f.details.push_back("hours_to_full", *full_in);
    return change;
}

// Forgetting drops the remembered state too: a source that comes back starts as ok, and a shortage
// still present is reported anew.
void SpaceWatch::keep_sources(const std::vector<std::string>& names) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) it = sources_.erase(it);
        else ++it;
    }
}

}  // namespace qv::collector
