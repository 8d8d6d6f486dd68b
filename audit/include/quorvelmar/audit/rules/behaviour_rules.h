#pragma once
// Behavioural ransomware rules: they judge what one actor does over a stretch of time rather than
// one event's name. Each rule is on only when configured:
//   mass_change      >= count changes (overwrites, renames, deletes) by one actor within the window;
//                    a write to a file the actor created within the window is no change, so copying
//                    new files in is not counted
//   extension_storm  >= count renames by one actor to one new extension within the window
//   rename_storm     >= count renames by one actor that append an extension (whatever it is) or
//                    replace one (not by one of ignore_extensions) within the window
//   ransom_note      one file name written by one actor in >= directories folders within the
//                    window, counting a folder only where the actor also renamed, deleted or
//                    overwrote another file within the window, or where the name looks like a note
//                    (looks_like_ransom_note) and the folder is not one the actor created
//   mass_delete      >= count deletes (is_delete_event) of distinct files by one actor within the window
//   access_denied_storm  >= count events with action_result "Audit Failure" by one actor within
//                    the window, across >= directories folders
//   canary_files     any event on a path matching one of the wildcards (a rename: its new or old
//                    path), at once, whatever the actor
//   baseline         the changes mass_change counts, per actor and bucket, against what that actor
//                    usually does (baseline.h); on only with a store given
//
// One person may appear under several names: an event that shows a user name with a SID, or a SID
// with a UNIX uid, makes those names one actor for the events after it (per audit source; a name
// seen with two different actors is ambiguous and stays itself).
//
// Windows run on the events' own time_created, inclusive at both ends (events at t - window and t
// share a window), and slide across calls: the state lives in memory from cycle to cycle, per
// audit source and actor, and holds only the events still inside a window. A counting rule fires
// once per actor and episode; it fires again only after that actor's count has stayed below the
// threshold for one whole window.
//
// Used by one thread (the collector's). A batch is judged on up to `threads` threads of its own,
// each holding the actors whose name hashes to it: the joining of names and each event's actor
// are decided first, in the batch's order, so every actor still sees its events in order and the
// findings are those one thread gives, in the same order. Throws nothing once constructed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/rules/baseline.h"
#include "quorvelmar/json.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/value.h"

namespace qv::audit {

// The actor of an event: "domain\username" when a username is set (the username alone without a
// domain), else user_sid, else "uid:{unix_uid}", else "ip:{user_ip}"; nullopt when none is set.
// Placeholder values (event_intent.h: "-", "~", "console" ...) count as not set.
std::optional<std::string> event_actor(const AuditEventRecord& record);

// A write: action_type "file_access" with write intent (is_write of event_intent.h: its AccessList
// codes, else desired_access, else the mask). A change: a write, a "file_rename" or a
// "file_delete". Events on objects other than files and directories feed none of the rules.
bool is_write_event(const AuditEventRecord& record);
bool is_change_event(const AuditEventRecord& record);
// A delete: a "file_delete" (4660, ONTAP's delete, an FPolicy delete), or a "file_access" (4663)
// with DELETE intent.
bool is_delete_event(const AuditEventRecord& record);
// A create: a "file_create"/"directory_create", or a "file_open" (4656) asking to write or append
// without asking to read data, the way a new file or folder is opened.
bool is_create_event(const AuditEventRecord& record);
// A file name of the shape ransom notes take: a word such as readme, decrypt, restore, recover, how,
// help or instructions, and a text, html or hta extension ("README_RESTORE.txt", "HOW_TO.hta").
bool looks_like_ransom_note(std::string_view file_name);

// The settings of `threat_detection.behaviour`. A rule is on when its key is present; an empty map
// takes the defaults below and "enabled": false turns it off.
struct BehaviourSettings {
    struct MassChange {
        bool enabled = false;
        std::int64_t count = 300;    // Default: 300
        double window_seconds = 60;  // Default: 60
    };
    struct ExtensionStorm {
        bool enabled = false;
        std::int64_t count = 25;      // Default: 25
        double window_seconds = 120;  // Default: 120
        // Lower-case, without the dot. Default: tmp, bak, old, swp, part, crdownload, download,
        // docx, xlsx, pptx, pdf, txt, jpg, png, zip.
        std::vector<std::string> ignore_extensions;
    };
    struct RenameStorm {
        bool enabled = false;
        std::int64_t count = 50;     // Default: 50
        double window_seconds = 60;  // Default: 60
        // Lower-case, without the dot; only for renames that replace an extension, never for
        // appended ones. Default: the defaults of extension_storm.
        std::vector<std::string> ignore_extensions;
    };
    struct MassDelete {
        bool enabled = false;
        std::int64_t count = 200;    // Default: 200
        double window_seconds = 60;  // Default: 60
    };
    struct AccessDeniedStorm {
        bool enabled = false;
        std::int64_t count = 100;       // Default: 100
        double window_seconds = 60;     // Default: 60
        std::int64_t directories = 10;  // Default: 10
    };
    struct RansomNote {
        bool enabled = false;
        std::int64_t directories = 10;  // Default: 10
        double window_seconds = 300;    // Default: 300
        // Compared case-insensitively. Default: desktop.ini, thumbs.db, .ds_store.
        std::vector<std::string> ignore_names;
    };
    struct CanaryFiles {
        bool enabled = false;
        // Shell wildcards (wildcard.h) over file_path. Default: none.
        std::vector<std::string> patterns;
    };

    MassChange mass_change;
    ExtensionStorm extension_storm;
    RenameStorm rename_storm;
    RansomNote ransom_note;
    MassDelete mass_delete;
    AccessDeniedStorm access_denied_storm;
    CanaryFiles canary_files;
    BaselineSettings baseline;
    // Actors (exact texts, any of their names) the counting rules leave alone. Default: none.
    std::vector<std::string> exclude_actors;
    // `threads`: how many threads judge a batch, its actors shared out among them; 1 to 64.
    // Default: the hardware threads, at most 4
    std::size_t threads = default_threads();

    static std::size_t default_threads();

    bool any_enabled() const {
        return mass_change.enabled || extension_storm.enabled || rename_storm.enabled || ransom_note.enabled ||
               mass_delete.enabled || access_denied_storm.enabled || canary_files.enabled || baseline.enabled;
    }
    // The rules that are on, for the start-up summary: "mass_change, canary_files (2 patterns)", or "none".
    std::string summary() const;

    // `threat_detection`: its `behaviour` member, absent or null meaning all off; every rule is off
    // when enable_ransomware_detection is off. `canary_files` may be the list of wildcards itself or
    // a map with `patterns`. Throws SettingsError naming the key of a value of the wrong type.
    static BehaviourSettings read(SettingsNode threat_detection);
    // The same over a bare `threat_detection.behaviour` value (nullptr: absent) or over a whole
    // configuration document (a threat_detection that is no map: all off).
    static BehaviourSettings parse(const Json* section);
    static BehaviourSettings from_config(const Json& config);
};

class BehaviourRules {
public:
    // `baseline_store`: where the baseline rule learns (it stays off without one); must outlive the
    // rules. With several threads its calls are made one at a time.
    explicit BehaviourRules(BehaviourSettings settings, BaselineStore* baseline_store = nullptr);
    ~BehaviourRules();
    BehaviourRules(BehaviourRules&&) noexcept;
    BehaviourRules& operator=(BehaviourRules&&) noexcept;

    const BehaviourSettings& settings() const;
    bool enabled() const { return settings().any_enabled(); }
    std::size_t threads() const;

    // Judges one source's new events in order and returns the findings they raise, in order
    // (threat_detections rows: the fields of kThreatFields).
    std::vector<ThreatRecord> evaluate(const std::vector<AuditEventRecord>& events);

    // Warm-up at start: fills the windows from stored events (one source's, in time order) as if
    // they had just been read, so that an attack straddling a restart is judged as one episode.
    // Returns the findings they raise, for the caller to hold against those already stored. The
    // baseline neither learns from them nor judges them.
    std::vector<ThreatRecord> warm_up(const std::vector<AuditEventRecord>& stored_events);
    // The longest window of the counting rules that are on, in seconds; 0 when none is on.
    double longest_window_seconds() const;

    // What the windows hold, to go back to: the collector restores it when a batch could not be
    // stored, so that the batch read again next cycle counts once and its findings are raised again.
    class Checkpoint {
    public:
        Checkpoint();
        ~Checkpoint();
        Checkpoint(Checkpoint&&) noexcept;
        Checkpoint& operator=(Checkpoint&&) noexcept;

    private:
        friend class BehaviourRules;
        struct Windows;
        std::unique_ptr<Windows> windows_;
    };
    // A copy of the windows (nothing when every rule is off); costs what they hold.
    Checkpoint checkpoint() const;
    // The windows of one audit source only (its events' source_system), for batches of several
    // sources in flight at once: restoring it leaves the other sources' windows as they are, and
    // takes back from the baseline's buckets (which span sources) what that source counted since.
    Checkpoint checkpoint(const std::string& source) const;
    void restore(Checkpoint checkpoint);

    // The baseline rule: whether it is on, its learning switch (BaselineRule::set_learning), and
    // its store's failures since the last call, oldest first per thread.
    bool has_baseline() const;
    void set_baseline_learning(bool on);
    std::vector<std::string> take_baseline_errors();

    // What the windows hold now: events (one per rule that keeps it) and actors with state.
    std::size_t held_events() const;
    std::size_t held_actors() const;

    // For tests
    // The baseline rule that holds `actor` (null when it is off).
    BaselineRule* TEST_baseline(const std::string& actor);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True for a finding of these rules (attack_vector "behaviour").
bool is_behaviour_finding(const ThreatRecord& finding);

}  // namespace qv::audit
