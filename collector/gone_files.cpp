/*
 * Keeps a table of tracks per source, keyed by device and inode, and updates it once per listing.
 * A listed file refreshes its track's name and clears its misses; a known file left out is checked
 * by stat and may count as missed. Gone files are only reported, so the caller must call forget
 * and stop passing them as known, or the next misses report them again. Names restored through
 * seen_as have to arrive before the first observe, since a track without a name counts as missed.
 */
#include "gone_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qv::collector {

namespace {

enum class NameCheck { names_it, does_not, unknown };

// Whether `name` still names the file `key` stands for.
NameCheck check_name(const std::string& name, std::uint64_t device, std::uint64_t inode) {
    if (name.empty()) return NameCheck::does_not;
    struct stat st;
    // ENOTDIR means a parent in the path is no longer a directory, so the name is as absent as
    // with ENOENT.
    if (::stat(name.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? NameCheck::does_not : NameCheck::unknown;
    // A name that exists may belong to another file, as when a log is renamed and a new one
    // created in its place.
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode
               ? NameCheck::names_it
               : NameCheck::does_not;
}

}  // namespace

GoneFileSettings GoneFileSettings::read(SettingsNode root) {
    GoneFileSettings s;
    s.seconds = root["processing"]["forget_gone_files_after_seconds"].number(s.seconds, 0, 365.0 * 24 * 3600);
    return s;
}

std::vector<audit::FileIdentity> GoneFiles::observe(const std::string& source, const std::vector<audit::ListedFile>& listed,
                                                    const std::vector<audit::FileIdentity>& known, Instant now,
                                                    const GoneFileSettings& settings) {
    auto& tracks = sources_[source];
    std::unordered_map<Key, const audit::ListedFile*, KeyHash> found;
    for (const audit::ListedFile& f : listed) {
        // Files with inode 0 would share one key per device and overwrite each other's track.
        if (f.identity.inode == 0) continue;
        const Key key{static_cast<std::uint64_t>(f.identity.device), static_cast<std::uint64_t>(f.identity.inode)};
        found.emplace(key, &f);
        Track& t = tracks[key];
        t.name = f.path;
        t.missed = 0;
    }
    std::vector<audit::FileIdentity> gone;
    std::unordered_map<Key, bool, KeyHash> still_known;
    for (const audit::FileIdentity& identity : known) {
        const Key key{static_cast<std::uint64_t>(identity.device), static_cast<std::uint64_t>(identity.inode)};
        still_known.emplace(key, true);
        if (found.contains(key)) continue;
        Track& t = tracks[key];
        switch (check_name(t.name, key.device, key.inode)) {
            case NameCheck::names_it:  // listed or not, it is there
                t.missed = 0;
                continue;
            case NameCheck::unknown:
                // Continues the outer loop with missed and missing_since untouched, so the time
                // missing keeps running.
                continue;
            case NameCheck::does_not:
                break;
        }
        // The first miss starts the clock. With 3 cycles and 900 seconds, misses at 0, 300 and 600
        // s are enough in number but not in time; the one at 900 s reports the file.
        if (t.missed++ == 0) t.missing_since = now;
        const double missing_seconds = static_cast<double>(now.micros - t.missing_since.micros) / 1e6;
        if (t.missed >= settings.cycles && missing_seconds >= settings.seconds) gone.push_back(identity);
    }
    // Files neither listed nor known (let go, or never read) need no track.
    std::erase_if(tracks, [&](const auto& entry) { return !found.contains(entry.first) && !still_known.contains(entry.first); });
    return gone;
}

void GoneFiles::seen_as(const std::string& source, const audit::FileIdentity& identity, const std::string& name) {
    sources_[source][Key{static_cast<std::uint64_t>(identity.device), static_cast<std::uint64_t>(identity.inode)}].name = name;
}

void GoneFiles::forget(const std::string& source, const audit::FileIdentity& identity) {
    auto s = sources_.find(source);
    // Looked up with find, so that an unknown source does not gain an empty table.
    if (s != sources_.end())
        s->second.erase(Key{static_cast<std::uint64_t>(identity.device), static_cast<std::uint64_t>(identity.inode)});
}

void GoneFiles::keep_sources(const std::vector<std::string>& sources) {
    std::erase_if(sources_, [&](const auto& entry) {
        return std::find(sources.begin(), sources.end(), entry.first) == sources.end();
    });
}

}  // namespace qv::collector
