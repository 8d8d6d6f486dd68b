#pragma once
// GoneFiles: which files of a source whose progress the collector keeps are gone for good, so
// that their progress (in memory and in velmar_source_files) can be let go.
//
// Over NFS a file can vanish for a cycle or two: a listing that skips it, a stale handle, a
// lookup cached as absent. Its progress must survive that, or its late appends would be judged by
// time alone when it comes back. So a known file is gone only when, in `cycles` listings in a row
// that succeeded and over at least `seconds`, it was not listed and the name it was last seen
// under no longer named it (absent, or another file). A check of that name that fails for another
// reason (EIO, ESTALE, EACCES) proves nothing: the cycle is not counted. A file seen again starts
// over.
//
// Pure bookkeeping apart from the stat of a missing file's last name; used by the collector's
// thread only.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvelmar/audit/read/source_files.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/value.h"

namespace qv::collector {

struct GoneFileSettings {
    // processing.forget_gone_files_after_seconds: how long a known file must stay missing before
    // its progress is let go, 0 to one year. Default: 900
    double seconds = 900;
    // Listings in a row that must miss it (not a setting).
    int cycles = 3;

    // `root`: the whole configuration. Throws SettingsError naming the key.
    static GoneFileSettings read(SettingsNode root);
};

class GoneFiles {
public:
    // One cycle's listing of `source`, which succeeded: `listed` the files found, `known` the files
    // whose progress is kept. Returns the known files gone for good (still tracked until forget()).
    std::vector<audit::FileIdentity> observe(const std::string& source, const std::vector<audit::ListedFile>& listed,
                                             const std::vector<audit::FileIdentity>& known, Instant now,
                                             const GoneFileSettings& settings);
    // The name a known file was last seen under, when it was not seen in a listing (from the
    // registry at start).
    void seen_as(const std::string& source, const audit::FileIdentity& identity, const std::string& name);
    // The file's progress is let go.
    void forget(const std::string& source, const audit::FileIdentity& identity);
    // Forgets every source not named in `sources`.
    void keep_sources(const std::vector<std::string>& sources);

private:
    struct Key {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.inode * 31 + k.device); }
    };
    struct Track {
        std::string name;      // last seen under
        int missed = 0;        // listings in a row that missed it
        Instant missing_since;  // the first of them
    };
    std::unordered_map<std::string, std::unordered_map<Key, Track, KeyHash>> sources_;
};

}  // namespace qv::collector
