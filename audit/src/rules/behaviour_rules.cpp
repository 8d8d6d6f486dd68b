/*
 * Judges batches of file audit events and reports bursts by one actor: mass changes, renames,
 * deletes, denials, ransom notes, touched canary files and departures from a learned baseline.
 * Each batch is first classified event by event, then planned in event order on the calling
 * thread, which joins an actor's names and hands the event to a shard chosen by the actor's hash.
 * Shards then run their jobs independently, each owning its actors' windows, and the findings are
 * merged back into event order. Windows persist between batches, are trimmed by sweeps, and can be
 * saved and put back through checkpoints.
 */
#include "quorvelmar/audit/rules/behaviour_rules.h"

#include "threat_record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/audit/match/wildcard.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::audit {

namespace {

// Caps the paths listed in a finding; its count still covers every hit in the window.
constexpr std::size_t kMaxAffectedFiles = 20;
// Events between two sweeps of idle actors, besides the sweep after each batch.
constexpr std::size_t kSweepEvery = 65536;
// Events of a batch below which its shards are judged one after the other on the calling thread.
constexpr std::size_t kParallelFrom = 2048;
// Half the minimum, so that subtracting a window from it, or subtracting it from an event time,
// stays within 64 bits.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;

const std::vector<std::string>& default_ignore_extensions() {
    // Written without dots and in lower case, the form that the settings reader also gives to
    // configured lists.
    static const std::vector<std::string> list = {"tmp",  "bak",  "old", "swp", "part", "crdownload", "download", "docx",
                                                  "xlsx", "pptx", "pdf", "txt", "jpg",  "png",        "zip"};
    return list;
}

const std::vector<std::string>& default_ignore_names() {
    // Whole file names in lower case; ransom_note lowers a name before looking it up.
    static const std::vector<std::string> list = {"desktop.ini", "thumbs.db", ".ds_store"};
    return list;
}

// ---- Record fields -------------------------------------------------------------------------

std::string_view text_field(const AuditEventRecord& record, std::size_t index) {
    // A field that is not text reads as empty, so callers cannot tell it from an empty one. The
    // view points into the record and lives no longer than it does.
    const Value& v = record_field(record, index);
    return v.is_text() ? std::string_view(v.as_text()) : std::string_view();
}

std::string_view action_of(const AuditEventRecord& record) {
    return text_field(record, event_field_index("action_type"));
}

// The mask's bits by the one reading of event_intent.h ("0x…" hexadecimal, digits alone decimal).
bool mask_has_bits(std::string_view mask, std::uint64_t bits) {
    const std::optional<std::uint32_t> v = parse_access_mask(mask);
    // A mask that cannot be parsed has none of the bits.
    return v && (*v & bits) != 0;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The last component of a path and the directory before it ("" when there is none).
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now: "/a/b/" gives "b" and "/a". "/x" gives "x" with an empty
    // directory, the same as a bare "x", and "/" alone gives an empty name.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {path, std::string_view()};
    return {path.substr(slash + 1), path.substr(0, slash)};
}

std::string seconds_text(double seconds) {
    // Whole seconds print without a fraction: 60.0 becomes "60". The bound keeps the cast in the
    // range where a double holds whole numbers exactly.
    if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) return fmt::format("{}", static_cast<long long>(seconds));
    return format_real(seconds);
}

Value seconds_value(double seconds) {
    // The same split as in seconds_text, so that a finding's data and its reason show the window
    // alike.
    if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) return Value(static_cast<long long>(seconds));
    return Value(seconds);
}

std::int64_t window_micros(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e6)); }

// ---- Settings ------------------------------------------------------------------------------

// Counts are kept in 64 bits and compared with window sizes: a billion is beyond any real burst.
constexpr std::int64_t kMaxCount = 1'000'000'000;
// Up to a year: the window is kept in microseconds.
constexpr double kMaxWindowSeconds = 366.0 * 86400;

void read_count(SettingsNode rule, const char* key, std::int64_t& out) {
    // A missing key leaves `out`, the default, in place.
    SettingsNode n = rule[key];
    // Present but null is refused too: a count must be written as one.
    if (n.raw() && n.raw()->is_null()) n.fail(fmt::format("not a whole number from 1 to {}", kMaxCount));
    // The lower bound of 1 matters to the rules: they index hits[size - count], which a count of 0
    // would put past the end.
    out = n.integer(out, 1, kMaxCount);
}

void read_window(SettingsNode rule, double& out) {
    SettingsNode n = rule["window_seconds"];
    const std::string expected = fmt::format("not a number of seconds above 0, at most {}", static_cast<long long>(kMaxWindowSeconds));
    const Json* v = n.raw();
    // A missing key keeps the default, while a null is present and fails the number test below.
    if (!v) return;
    // The negated comparison also refuses NaN. The upper bound is 366 * 86400 = 31622400 seconds,
    // which in microseconds fits easily into 64 bits.
    if (!v->is_number() || !(v->get<double>() > 0) || v->get<double>() > kMaxWindowSeconds) n.fail(expected);
    out = v->get<double>();
}

// ---- Windows -------------------------------------------------------------------------------

struct Hit {
    // Microseconds, the unit in which the windows are kept as well.
    std::int64_t t;
    std::string path;
};

// Fires once per episode: after firing, it is armed again only when the count has stayed below
// the threshold for one whole window. `above_until` is the last instant at which the count was at
// or above the threshold, as far as the events so far tell.
struct Episode {
    bool armed = true;
    // The starting value lies so far back that it cannot hold back a first episode.
    std::int64_t above_until = kNever;

    // Before an event at `t` is counted.
    void rearm(std::int64_t t, std::int64_t window) {
        // With a count of 3, a window of 60 s and hits at 0, 10 and 20 s, the rule fires and
        // above_until is 60 s. An event at 90 s finds it still disarmed; one at 120 s or later
        // arms it again.
        if (!armed && t - above_until >= window) armed = true;
    }
    // After counting, with the count at or above the threshold until `until`; true when it fires.
    bool reached(std::int64_t until) {
        // Moved on even while disarmed, so a burst that goes on keeps extending its episode
        // instead of firing again. The maximum keeps an event that arrives late from shortening
        // it.
        above_until = std::max(above_until, until);
        if (!armed) return false;
        armed = false;
        return true;
    }
    // Nothing more can happen in this episode: a later event re-arms it anyway.
    bool idle(std::int64_t newest, std::int64_t window) const { return armed || newest - above_until >= window; }
};

template <typename T>
void evict(std::deque<T>& q, std::int64_t now, std::int64_t window) {
    while (!q.empty() && q.front().t < now - window) q.pop_front();
}

// Events of one kind by one actor within a window, with the instant the count last reached the
// threshold. `keys` counts the distinct keys of the hits (files for deletes, folders for denials).
struct Tally {
    // Oldest first by arrival. Eviction stops at the first hit still inside the window, so a late
    // event may stay until the hits ahead of it have gone.
    std::deque<Hit> hits;
    std::deque<std::string> hit_keys;  // parallel to hits when the tally is keyed
    // Number of hits per key; a key disappears with its last hit, which makes keys.size() the
    // count of distinct keys in the window.
    std::unordered_map<std::string, std::size_t> keys;
    Episode episode;

    void evict(std::int64_t now, std::int64_t window) {
        // A hit exactly one window old stays: with a window of 60 s at 100 s, one from 40 s is
        // kept and one from 39 s goes.
        while (!hits.empty() && hits.front().t < now - window) {
            // Key and hit leave together, so that the two queues stay parallel.
            if (!hit_keys.empty()) {
                auto k = keys.find(hit_keys.front());
                if (k != keys.end() && --k->second == 0) keys.erase(k);
                hit_keys.pop_front();
            }
            hits.pop_front();
        }
    }
    // For tallies without keys. Mixing this with add_keyed on one tally would break the pairing of
    // hits and hit_keys.
    void add(std::int64_t t, std::string_view path) { hits.push_back({t, std::string(path)}); }
    void add_keyed(std::int64_t t, std::string_view path, std::string key) {
        hits.push_back({t, std::string(path)});
        // Counted before the key is moved away on the next line.
        ++keys[key];
        hit_keys.push_back(std::move(key));
    }
    bool empty() const { return hits.empty(); }
};

// One write that may be a ransom note. It enters the window at once, but counts towards the
// threshold only once its folder qualifies, either on arrival or through later damage there.
struct NoteWrite {
    std::int64_t t;
    std::string name_key;  // lower-case file name
    std::string dir;
    std::string path;
    bool counted;  // the folder qualifies: counted in `names`
};

// The folders where one file name was written; ransom_note compares their number, not the number
// of writes, with its threshold.
struct NameDirs {
    std::unordered_map<std::string, std::size_t> dirs;  // directory -> counted writes in the window
};

// Paths an actor created within a window: writes to them copy new data in, they change nothing.
struct Created {
    std::deque<Hit> order;
    // Creations per path still in the window: a path created twice stays new until both entries
    // have left `order`.
    std::unordered_map<std::string, std::size_t> paths;

    void evict(std::int64_t now, std::int64_t window) {
        while (!order.empty() && order.front().t < now - window) {
            auto p = paths.find(order.front().path);
            if (p != paths.end() && --p->second == 0) paths.erase(p);
            order.pop_front();
        }
    }
    void add(std::int64_t t, std::string_view path) {
        order.push_back({t, std::string(path)});
        // Looked up through the stored string, since the argument is a view and the map needs a
        // string as its key.
        ++paths[order.back().path];
    }
    bool has(std::string_view path) const { return paths.count(std::string(path)) != 0; }
};

// What the windows hold about one actor of one source. It belongs to a single shard, so it is
// changed without a lock, and checkpoints copy it whole.
struct ActorState {
    Tally changes;
    std::unordered_map<std::string, std::deque<Hit>> renames;  // new extension -> renames
    // One episode for all extensions: after a storm to one extension fired, a second extension
    // does not fire until the episode is over.
    Episode storm_episode;
    Tally rename_storm;
    Tally deletes;
    Tally denied;
    Created created;

    std::deque<NoteWrite> notes;
    // Gives notes a number that survives evictions, for `pending` to refer to. With 5 popped,
    // number 7 is notes[2]; a number below 5 is a note already gone.
    std::uint64_t notes_popped = 0;  // notes[i] has sequence number notes_popped + i
    std::unordered_map<std::string, NameDirs> names;
    // Folder -> the last rename, delete or overwrite there, and the notes waiting for one.
    struct Harm {
        std::int64_t t;
        std::string path;  // the last file harmed there
    };
    std::unordered_map<std::string, Harm> damage;
    // Folder to the numbers of its uncounted notes; numbers of notes already popped may linger
    // here until evict_notes prunes them.
    std::unordered_map<std::string, std::vector<std::uint64_t>> pending;
    Episode note_episode;

    void evict_notes(std::int64_t now, std::int64_t window) {
        while (!notes.empty() && notes.front().t < now - window) {
            const NoteWrite& w = notes.front();
            // Uncounted notes were not entered in `names`, so taking them out would spoil the
            // counts of others.
            if (w.counted) {
                auto name = names.find(w.name_key);
                if (name != names.end()) {
                    auto dir = name->second.dirs.find(w.dir);
                    if (dir != name->second.dirs.end() && --dir->second == 0) name->second.dirs.erase(dir);
                    // Dropping a name with its last folder keeps `names` from growing with every
                    // file ever written.
                    if (name->second.dirs.empty()) names.erase(name);
                }
            }
            notes.pop_front();
            ++notes_popped;
        }
        // Damage ages by its latest instant in each folder, so the whole map is walked; it has no
        // order by time to stop at.
        for (auto it = damage.begin(); it != damage.end();)
            it = it->second.t < now - window ? damage.erase(it) : std::next(it);
        for (auto it = pending.begin(); it != pending.end();) {
            auto& seqs = it->second;
            // Must follow the popping above, which decides through notes_popped which numbers are
            // stale.
            seqs.erase(std::remove_if(seqs.begin(), seqs.end(), [&](std::uint64_t q) { return q < notes_popped; }),
                       seqs.end());
            it = seqs.empty() ? pending.erase(it) : std::next(it);
        }
    }
};

// Names that are one actor (see the header); a name seen with two actors maps to "".
constexpr std::size_t kMaxAliases = 200000;

// One source's names, on the calling thread: the joining of names is judged in event order
// before the events are shared out by actor.
struct SourceNames {
    // A name such as a SID or "uid:1000" to the actor it stands for; an empty value marks a name
    // seen with two actors.
    std::unordered_map<std::string, std::string> aliases;
    std::int64_t newest = kNever;

    // Follows one step and no chain. It returns the argument itself when there is no usable alias,
    // and `plan` compares addresses to detect that.
    const std::string& resolve(const std::string& name) const {
        auto it = aliases.find(name);
        return it == aliases.end() || it->second.empty() ? name : it->second;
    }
    void link(const std::string& name, const std::string& actor) {
        if (name == actor) return;
        auto [it, added] = aliases.try_emplace(name, actor);
        if (added) {
            // At the limit a new name is not linked and goes on as an actor of its own; links
            // already made stay.
            if (aliases.size() > kMaxAliases) aliases.erase(it);
        } else if (!it->second.empty() && it->second != actor) {
            // Once two actors share a name the mark remains, and the name stands for itself from
            // then on. Picking either actor would mix the counts of both.
            it->second.clear();
        }
    }
};

// One source's actors held by one shard.
struct SourceActors {
    // Jobs hold pointers to this struct while it sits in an unordered_map, whose elements keep
    // their address when the map grows.
    std::unordered_map<std::string, ActorState> actors;
};

// The newest event time of each source at a sweep.
using SweepTimes = std::vector<std::pair<std::string, std::int64_t>>;

// An event as the shard of its actor judges it, with what the calling thread decided of it.
struct Job {
    // Borrowed from the batch, which must stay unchanged until its jobs are done.
    const AuditEventRecord* event = nullptr;
    std::size_t index = 0;  // in the batch
    std::int64_t t = 0;
    std::string actor;  // empty: the canaries only
    // The shard's entry for the event's source, looked up during planning so that the worker need
    // not search for it.
    SourceActors* source = nullptr;
    bool rename = false, write = false, remove = false, create = false, failure = false, tracks_renames = false;
    std::shared_ptr<const SweepTimes> sweep;  // set: no event, a sweep at this point of the batch
};

// Serialises a store shared by the shards' baselines: a store need not be thread-safe.
class LockedStore : public BaselineStore {
public:
    // Borrows the store, which must outlive this wrapper. Each call takes the one mutex, so shards
    // that load or learn at the same time wait for each other.
    explicit LockedStore(BaselineStore& inner) : inner_(inner) {}
    std::optional<BaselineProfile> load(const std::string& actor) override {
        std::lock_guard lock(mutex_);
        return inner_.load(actor);
    }
    std::unordered_map<std::string, BaselineProfile> load_many(const std::vector<std::string>& actors) override {
        std::lock_guard lock(mutex_);
        return inner_.load_many(actors);
    }
    void learn(const std::vector<ClosedBucket>& buckets, std::int64_t bucket_seconds, double learning_seconds) override {
        std::lock_guard lock(mutex_);
        inner_.learn(buckets, bucket_seconds, learning_seconds);
    }
    void raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) override {
        std::lock_guard lock(mutex_);
        inner_.raise_level(actor, bucket_start, count);
    }

private:
    BaselineStore& inner_;
    std::mutex mutex_;
};

// The state of the actors whose name hashes to it, and their baseline.
struct Shard {
    // Source name to the actors this shard holds; the same actor name in two sources has two
    // separate states.
    std::unordered_map<std::string, SourceActors> sources;
    std::unique_ptr<BaselineRule> baseline;
    // One batch's work: its jobs in event order, the baseline's prefetch, and the findings with
    // the batch index of the event that raised each.
    std::vector<Job> jobs;
    // The distinct actors of the batch in order of first appearance; prefetch_seen does the check
    // for duplicates.
    std::vector<std::string> prefetch;
    std::unordered_set<std::string> prefetch_seen;
    std::vector<ThreatRecord> found;
    // Parallel to `found` and ascending, because jobs run in batch order; the final merge depends
    // on that.
    std::vector<std::size_t> found_at;
};

List first_paths(const std::deque<Hit>& hits) {
    List out;
    for (const Hit& h : hits) {
        // The hits are oldest first, so a finding lists the start of the burst.
        if (out.size() == kMaxAffectedFiles) break;
        out.emplace_back(h.path);
    }
    return out;
}

ThreatRecord make_finding(const char* type, const char* severity, double confidence, const char* rule,
                          const std::string& reason, List files, const std::optional<std::string>& actor,
                          const Value& source, Map raw) {
    // The fixed "behaviour" mark is what is_behaviour_finding looks for. An event without an actor
    // gives an empty list of actors.
    return threat_record(type, severity, confidence, rule, reason, std::move(files),
                         actor ? List{Value(*actor)} : List{}, source, "behaviour", std::move(raw));
}

Map window_data(std::int64_t count, std::int64_t threshold, double window_seconds, std::int64_t first,
                std::int64_t last) {
    Map raw;
    raw.push_back("count", static_cast<long long>(count));
    raw.push_back("threshold", static_cast<long long>(threshold));
    raw.push_back("window_seconds", seconds_value(window_seconds));
    // `first` and `last` are event times in microseconds, not the time of judging.
    raw.push_back("first_event_time", format_iso_utc(Instant{first}));
    raw.push_back("last_event_time", format_iso_utc(Instant{last}));
    return raw;
}

}  // namespace

// ---- Free functions ------------------------------------------------------------------------

std::optional<std::string> event_actor(const AuditEventRecord& record) {
    // Placeholders ("-", "~", "console" ...) name nobody: as one actor they would collect everybody.
    const std::string_view user = named_field(record, event_field_index("username")).value_or("");
    // The order of preference is user name, SID, Unix uid, then address. A user with a domain
    // becomes domain, backslash, user, so equal names in two domains stay apart.
    if (!user.empty()) {
        const std::string_view domain = named_field(record, event_field_index("domain_name")).value_or("");
        if (domain.empty()) return std::string(user);
        std::string actor;
        actor.reserve(domain.size() + 1 + user.size());
        actor.append(domain).push_back('\\');
        actor.append(user);
        return actor;
    }
    const std::string_view sid = named_field(record, event_field_index("user_sid")).value_or("");
    if (!sid.empty()) return std::string(sid);
    const Value& uid = record_field(record, event_field_index("unix_uid"));
    // The "uid:" prefix keeps a number from being taken for a user name; link_names builds the
    // same form to join a uid to its user.
    if (uid.is_int()) return fmt::format("uid:{}", uid.as_int());
    const std::string_view ip = named_field(record, event_field_index("user_ip")).value_or("");
    // Last resort: everybody behind one address then counts as a single actor.
    if (!ip.empty()) return fmt::format("ip:{}", ip);
    return std::nullopt;
}

bool is_write_event(const AuditEventRecord& record) {
    return action_of(record) == "file_access" && is_write(record);
}

bool is_change_event(const AuditEventRecord& record) {
    // Renames and deletes count by their action alone, while a write also needs what is_write
    // finds in the record.
    const std::string_view action = action_of(record);
    return action == "file_rename" || action == "file_delete" || is_write_event(record);
}

bool is_delete_event(const AuditEventRecord& record) {
    const std::string_view action = action_of(record);
    if (action == "file_delete") return true;
    // A file access that is_delete takes for a deletion counts too. `apply` separates the two
    // kinds again, because mass_change accepts the file_delete action alone.
    return action == "file_access" && is_delete(record);
}

bool is_create_event(const AuditEventRecord& record) {
    const std::string_view action = action_of(record);
    if (action == "file_create" || action == "directory_create") return true;
    // Beyond the explicit create actions, an open may also stand for a creation, judged by the
    // access it asked for.
    if (action != "file_open") return false;
    const std::string_view desired = text_field(record, event_field_index("desired_access"));
    if (!desired.empty()) {
        const bool writes = contains(desired, "Write Data") || contains(desired, "Append Data") ||
                            contains(desired, "Add File") || contains(desired, "Add Subdirectory");
        // Asking to write without asking to read is taken as a new file or folder; an editor
        // opening an existing file would also want to read.
        return writes && !contains(desired, "Read Data") && !contains(desired, "List Directory");
    }
    // Consulted when no access text is present. The mask "0x6" passes, as 6 & 1 is 0; "0x3" does
    // not, since its lowest bit is set.
    const std::string_view mask = text_field(record, event_field_index("access_mask"));
    return mask_has_bits(mask, 0x6) && !mask_has_bits(mask, 0x1);
}

bool looks_like_ransom_note(std::string_view file_name) {
    const std::string name = to_lower(file_name);
    const std::size_t dot = name.rfind('.');
    // A name without an extension, or with its only dot in front such as ".txt", is no candidate.
    if (dot == std::string::npos || dot == 0) return false;
    static const std::unordered_set<std::string_view> extensions = {"txt", "text", "html", "htm", "hta"};
    if (extensions.count(std::string_view(name).substr(dot + 1)) == 0) return false;
    // The words may stand anywhere before the last dot, so "HOW_TO_DECRYPT.txt" matches in lower
    // case, while "notes.txt" does not.
    const std::string_view stem = std::string_view(name).substr(0, dot);
    for (std::string_view word : {"readme", "read_me", "read-me", "decrypt", "restore", "recover", "how", "help",
                                  "instruction"})
        if (contains(stem, word)) return true;
    return false;
}

BehaviourSettings BehaviourSettings::read(SettingsNode threat_detection) {
    BehaviourSettings s;
    // Defaults go in first, so a rule that sets only its count keeps the usual lists.
    s.extension_storm.ignore_extensions = default_ignore_extensions();
    s.rename_storm.ignore_extensions = default_ignore_extensions();
    s.ransom_note.ignore_names = default_ignore_names();
    SettingsNode section = threat_detection["behaviour"];
    // The master switch of the threat rules holds for these too (the section is still checked).
    const bool master = threat_detection["enable_ransomware_detection"].truth(true);
    if (!section.present()) return s;
    section.map();

    // A rule whose map is written is on unless it says enabled: false. One that is not mentioned
    // keeps its built-in switch and limits.
    if (SettingsNode r = section["mass_change"].map(); r.present()) {
        s.mass_change.enabled = r["enabled"].boolean(true);
        read_count(r, "count", s.mass_change.count);
        read_window(r, s.mass_change.window_seconds);
    }
    auto read_extensions = [](SettingsNode r, std::vector<std::string>& out) {
        out = r["ignore_extensions"].texts(std::move(out));
        for (std::string& ext : out) {
            // ".DOCX" and "docx" end up equal: leading dots go, then case.
            std::string_view v = ext;
            while (!v.empty() && v.front() == '.') v.remove_prefix(1);
            ext = to_lower(v);
        }
    };
    if (SettingsNode r = section["extension_storm"].map(); r.present()) {
        auto& e = s.extension_storm;
        e.enabled = r["enabled"].boolean(true);
        read_count(r, "count", e.count);
        read_window(r, e.window_seconds);
        read_extensions(r, e.ignore_extensions);
    }
    if (SettingsNode r = section["rename_storm"].map(); r.present()) {
        auto& e = s.rename_storm;
        e.enabled = r["enabled"].boolean(true);
        read_count(r, "count", e.count);
        read_window(r, e.window_seconds);
        read_extensions(r, e.ignore_extensions);
    }
    if (SettingsNode r = section["mass_delete"].map(); r.present()) {
        auto& d = s.mass_delete;
        d.enabled = r["enabled"].boolean(true);
        read_count(r, "count", d.count);
        read_window(r, d.window_seconds);
    }
    if (SettingsNode r = section["access_denied_storm"].map(); r.present()) {
        auto& d = s.access_denied_storm;
        d.enabled = r["enabled"].boolean(true);
        read_count(r, "count", d.count);
        read_window(r, d.window_seconds);
        // This rule has two limits, the number of denials and the number of folders they touch;
        // both must be met.
        read_count(r, "directories", d.directories);
    }
    if (SettingsNode r = section["ransom_note"].map(); r.present()) {
        auto& n = s.ransom_note;
        n.enabled = r["enabled"].boolean(true);
        read_count(r, "directories", n.directories);
        read_window(r, n.window_seconds);
        n.ignore_names = r["ignore_names"].texts(std::move(n.ignore_names));
        // The rule looks names up in lower case, so an entry left in capitals would not match.
        for (std::string& name : n.ignore_names) name = to_lower(name);
    }
    if (SettingsNode c = section["canary_files"]; c.raw()) {
        auto& canary = s.canary_files;
        // A plain list is the short form and turns the rule on; the map form can carry patterns
        // and still be switched off.
        if (c.raw()->is_array()) {
            canary.enabled = true;
            canary.patterns = c.texts();
        } else if (c.raw()->is_object()) {
            canary.enabled = c["enabled"].boolean(true);
            canary.patterns = c["patterns"].texts();
        } else {
            // Null arrives here too, since the key is present but is neither a list nor a map.
            c.fail("not a list of wildcards or a map");
        }
    }
    // The baseline reads its own keys (baseline.h); its subtree counts as known here.
    if (SettingsNode b = section["baseline"]; b.raw()) {
        b.as_is();
        s.baseline = BaselineSettings::parse(b.raw());
    }
    s.exclude_actors = section["exclude_actors"].texts();
    s.threads = static_cast<std::size_t>(section["threads"].integer(static_cast<std::int64_t>(s.threads), 1, 64));
    // Applied after the rules have been read, because each of them sets its own switch above and
    // would otherwise turn itself on again.
    if (!master)
        s.mass_change.enabled = s.extension_storm.enabled = s.rename_storm.enabled = s.ransom_note.enabled =
            s.mass_delete.enabled = s.access_denied_storm.enabled = s.canary_files.enabled = s.baseline.enabled = false;
    return s;
}

std::size_t BehaviourSettings::default_threads() {
    // hardware_concurrency may return 0 when the number is unknown, which becomes 1; a machine
    // with 16 threads gets 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

BehaviourSettings BehaviourSettings::parse(const Json* section) {
    // The section is wrapped in a whole document so that both entry points share one reader. A
    // null section leaves the key out and yields the defaults.
    Json document = {{"threat_detection", Json::object()}};
    if (section != nullptr) document["threat_detection"]["behaviour"] = *section;
    SettingsReader reader(document);
    return read(reader.root()["threat_detection"]);
}

std::string BehaviourSettings::summary() const {
    std::vector<std::string> on;
    if (mass_change.enabled) on.emplace_back("mass_change");
    if (extension_storm.enabled) on.emplace_back("extension_storm");
    if (rename_storm.enabled) on.emplace_back("rename_storm");
    if (ransom_note.enabled) on.emplace_back("ransom_note");
    if (mass_delete.enabled) on.emplace_back("mass_delete");
    if (access_denied_storm.enabled) on.emplace_back("access_denied_storm");
    if (baseline.enabled) on.emplace_back("baseline");
    if (canary_files.enabled)
        on.push_back(fmt::format("canary_files ({} pattern{})", canary_files.patterns.size(),
                                 canary_files.patterns.size() == 1 ? "" : "s"));
    if (on.empty()) return "none";
    std::string out;
    // Gives for example "mass_change, canary_files (1 pattern)".
    for (const std::string& name : on) out += (out.empty() ? "" : ", ") + name;
    return out;
}

BehaviourSettings BehaviourSettings::from_config(const Json& config) {
    // A configuration of the wrong shape, here or in threat_detection below, falls back to the
    // defaults instead of failing.
    if (!config.is_object()) return parse(nullptr);
    SettingsReader reader(config);
    SettingsNode td = reader.root()["threat_detection"];
    if (td.raw() && !td.raw()->is_object()) return parse(nullptr);
    return read(td);
}

// ---- The rules -----------------------------------------------------------------------------

struct BehaviourRules::State {
    // Must stay the first member: the windows and sets below are initialised from it, and members
    // are initialised in the order they are declared.
    BehaviourSettings settings;
    std::int64_t change_window, storm_window, rename_window, note_window, delete_window, denied_window;
    // Needs change_window and note_window to be declared before it. With mass_change at 60 s and
    // ransom_note at 300 s both on, a created path stays new for 300 s; with no rule asking it is
    // 0 and creations are not tracked.
    std::int64_t created_window;  // how long a created path stays new: the longest window that asks
    std::unordered_set<std::string> ignore_extensions, rename_ignore, ignore_names, excluded;
    std::vector<Wildcard> canaries;
    // Touched by the calling thread alone; shards see names already resolved, and copies of the
    // newest times.
    std::unordered_map<std::string, SourceNames> names;  // per source
    std::vector<Shard> shards;  // what the windows hold, by actor
    std::size_t since_sweep = 0;
    // When false, `pre` and `plan` skip actors altogether and pass events on for the canary
    // patterns alone.
    bool counting;  // a rule other than canary_files is on
    bool has_baseline = false;
    std::unique_ptr<LockedStore> locked_store;  // the baselines' store, when there are several
    // Newest time among events counted for an actor, across batches and sources; the baseline's
    // buckets are closed by it.
    std::int64_t newest_any = kNever;

    State(BehaviourSettings s, BaselineStore* store)
        : settings(std::move(s)),
          change_window(window_micros(settings.mass_change.window_seconds)),
          storm_window(window_micros(settings.extension_storm.window_seconds)),
          rename_window(window_micros(settings.rename_storm.window_seconds)),
          note_window(window_micros(settings.ransom_note.window_seconds)),
          delete_window(window_micros(settings.mass_delete.window_seconds)),
          denied_window(window_micros(settings.access_denied_storm.window_seconds)),
          created_window(std::max(settings.mass_change.enabled || (settings.baseline.enabled && store) ? change_window : 0,
                                  settings.ransom_note.enabled ? note_window : 0)),
          ignore_extensions(settings.extension_storm.ignore_extensions.begin(),
                            settings.extension_storm.ignore_extensions.end()),
          rename_ignore(settings.rename_storm.ignore_extensions.begin(), settings.rename_storm.ignore_extensions.end()),
          ignore_names(settings.ransom_note.ignore_names.begin(), settings.ransom_note.ignore_names.end()),
          excluded(settings.exclude_actors.begin(), settings.exclude_actors.end()) {
        if (settings.canary_files.enabled)
            for (const std::string& p : settings.canary_files.patterns) canaries.emplace_back(p);
        // At least one shard, even for settings built by hand with 0 threads, as shard indexes are
        // taken modulo this number.
        shards.resize(std::max<std::size_t>(settings.threads, 1));
        if (settings.baseline.enabled && store != nullptr) {
            // A single shard uses the store directly; several would call it at the same time and
            // so share the locked wrapper.
            if (shards.size() > 1) {
                locked_store = std::make_unique<LockedStore>(*store);
                store = locked_store.get();
            }
            for (Shard& shard : shards) shard.baseline = std::make_unique<BaselineRule>(settings.baseline, *store);
            has_baseline = true;
        } else {
            // Without a store the baseline cannot run. Clearing the switch keeps settings() and
            // `counting` in step with what happens.
            settings.baseline.enabled = false;
        }
        BehaviourSettings counting_only = settings;
        counting_only.canary_files.enabled = false;
        counting = counting_only.any_enabled();
    }

    // A rename touches two paths: the canary may be the old one.
    void canary(const AuditEventRecord& e, std::int64_t t, std::string_view file_path, std::vector<ThreatRecord>& out) {
        // At most one finding per event: the old path of a rename is tried when the new one
        // matched no pattern.
        if (canary_path(e, t, file_path, out) || action_of(e) != "file_rename") return;
        const std::string_view old_name = text_field(e, event_field_index("old_path"));
        const std::optional<std::string_view> old_path = extract_file_path(old_name);
        if (old_path && *old_path != file_path) canary_path(e, t, *old_path, out);
    }

    bool canary_path(const AuditEventRecord& e, std::int64_t t, std::string_view path, std::vector<ThreatRecord>& out) {
        if (path.empty()) return false;
        // Built once per path and reused for every pattern.
        const MatchSubject subject(path);
        for (const Wildcard& w : canaries) {
            // The first matching pattern, in the configured order, is the one reported.
            if (!w.matches(subject)) continue;
            Map raw;
            raw.push_back("pattern", w.pattern());
            raw.push_back("file_path", std::string(path));
            raw.push_back("action_type", record_field(e, event_field_index("action_type")));
            raw.push_back("event_time", format_iso_utc(Instant{t}));
            out.push_back(make_finding("canary", "critical", 1.0, "canary_files",
                                       fmt::format("Canary file touched: {}", path), List{Value(std::string(path))},
                                       event_actor(e), record_field(e, event_field_index("source_system")),
                                       std::move(raw)));
            return true;
        }
        return false;
    }

    // Links the names an event shows together (see the header).
    // `preferred`: the event's actor (event_actor).
    static void link_names(SourceNames& source, const AuditEventRecord& e, const std::string& preferred) {
        // Nothing is joined without a SID. An event with user "bob", some SID and uid 1000 links
        // both the SID and "uid:1000" to "bob", so a later event with the SID alone counts for
        // him.
        const std::string_view sid = text_field(e, event_field_index("user_sid"));
        if (sid.empty()) return;
        const std::string_view user = text_field(e, event_field_index("username"));
        const Value& uid = record_field(e, event_field_index("unix_uid"));
        if (user.empty() && !uid.is_int()) return;
        // Resolved first, so that new names attach to the actor in use rather than to another
        // alias of it.
        const std::string actor = source.resolve(preferred);
        source.link(std::string(sid), actor);
        if (uid.is_int()) source.link(fmt::format("uid:{}", uid.as_int()), actor);
    }

    // Adds a hit to a tally and tells whether it starts an episode: `count` hits within `window`.
    static bool tally(Tally& q, std::int64_t t, std::int64_t window, std::int64_t count) {
        // The hit must already be in `q`, with expired ones evicted, before this is called; the
        // function reads the queue and updates the episode.
        const auto threshold = static_cast<std::size_t>(count);
        q.episode.rearm(t, window);
        // Rearming came before this test on purpose: a quiet event below the threshold can end an
        // old episode.
        if (q.hits.size() < threshold) return false;
        // The count holds until the threshold-th newest hit expires. With a count of 3, a window
        // of 60 s and hits at 0, 10, 20 and 25 s, that hit is the one at 10 s, so until 70 s.
        return q.episode.reached(q.hits[q.hits.size() - threshold].t + window);
    }

    void mass_change(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                     std::string_view path, std::vector<ThreatRecord>& out) {
        const auto& cfg = settings.mass_change;
        // Evicting before adding leaves the hits of the current window alone in the queue, which
        // `tally` and the finding both rely on.
        a.changes.evict(t, change_window);
        a.changes.add(t, path);
        if (!tally(a.changes, t, change_window, cfg.count)) return;
        const auto& q = a.changes.hits;
        out.push_back(make_finding(
            "ransomware", "high", 0.9, "mass_change",
            fmt::format("{} file changes by {} in {} s", q.size(), actor, seconds_text(cfg.window_seconds)),
            first_paths(q), actor, source,
            window_data(static_cast<std::int64_t>(q.size()), cfg.count, cfg.window_seconds, q.front().t, t)));
    }

    void extension_storm(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                         const AuditEventRecord& e, std::string_view path, std::vector<ThreatRecord>& out) {
        const auto& cfg = settings.extension_storm;
        std::string_view new_path = text_field(e, event_field_index("new_path"));
        // Some records carry no new_path; the event's own path then stands for the new name.
        if (new_path.empty()) new_path = path;
        if (new_path.empty()) return;
        std::string ext = path_extension(new_path);
        // A rename that leaves the extension as it was, drops it, or ends in an ignored one is not
        // counted.
        if (ext.empty() || ext == path_extension(text_field(e, event_field_index("old_path"))) ||
            ignore_extensions.count(ext) != 0)
            return;
        const auto threshold = static_cast<std::size_t>(cfg.count);
        // A separate queue per extension, since the threshold applies to renames towards the same
        // one. Queues of other extensions are trimmed by the sweep.
        std::deque<Hit>& q = a.renames[ext];
        evict(q, t, storm_window);
        // Any rename that gets this far can rearm the shared episode, whichever extension it goes
        // to.
        a.storm_episode.rearm(t, storm_window);
        q.push_back({t, std::string(path.empty() ? new_path : path)});
        if (q.size() < threshold) return;
        // Same reckoning as in `tally`, done by hand because the queue belongs to one extension
        // and the episode to all.
        if (!a.storm_episode.reached(q[q.size() - threshold].t + storm_window)) return;
        Map raw = window_data(static_cast<std::int64_t>(q.size()), cfg.count, cfg.window_seconds, q.front().t, t);
        raw.push_back("extension", ext);
        out.push_back(make_finding("ransomware", "critical", 0.9, "extension_storm",
                                   fmt::format("{} renames to .{} by {} in {} s", q.size(), ext, actor,
                                               seconds_text(cfg.window_seconds)),
                                   first_paths(q), actor, source, std::move(raw)));
    }

    // The new extension of a rename that appends one to the old name or replaces its extension by
    // one not ignored; nullopt for any other rename (back to the old name, extension dropped ...).
    std::optional<std::string> renamed_extension(const AuditEventRecord& e, std::string_view path) const {
        std::string_view new_name = text_field(e, event_field_index("new_path"));
        if (new_name.empty()) new_name = path;
        const std::string_view old_name = text_field(e, event_field_index("old_path"));
        // Compares bare file names, so moving a file to another folder does not look like a change
        // of name.
        const std::string_view new_file = split_path(extract_file_path(new_name).value_or(new_name)).first;
        const std::string_view old_file = split_path(extract_file_path(old_name).value_or(old_name)).first;
        // Without the old name there is no telling what the rename changed.
        if (new_file.empty() || old_file.empty()) return std::nullopt;
        std::string ext = path_extension(new_file);
        if (ext.empty()) return std::nullopt;
        // "x.docx" -> "x.docx.zip": appended, whatever the extension.
        if (new_file.size() > old_file.size() + 1 && new_file.substr(0, old_file.size()) == old_file &&
            new_file[old_file.size()] == '.' && new_file.substr(old_file.size() + 1).find('.') == std::string_view::npos)
            return ext;
        // The case of a replaced extension: "a.docx" to "a.locked" gives "locked", while "a.docx"
        // to "b.docx" gives nothing, nor does a change to an ignored extension.
        if (ext == path_extension(old_file) || rename_ignore.count(ext) != 0) return std::nullopt;
        return ext;
    }

    void rename_storm(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                      const AuditEventRecord& e, std::string_view path, std::vector<ThreatRecord>& out) {
        const auto& cfg = settings.rename_storm;
        std::optional<std::string> ext = renamed_extension(e, path);
        if (!ext) return;
        Tally& q = a.rename_storm;
        q.evict(t, rename_window);
        // Keyed by extension but counted together: random extensions that each appear once still
        // add up here, where extension_storm would see many queues of one.
        q.add_keyed(t, path, std::move(*ext));
        if (!tally(q, t, rename_window, cfg.count)) return;
        Map raw = window_data(static_cast<std::int64_t>(q.hits.size()), cfg.count, cfg.window_seconds,
                              q.hits.front().t, t);
        List extensions;
        // Lists up to 10 distinct extensions in order of appearance; the "extensions" number below
        // counts all of them.
        for (const std::string& x : q.hit_keys) {
            if (extensions.size() == 10) break;
            if (std::find(extensions.begin(), extensions.end(), Value(x)) == extensions.end()) extensions.emplace_back(x);
        }
        raw.push_back("extensions", static_cast<long long>(q.keys.size()));
        raw.push_back("first_extensions", std::move(extensions));
        out.push_back(make_finding("ransomware", "high", 0.9, "rename_storm",
                                   fmt::format("{} renames to {} new extension{} by {} in {} s", q.hits.size(),
                                               q.keys.size(), q.keys.size() == 1 ? "" : "s", actor,
                                               seconds_text(cfg.window_seconds)),
                                   first_paths(q.hits), actor, source, std::move(raw)));
    }

    void mass_delete(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                     const AuditEventRecord& e, std::string_view path, std::vector<ThreatRecord>& out) {
        const auto& cfg = settings.mass_delete;
        // One file's deletion may show as a 4663 and a 4660: counted once.
        std::string key(path);
        // Identity of the deleted file: its path, or the handle when the record has no path.
        if (key.empty()) {
            const std::string_view handle = text_field(e, event_field_index("handle_id"));
            if (!handle.empty()) key = fmt::format("handle:{}", handle);
        }
        Tally& q = a.deletes;
        q.evict(t, delete_window);
        // A repeat within the window is ignored completely and does not prolong the episode
        // either.
        if (!key.empty() && q.keys.count(key) != 0) return;
        // With neither path nor handle the event still counts. This key is made after the
        // duplicate test, so two such events at the same instant are both counted.
        if (key.empty()) key = fmt::format("event:{}", t);
        q.add_keyed(t, path, std::move(key));
        if (!tally(q, t, delete_window, cfg.count)) return;
        out.push_back(make_finding(
            "ransomware", "high", 0.9, "mass_delete",
            fmt::format("{} files deleted by {} in {} s", q.hits.size(), actor, seconds_text(cfg.window_seconds)),
            first_paths(q.hits), actor, source,
            window_data(static_cast<std::int64_t>(q.hits.size()), cfg.count, cfg.window_seconds, q.hits.front().t, t)));
    }

    void access_denied_storm(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                             std::string_view path, std::vector<ThreatRecord>& out) {
        const auto& cfg = settings.access_denied_storm;
        Tally& q = a.denied;
        q.evict(t, denied_window);
        // Keyed by folder, which makes keys.size() the number of folders refused.
        q.add_keyed(t, path, std::string(split_path(path).second));
        // Many denials in too few folders do not count as a storm, but the episode may still end.
        // With a count of 5 and 3 folders, ten refusals in two folders stop here.
        if (q.keys.size() < static_cast<std::size_t>(cfg.directories)) {
            q.episode.rearm(t, denied_window);
            return;
        }
        if (!tally(q, t, denied_window, cfg.count)) return;
        Map raw = window_data(static_cast<std::int64_t>(q.hits.size()), cfg.count, cfg.window_seconds,
                              q.hits.front().t, t);
        raw.push_back("directories", static_cast<long long>(q.keys.size()));
        raw.push_back("directories_threshold", static_cast<long long>(cfg.directories));
        out.push_back(make_finding("suspicious_activity", "high", 0.8, "access_denied_storm",
                                   fmt::format("{} denied accesses by {} in {} folders in {} s", q.hits.size(), actor,
                                               q.keys.size(), seconds_text(cfg.window_seconds)),
                                   first_paths(q.hits), actor, source, std::move(raw)));
    }

    // A rename, delete or overwrite of `path` lets the notes waiting in its folder count, save a
    // note on that very path (a note overwritten is no harm to its folder).
    void damage(ActorState& a, const std::string& actor, const Value& source, std::int64_t t, std::string_view path,
                std::vector<ThreatRecord>& out) {
        // Called for the folder of a harmed file; a rename between folders brings one call for
        // each side.
        const std::string_view dir = split_path(path).second;
        const std::string key(dir);
        // Keeps the latest harm per folder, and its path, so that ransom_note can tell a harmed
        // neighbour from the note itself.
        a.damage[key] = ActorState::Harm{t, std::string(path)};
        auto waiting = a.pending.find(key);
        if (waiting == a.pending.end()) return;
        // Taken out of the map before the loop, because the loop may put numbers back under the
        // same key.
        std::vector<std::uint64_t> seqs = std::move(waiting->second);
        a.pending.erase(waiting);
        for (std::uint64_t seq : seqs) {
            // The note has left the window since it was put on the list; its number no longer has
            // a place in `notes`.
            if (seq < a.notes_popped) continue;
            NoteWrite& w = a.notes[seq - a.notes_popped];
            if (w.counted) continue;
            if (w.path == path) {
                // Goes on waiting for harm to some other file of the folder.
                a.pending[key].push_back(seq);
                continue;
            }
            // Flag and folder count change together: evict_notes takes a note out of `names`
            // exactly when this flag is set.
            w.counted = true;
            ++a.names[w.name_key].dirs[w.dir];
            note_reached(a, actor, source, t, w.name_key, out);
        }
    }

    void ransom_note(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                     std::string_view path, std::vector<ThreatRecord>& out) {
        // A write without a path has neither a name nor a folder to compare.
        if (path.empty()) return;
        const auto [name, dir] = split_path(path);
        if (name.empty()) return;
        std::string key = to_lower(name);
        if (ignore_names.count(key) != 0) return;
        // Must come before the push below, so that the number computed from notes_popped is right.
        a.evict_notes(t, note_window);
        a.note_episode.rearm(t, note_window);
        const std::string folder(dir);
        const auto hit = a.damage.find(folder);
        // A write counts at once if another file in its folder was harmed within the window, or if
        // its name looks like a note and the actor did not create the folder itself. The second
        // condition keeps unpacking a tree full of readme files from counting.
        const bool counted = (hit != a.damage.end() && hit->second.t >= t - note_window && hit->second.path != path) ||
                             (looks_like_ransom_note(name) && !a.created.has(dir));
        a.notes.push_back({t, key, folder, std::string(path), counted});
        if (!counted) {
            // The number of the note just pushed: with 5 popped and 3 held it is 7, which is
            // notes[2].
            a.pending[folder].push_back(a.notes_popped + a.notes.size() - 1);
            return;
        }
        ++a.names[key].dirs[folder];
        note_reached(a, actor, source, t, key, out);
    }

    // Called after each note that starts to count, from ransom_note or from `damage`. It checks
    // one name's folders and reports when a new episode begins.
    void note_reached(ActorState& a, const std::string& actor, const Value& source, std::int64_t t,
                      const std::string& key, std::vector<ThreatRecord>& out) {
        const auto& cfg = settings.ransom_note;
        const NameDirs& nd = a.names[key];
        const auto threshold = static_cast<std::size_t>(cfg.directories);
        if (nd.dirs.size() < threshold) return;

        // The count stays at or above the threshold until the threshold-th newest folder's last
        // write leaves the window.
        std::unordered_set<std::string_view> seen;
        std::int64_t until = t;
        for (auto it = a.notes.rbegin(); it != a.notes.rend(); ++it) {
            // Going from the newest note back, the first one met for a folder is its latest write;
            // older writes there are passed over.
            if (!it->counted || it->name_key != key || !seen.insert(it->dir).second) continue;
            if (seen.size() == threshold) {
                // With a threshold of 2 and writes in A at 10 s, B at 20 s and A at 30 s, the
                // second newest folder is B, so the count holds until 20 s plus the window.
                until = it->t + note_window;
                break;
            }
        }
        if (!a.note_episode.reached(until)) return;

        List files;
        std::int64_t first = t;
        std::string_view name;
        for (const NoteWrite& w : a.notes) {
            if (!w.counted || w.name_key != key) continue;
            first = std::min(first, w.t);
            // The name as first written, since the key is in lower case.
            if (name.empty()) name = split_path(w.path).first;
            if (files.size() < kMaxAffectedFiles) files.emplace_back(w.path);
        }
        Map raw = window_data(static_cast<std::int64_t>(nd.dirs.size()), cfg.directories, cfg.window_seconds, first, t);
        raw.push_back("file_name", std::string(name));
        out.push_back(make_finding("ransomware", "high", 0.9, "ransom_note",
                                   fmt::format("{} written in {} folders by {} in {} s", name, nd.dirs.size(), actor,
                                               seconds_text(cfg.window_seconds)),
                                   std::move(files), actor, source, std::move(raw)));
    }

    static bool denied(const AuditEventRecord& e) {
        // A record without this field, or with any other text in it, counts as a success.
        const Value* v = e.find("action_result");
        return v != nullptr && v->is_text() && v->as_text() == "Audit Failure";
    }

    std::size_t shard_of(const std::string& actor) const {
        // Must pick the same shard as `plan`, which repeats this formula with a hash already at
        // hand.
        return shards.size() == 1 ? 0 : std::hash<std::string>{}(actor) % shards.size();
    }

    SweepTimes sweep_times() const {
        SweepTimes times;
        times.reserve(names.size());
        // A copy, so that shards on other threads do not read `names` while the calling thread
        // owns it.
        for (const auto& [name, source] : names) times.emplace_back(name, source.newest);
        return times;
    }

    // What an event's own fields decide for the rules, before any state: found for a batch's
    // events on several threads at once.
    struct Pre {
        bool use = false;      // a file object with a time
        bool counted = false;  // past the rules' gates: it counts for an actor when it has one
        bool rename = false, write = false, remove = false, create = false, failure = false;
        std::int64_t t = 0;
        std::optional<std::string> name;  // event_actor, when counted or when it joins names
        // Computed here, off the planning thread where possible, and reused there when the name
        // has no alias.
        std::size_t name_hash = 0;
    };

    // Reads the record and the settings and changes no state, which lets ranges of one batch be
    // classified at the same time.
    Pre pre(const AuditEventRecord& e) const {
        Pre p;
        const Value& when = record_field(e, event_field_index("time_created"));
        if (!when.is_instant() || !is_file_object(e)) return p;  // a process, registry key or token is no file change
        p.use = true;
        p.t = when.as_instant().micros;
        if (!counting) return p;
        const auto& s = settings;
        const std::string_view action = action_of(e);
        p.rename = action == "file_rename";
        // Each flag is worked out when some enabled rule uses it, which spares the rest of the
        // tests on a busy stream.
        p.write = (s.mass_change.enabled || s.ransom_note.enabled || s.baseline.enabled) && is_write_event(e);
        p.remove = (s.mass_change.enabled || s.mass_delete.enabled || s.ransom_note.enabled || s.baseline.enabled) &&
                   (action == "file_delete" || is_delete_event(e));
        p.create = created_window > 0 && is_create_event(e);
        const bool tracks_renames = s.extension_storm.enabled || s.rename_storm.enabled || s.mass_change.enabled ||
                                    s.ransom_note.enabled || s.baseline.enabled;
        // With the denial storm on, each file event counts here, because a refusal can come with
        // any action; `apply` drops the ones that turn out to be of no use.
        p.counted = (p.rename && tracks_renames) || p.write || p.remove || p.create || s.access_denied_storm.enabled;
        // A refused access changed nothing: it counts for the denial storm only.
        if (p.counted) p.failure = denied(e);
        // Without the denial storm a refused access has no rule to count for, though the canary
        // patterns are still tried on it.
        if (p.failure && !s.access_denied_storm.enabled) p.counted = false;
        // Events that join names need their actor even when they do not count themselves.
        if (p.counted || joins_names(e)) p.name = event_actor(e);
        if (p.name) p.name_hash = std::hash<std::string>{}(*p.name);
        if (!tracks_renames) p.rename = false;
        return p;
    }

    // An event that names a user or a uid with a SID (link_names).
    static bool joins_names(const AuditEventRecord& e) {
        // The same conditions as in link_names; they have to change together, or `pre` would leave
        // out a name that `plan` needs.
        if (text_field(e, event_field_index("user_sid")).empty()) return false;
        return !text_field(e, event_field_index("username")).empty() || record_field(e, event_field_index("unix_uid")).is_int();
    }

    // On the calling thread, in event order: what only the order of the whole batch decides (the
    // joining of names, the actor, the sweeps), then the event to the shard of its actor.
    struct Route {
        // Remembers the last source so that a run of events from one source needs no repeated
        // lookup. The view points into an event of the batch and the pointers into maps whose
        // elements do not move.
        std::string_view source_name;
        SourceNames* names = nullptr;
        std::vector<SourceActors*> actors;  // per shard, created on first use
    };

    // Runs once per event in batch order. It either routes the event to its actor's shard, passes
    // it on for the canaries alone, or drops it.
    void plan(const AuditEventRecord& e, std::size_t index, Pre& p, Route& route) {
        if (!p.use) return;
        Job job;
        job.event = &e;
        job.index = index;
        job.t = p.t;
        auto canary_only = [&] {
            if (canaries.empty()) return;
            // These jobs have no actor and touch no windows, so they can go to any shard; the
            // index spreads them evenly, event 5 of a batch with 4 shards going to shard 1.
            shards[index % shards.size()].jobs.push_back(std::move(job));
        };
        if (!counting) return canary_only();
        const Value& source_value = record_field(e, event_field_index("source_system"));
        const std::string_view source_name = source_value.is_text() ? std::string_view(source_value.as_text()) : std::string_view();
        // Pointers to the per-shard actors belong to one source and are reset when the source
        // changes.
        if (!route.names || source_name != route.source_name) {
            route.source_name = source_name;
            route.names = &names[std::string(source_name)];
            route.actors.assign(shards.size(), nullptr);
        }
        SourceNames& source = *route.names;
        // Linking precedes resolving, and also precedes the exclusions, so every event that shows
        // names together teaches them.
        if (p.name && joins_names(e)) link_names(source, e, *p.name);
        if (!p.counted) return canary_only();
        if (!p.name || excluded.count(*p.name) != 0) return canary_only();
        job.rename = p.rename;
        job.write = p.write;
        job.remove = p.remove;
        job.create = p.create;
        job.failure = p.failure;
        job.tracks_renames = p.rename;
        const std::string& actor = source.resolve(*p.name);
        // Checked a second time after resolving: an exclusion applies to the name in the event as
        // well as to the actor it stands for.
        if (excluded.count(actor) != 0) return canary_only();
        // The same address means that no alias applied, so the hash from `pre` still fits;
        // otherwise the resolved actor is hashed.
        const std::size_t hash = &actor == &*p.name ? p.name_hash : std::hash<std::string>{}(actor);
        // May move the name out from under `actor`, so `actor` must not be read after this line.
        // That is why the hash is taken first.
        job.actor = &actor == &*p.name ? std::move(*p.name) : actor;
        source.newest = std::max(source.newest, job.t);
        newest_any = std::max(newest_any, job.t);
        ++since_sweep;
        const std::size_t k = shards.size() == 1 ? 0 : hash % shards.size();
        Shard& shard = shards[k];
        // Created on first use, so a shard holds entries for just those sources whose actors it
        // has.
        if (!route.actors[k]) route.actors[k] = &shard.sources[std::string(source_name)];
        job.source = route.actors[k];
        shard.jobs.push_back(std::move(job));
        // The sweep is queued in every shard at the same point of the batch, between the jobs
        // before and after it, with the newest times known at that point.
        if (since_sweep >= kSweepEvery) {
            since_sweep = 0;
            auto times = std::make_shared<const SweepTimes>(sweep_times());
            for (Shard& each : shards) {
                Job sweep;
                sweep.sweep = times;
                each.jobs.push_back(std::move(sweep));
            }
        }
    }

    // On the shard's thread: the rules over one event of its actors.
    void apply(Shard& shard, const Job& job, std::vector<ThreatRecord>& out) {
        const AuditEventRecord& e = *job.event;
        const std::int64_t t = job.t;
        const std::string_view path = text_field(e, event_field_index("file_path"));
        // Comes before the test for an actor, so touched canaries are reported for excluded and
        // unnamed actors too.
        if (!canaries.empty()) canary(e, t, path, out);
        if (job.actor.empty()) return;

        const auto& s = settings;
        const Value& source_value = record_field(e, event_field_index("source_system"));
        // Creates the actor's state on first use; a later sweep removes it again if nothing was
        // kept.
        ActorState& a = job.source->actors[job.actor];
        const std::string& who = job.actor;
        const bool rename = job.rename, write = job.write, remove = job.remove, create = job.create;
        const bool tracks_renames = job.tracks_renames;
        const std::string_view action = action_of(e);

        // A refused access goes to the denial storm and no further, since it neither changed nor
        // created anything.
        if (job.failure) return access_denied_storm(a, who, source_value, t, path, out);
        if (!(rename && tracks_renames) && !write && !remove && !create) return;
        // Expired creations must go before they are consulted below, or a late overwrite would
        // pass for the filling of a new file.
        if (created_window > 0) a.created.evict(t, created_window);
        // Remembered and nothing more: creating a file is not a change in any of the rules.
        if (create) {
            a.created.add(t, path);
            return;
        }
        // A write to a file the actor just created copies data in; any other write overwrites.
        const bool overwrite = write && !a.created.has(path);
        // A file_access that merely looks like a delete is left to mass_delete; here a deletion
        // counts by its own action.
        if (s.mass_change.enabled && (overwrite || rename || (remove && action == "file_delete")))
            mass_change(a, who, source_value, t, path, out);
        if (rename && s.extension_storm.enabled) extension_storm(a, who, source_value, t, e, path, out);
        if (rename && s.rename_storm.enabled) rename_storm(a, who, source_value, t, e, path, out);
        if (remove && s.mass_delete.enabled) mass_delete(a, who, source_value, t, e, path, out);
        // The baseline counts overwrites, renames and every kind of delete. It is absent during
        // warm_up, when stored events must not reach it.
        if (shard.baseline && (overwrite || rename || remove))
            if (auto f = shard.baseline->count(who, source_value, t, path)) out.push_back(std::move(*f));
        if (s.ransom_note.enabled) {
            // The note is recorded before the damage of the same write. `damage` then meets it in
            // the waiting list and, seeing its own path, leaves it uncounted.
            if (write) ransom_note(a, who, source_value, t, path, out);
            if (overwrite || rename || remove) {
                damage(a, who, source_value, t, path, out);
                if (rename) {
                    const std::string_view old_name = text_field(e, event_field_index("old_path"));
                    const std::string_view old_path = extract_file_path(old_name).value_or(old_name);
                    // Moving a file harms the folder it left as well; within one folder the first
                    // call has covered both.
                    if (split_path(old_path).second != split_path(path).second) damage(a, who, source_value, t, old_path, out);
                }
            }
        }
    }

    // One shard's part of a batch: its prefetch, its jobs in order, its sweeps and its baseline's
    // close at `close_at` (kNever: none).
    void run_shard(Shard& shard, std::int64_t prefetch_at, std::int64_t close_at, const SweepTimes& last_sweep) {
        // Hands the baseline all actors of the batch at once, ahead of the jobs that count them.
        if (shard.baseline && prefetch_at != kNever) {
            for (const Job& job : shard.jobs)
                if (!job.actor.empty() && shard.prefetch_seen.insert(job.actor).second) shard.prefetch.push_back(job.actor);
            shard.baseline->prefetch(shard.prefetch, prefetch_at);
        }
        for (const Job& job : shard.jobs) {
            if (job.sweep) {
                sweep(shard, *job.sweep);
                continue;
            }
            const std::size_t before = shard.found.size();
            apply(shard, job, shard.found);
            // New findings get the index of the job that raised them; a job without findings adds
            // nothing.
            shard.found_at.resize(shard.found.size(), job.index);
            // Each finding is linked to the event that raised it (the store looks its id up).
            const Value& key = record_field(*job.event, event_field_index("unique_id"));
            if (key.is_text())
                for (std::size_t i = before; i < shard.found.size(); ++i) shard.found[i].set("event_unique_id", key);
        }
        // The closing sweep comes after all jobs, so that it uses the final times of the batch
        // without removing hits a job still needs.
        sweep(shard, last_sweep);
        // Closing buckets waits for the last job, whose events may still belong to them.
        if (shard.baseline && close_at != kNever) shard.baseline->close(close_at);
    }

    // Judges a batch: planned here, the shards run at once (on threads of their own when the
    // batch is large enough to pay for them), their findings put back in event order.
    std::vector<ThreatRecord> evaluate(const std::vector<AuditEventRecord>& events, bool learn) {
        std::vector<ThreatRecord> findings;
        // Cleared at the start as well as at the end: a batch that ended in an exception would
        // leave jobs pointing at events that may be gone.
        for (Shard& shard : shards) {
            shard.jobs.clear();
            shard.prefetch.clear();
            shard.prefetch_seen.clear();
            shard.found.clear();
            shard.found_at.clear();
        }
        std::vector<Pre> pres(events.size());
        auto pre_range = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) pres[i] = pre(events[i]);
        };
        if (shards.size() > 1 && events.size() >= kParallelFrom) {
            // Rounded up so that no event is left over: 2050 events and 4 shards give steps of
            // 513, the last range holding 511.
            const std::size_t step = (events.size() + shards.size() - 1) / shards.size();
            std::vector<std::future<void>> running;
            // Starts at the second range; the calling thread takes the first. The ranges do not
            // overlap, so writing into `pres` needs no lock.
            for (std::size_t from = step; from < events.size(); from += step) {
                const std::size_t to = std::min(events.size(), from + step);
                try {
                    running.push_back(std::async(std::launch::async, pre_range, from, to));
                } catch (const std::system_error&) {
                    // When no thread can be started the range is done here, and the batch is still
                    // complete.
                    pre_range(from, to);
                }
            }
            pre_range(0, std::min(step, events.size()));
            // Waits for each range and passes on an exception thrown in it.
            for (std::future<void>& r : running) r.get();
        } else {
            pre_range(0, events.size());
        }
        std::int64_t newest = kNever;
        Route route;
        for (std::size_t i = 0; i < events.size(); ++i) {
            plan(events[i], i, pres[i], route);
            const Value& when = record_field(events[i], event_field_index("time_created"));
            // Covers every event with a time, also those no rule counts, whereas newest_any holds
            // counted events alone.
            if (when.is_instant()) newest = std::max(newest, when.as_instant().micros);
        }
        since_sweep = 0;
        // Taken after planning, so it contains the newest time of every source in the batch.
        const SweepTimes last_sweep = sweep_times();
        const std::int64_t prefetch_at = learn ? newest : kNever;
        const std::int64_t close_at = learn ? newest_any : kNever;
        std::size_t jobs = 0;
        for (const Shard& shard : shards) jobs += shard.jobs.size();
        // Decided by the number of jobs rather than events, as most of a large batch may have been
        // dropped in planning.
        if (shards.size() > 1 && jobs >= kParallelFrom) {
            std::vector<std::future<void>> running;
            // The calling thread works on shard 0 itself instead of only waiting.
            std::vector<std::size_t> here = {0};  // shards run on this thread
            for (std::size_t k = 1; k < shards.size(); ++k) {
                try {
                    running.push_back(std::async(std::launch::async, [&, k] { run_shard(shards[k], prefetch_at, close_at, last_sweep); }));
                } catch (const std::system_error&) {
                    here.push_back(k);  // no thread to be had: judged here all the same
                }
            }
            for (std::size_t k : here) run_shard(shards[k], prefetch_at, close_at, last_sweep);
            for (std::future<void>& r : running) r.get();
        } else {
            for (Shard& shard : shards) run_shard(shard, prefetch_at, close_at, last_sweep);
        }
        // Each event's findings come from one shard: a merge by event index restores the order.
        std::vector<std::size_t> next(shards.size(), 0);
        // The total is known before merging, so the result is allocated once.
        std::size_t total = 0;
        for (const Shard& shard : shards) total += shard.found.size();
        findings.reserve(total);
        for (;;) {
            std::size_t best = shards.size();
            // Takes the shard whose next finding has the lowest event index: with indexes 2 and 9
            // in one shard and 4 in another, the order becomes 2, 4, 9. Several findings of one
            // event stay in the order their rules ran.
            for (std::size_t k = 0; k < shards.size(); ++k)
                if (next[k] < shards[k].found.size() &&
                    (best == shards.size() || shards[k].found_at[next[k]] < shards[best].found_at[next[best]]))
                    best = k;
            if (best == shards.size()) break;
            findings.push_back(std::move(shards[best].found[next[best]++]));
        }
        // The jobs point into the caller's events, which need not outlive this call.
        for (Shard& shard : shards) {
            shard.jobs.clear();
            shard.found.clear();
            shard.found_at.clear();
        }
        return findings;
    }

    // Drops what has left every window, and actors with nothing left: one shard's, each source
    // by its newest event time at that point of the batch.
    void sweep(Shard& shard, const SweepTimes& times) {
        // Removes actors but not the source's entry itself, even when it is empty: jobs still
        // waiting in this batch hold pointers to it.
        for (auto& [name, source] : shard.sources) {
            // For a source without a known time nothing is older than this, so nothing is evicted.
            std::int64_t now = kNever;
            for (const auto& [n, newest] : times)
                if (n == name) now = newest;
            for (auto it = source.actors.begin(); it != source.actors.end();) {
                ActorState& a = it->second;
                a.changes.evict(now, change_window);
                for (auto r = a.renames.begin(); r != a.renames.end();) {
                    evict(r->second, now, storm_window);
                    // An extension is dropped with its last rename; otherwise random extensions
                    // would pile up as empty queues.
                    r = r->second.empty() ? a.renames.erase(r) : std::next(r);
                }
                a.rename_storm.evict(now, rename_window);
                a.deletes.evict(now, delete_window);
                a.denied.evict(now, denied_window);
                a.created.evict(now, created_window);
                a.evict_notes(now, note_window);
                // Empty windows are not enough: a disarmed episode has to run out too. Forgetting
                // it early would give the actor a fresh, armed one and a second finding for the
                // same burst.
                const bool idle = a.changes.empty() && a.renames.empty() && a.rename_storm.empty() &&
                                  a.deletes.empty() && a.denied.empty() && a.created.order.empty() &&
                                  a.notes.empty() && a.damage.empty() &&
                                  a.changes.episode.idle(now, change_window) && a.storm_episode.idle(now, storm_window) &&
                                  a.rename_storm.episode.idle(now, rename_window) &&
                                  a.deletes.episode.idle(now, delete_window) &&
                                  a.denied.episode.idle(now, denied_window) && a.note_episode.idle(now, note_window);
                it = idle ? source.actors.erase(it) : std::next(it);
            }
        }
    }
};

// The store is borrowed and has to outlive the rules; a null one switches the baseline off.
BehaviourRules::BehaviourRules(BehaviourSettings settings, BaselineStore* baseline_store)
    : state_(std::make_unique<State>(std::move(settings), baseline_store)) {}
// Defaulted here, where State is complete, as a unique_ptr needs the full type to destroy it.
BehaviourRules::~BehaviourRules() = default;
BehaviourRules::BehaviourRules(BehaviourRules&&) noexcept = default;
BehaviourRules& BehaviourRules::operator=(BehaviourRules&&) noexcept = default;

const BehaviourSettings& BehaviourRules::settings() const { return state_->settings; }
std::size_t BehaviourRules::threads() const { return state_->shards.size(); }

struct BehaviourRules::Checkpoint::Windows {
    // Copied together with the shards, since the actors' keys in the windows depend on which names
    // were joined.
    std::unordered_map<std::string, SourceNames> names;
    std::vector<std::unordered_map<std::string, SourceActors>> shards;  // per shard
    // Filled for all shards or for none, so position k belongs to shard k.
    std::vector<BaselineRule::Windows> baselines;                        // per shard, when on
    // When set, `restore` touches this one source and leaves the others as they are.
    std::optional<std::string> only;  // the one source of a source's checkpoint
    std::vector<BaselineRule::Share> baseline_shares;  // that source's part of each shard's buckets
};

bool BehaviourRules::has_baseline() const { return state_->has_baseline; }

void BehaviourRules::set_baseline_learning(bool on) {
    for (Shard& shard : state_->shards)
        if (shard.baseline) shard.baseline->set_learning(on);
}

std::vector<std::string> BehaviourRules::take_baseline_errors() {
    std::vector<std::string> errors;
    for (Shard& shard : state_->shards)
        if (shard.baseline)
            for (std::string& e : shard.baseline->take_errors()) errors.push_back(std::move(e));
    return errors;
}

BaselineRule* BehaviourRules::TEST_baseline(const std::string& actor) {
    // Finds the shard by hash, so the name must be the resolved actor and not an alias; the result
    // is null when the baseline is off.
    Shard& shard = state_->shards[state_->shard_of(actor)];
    return shard.baseline.get();
}

BehaviourRules::Checkpoint::Checkpoint() = default;
BehaviourRules::Checkpoint::~Checkpoint() = default;
BehaviourRules::Checkpoint::Checkpoint(Checkpoint&&) noexcept = default;
BehaviourRules::Checkpoint& BehaviourRules::Checkpoint::operator=(Checkpoint&&) noexcept = default;

BehaviourRules::Checkpoint BehaviourRules::checkpoint() const {
    Checkpoint c;
    // With no rule on there are no windows to save; the empty checkpoint makes `restore` return at
    // once.
    if (!enabled()) return c;
    c.windows_ = std::make_unique<Checkpoint::Windows>();
    c.windows_->names = state_->names;
    for (const Shard& shard : state_->shards) {
        // A deep copy: later batches change the live maps without touching it.
        c.windows_->shards.push_back(shard.sources);
        if (shard.baseline) c.windows_->baselines.push_back(shard.baseline->windows());
    }
    return c;
}

BehaviourRules::Checkpoint BehaviourRules::checkpoint(const std::string& source) const {
    Checkpoint c;
    if (!enabled()) return c;
    c.windows_ = std::make_unique<Checkpoint::Windows>();
    c.windows_->only = source;
    // A source not seen so far is left out, and that absence is itself the state `restore` brings
    // back.
    if (auto it = state_->names.find(source); it != state_->names.end()) c.windows_->names.emplace(source, it->second);
    for (const Shard& shard : state_->shards) {
        // One entry per shard, empty or not, so that the positions still match the shards.
        auto& kept = c.windows_->shards.emplace_back();
        if (auto it = shard.sources.find(source); it != shard.sources.end()) kept.emplace(source, it->second);
        if (shard.baseline) c.windows_->baseline_shares.push_back(shard.baseline->share_of(source));
    }
    return c;
}

// Takes the checkpoint by value and moves its contents into place, so each one serves for a single
// restore.
void BehaviourRules::restore(Checkpoint checkpoint) {
    if (!checkpoint.windows_) return;
    Checkpoint::Windows& w = *checkpoint.windows_;
    std::vector<Shard>& shards = state_->shards;
    if (const std::optional<std::string>& only = w.only) {
        auto put_back = [&](auto& into, auto& from) {
            auto kept = from.find(*only);
            // The source was unknown when the checkpoint was taken, so whatever it gathered since
            // is removed.
            if (kept == from.end()) into.erase(*only);
            else into.insert_or_assign(*only, std::move(kept->second));
        };
        put_back(state_->names, w.names);
        // Bounded by both sizes, so a checkpoint with a different number of shards does not lead
        // past either end.
        for (std::size_t k = 0; k < shards.size() && k < w.shards.size(); ++k) {
            put_back(shards[k].sources, w.shards[k]);
            if (shards[k].baseline && k < w.baseline_shares.size()) shards[k].baseline->take_back(*only, w.baseline_shares[k]);
        }
        return;
    }
    // The full form replaces the names and windows of every source, including sources that
    // appeared later.
    state_->names = std::move(w.names);
    for (std::size_t k = 0; k < shards.size() && k < w.shards.size(); ++k) {
        shards[k].sources = std::move(w.shards[k]);
        if (shards[k].baseline && k < w.baselines.size()) shards[k].baseline->restore(std::move(w.baselines[k]));
    }
}

std::vector<ThreatRecord> BehaviourRules::evaluate(const std::vector<AuditEventRecord>& events) {
    if (!enabled()) return {};
    // Learning is on: the baseline prefetches its profiles and closes buckets at the end of the
    // batch.
    return state_->evaluate(events, true);
}

std::vector<ThreatRecord> BehaviourRules::warm_up(const std::vector<AuditEventRecord>& stored_events) {
    if (!enabled()) return {};
    std::vector<std::unique_ptr<BaselineRule>> baselines;
    // The baselines are set aside so that replayed events fill the windows without being counted
    // or learned again; the shards skip the baseline while its pointer is null. Position k returns
    // to shard k afterwards.
    for (Shard& shard : state_->shards) baselines.push_back(std::move(shard.baseline));
    std::vector<ThreatRecord> findings = state_->evaluate(stored_events, false);
    for (std::size_t k = 0; k < baselines.size(); ++k) state_->shards[k].baseline = std::move(baselines[k]);
    return findings;
}

double BehaviourRules::longest_window_seconds() const {
    const BehaviourSettings& s = settings();
    // Stays 0 when none of the window rules is on; the canaries and the baseline add nothing here.
    double longest = 0;
    if (s.mass_change.enabled) longest = std::max(longest, s.mass_change.window_seconds);
    if (s.extension_storm.enabled) longest = std::max(longest, s.extension_storm.window_seconds);
    if (s.rename_storm.enabled) longest = std::max(longest, s.rename_storm.window_seconds);
    if (s.ransom_note.enabled) longest = std::max(longest, s.ransom_note.window_seconds);
    if (s.mass_delete.enabled) longest = std::max(longest, s.mass_delete.window_seconds);
    if (s.access_denied_storm.enabled) longest = std::max(longest, s.access_denied_storm.window_seconds);
    return longest;
}

std::size_t BehaviourRules::held_events() const {
    std::size_t n = 0;
    for (const Shard& shard : state_->shards)
        for (const auto& [name, source] : shard.sources)
            for (const auto& [actor, a] : source.actors) {
                // Entries rather than distinct events: one rename may sit in several windows and
                // is then counted in each.
                n += a.changes.hits.size() + a.notes.size() + a.rename_storm.hits.size() + a.deletes.hits.size() +
                     a.denied.hits.size() + a.created.order.size();
                for (const auto& [ext, q] : a.renames) n += q.size();
            }
    return n;
}

std::size_t BehaviourRules::held_actors() const {
    std::size_t n = 0;
    for (const Shard& shard : state_->shards) {
        // An actor seen in two sources counts twice, and the baseline's own actors are added on
        // top.
        for (const auto& [name, source] : shard.sources) n += source.actors.size();
        if (shard.baseline) n += shard.baseline->held_actors();
    }
    return n;
}

// ---- Alerts --------------------------------------------------------------------------------

bool is_behaviour_finding(const ThreatRecord& finding) {
    const Value& v = finding.get("attack_vector");
    // Has to match the text make_finding sets, or these findings would no longer be told apart.
    return v.is_text() && v.as_text() == "behaviour";
}

}  // namespace qv::audit
