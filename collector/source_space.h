#pragma once
// SpaceWatch: the room left on each source's mount. ONTAP's auditing is guaranteed: when the audit
// destination fills up it refuses client access to the SVM's shares, so rotated files piling up
// (a -rotate-limit of 0) end in an outage. Each pass samples the mount of every file source; a
// source is
//   critical  below kCriticalPercent free,
//   low       below its free_space_warning_percent, or when the last hour's growth would use up
//             what is free within kHorizonHours (judged once the samples span kMinGrowthSpan),
//   ok        otherwise,
// and a change of state is reported once (the first sample of a source that is not ok is one).
// The collector never deletes or moves audit files; the report says what to do.
//
// Used by the collector's thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/finding.h"
#include "quorvelmar/value.h"

namespace qv::collector {

struct SpaceSample {
    Instant at;
    std::uint64_t free_bytes = 0;   // available to an unprivileged writer
    std::uint64_t total_bytes = 0;
    std::uint64_t free_files = 0;   // inodes available to an unprivileged writer
    double free_percent() const;
};

// statvfs of the file system holding `path`; nullopt when it fails.
std::optional<SpaceSample> sample_space(const std::string& path, Instant at);

enum class SpaceState { ok, low, critical };

// A change of a source's state: its line, and the finding the alert is made from (rule
// "source_space", type "health"; severity medium when low, critical, low when ok again:
// low still reaches the outputs that were told of the shortage).
struct SpaceChange {
    SpaceState state;
    std::string message;
    Finding finding;
};

class SpaceWatch {
public:
    static constexpr double kCriticalPercent = 2;
    static constexpr double kHorizonHours = 24;
    static constexpr std::int64_t kGrowthWindowMicros = 3600LL * 1'000'000;
    static constexpr std::int64_t kMinGrowthSpan = 600LL * 1'000'000;  // 10 minutes

    // The change that `sample` makes to `source`'s state, or nullopt when it stays as it was.
    // `warning_percent`: the source's free_space_warning_percent.
    std::optional<SpaceChange> observe(const std::string& source, const SpaceSample& sample, double warning_percent);
    // Forgets the sources not named (they left the configuration).
    void keep_sources(const std::vector<std::string>& names);

private:
    struct Source {
        SpaceState state = SpaceState::ok;
        std::deque<SpaceSample> samples;  // the last hour's, oldest first
    };
    std::map<std::string, Source> sources_;
};

}  // namespace qv::collector
