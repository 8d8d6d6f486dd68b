/*
 * Drives the behaviour rules with hand-made audit traces and checks which findings come out, in
 * what order and with what contents. A trace is a list of short event descriptions that make()
 * turns into full reader records; BehaviourRules then judges them in one or more evaluate() calls.
 * The rules keep windows per actor and source between calls, so many traces run whole and again
 * cut in two, and checkpoint and restore are tried on batches that are read twice. Times are
 * seconds after one fixed instant, which lets window edges be tested to the microsecond. Further
 * tests cover the settings parser, the path from a finding to a sent alert, the NFS user in XML
 * and EVTX files, and equal results on one and several threads.
 */
#include "quorvelmar/audit/rules/behaviour_rules.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/rules/findings.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "support/evtx_writer.h"
#include "support/fake_http_server.h"

namespace qv {
// GoogleTest finds PrintTo by the namespace of the argument's type, so both overloads have to
// stand in qv next to Value and Map. A failed comparison then prints JSON text.
void PrintTo(const Value& v, std::ostream* os) { *os << to_json_text(to_json(v)); }
void PrintTo(const Map& m, std::ostream* os) { *os << to_json_text(to_json(Value(m))); }
}  // namespace qv

namespace qv::audit {
namespace {

// Instants count microseconds, hence the factor. The times expected in finding rows follow from
// it: an event at 0.2 s must read 08:00:00.200000 and one at 18 s must read 08:00:18.
constexpr std::int64_t kBase = 1709280000LL * 1000000;  // 2024-03-01T08:00:00Z

// A record with every reader field, null unless set.
AuditEventRecord blank_record() {
    AuditEventRecord r;
    // Fields go in by the order of kEventFields, and make() later fills in a few with set(). The
    // rest stay null, so a rule under test has to cope with null in whatever it reads.
    for (std::string_view f : kEventFields) r.push_back(MapKey(f), Value());
    return r;
}

// A Kind stands for a combination of action type, access mask and access text that make() writes
// into the record. Several kinds share an action type, for example write, read and delete_access
// are file_access and differ only by mask and text.
enum class Kind { write, read, rename, remove, open_for_write, create, create_dir, delete_access, delete_intent };

// An aggregate that the traces fill by position, as in {5.0, Kind::write, "/p", "alice", "",
// "filer-b"}. Reordering the members, or putting a new one anywhere but at the end, would silently
// shift the values in those lists.
struct Ev {
    double at;  // seconds after kBase
    Kind kind = Kind::write;
    std::string path = "/share/dept/file.docx";
    std::string user = "alice";
    std::string new_extension = "zzqx";  // renames: path -> path + "." + new_extension
    std::string source = "filer-a";
    std::string sid = {};              // user_sid when set
    std::optional<int> uid = {};       // unix_uid when set
    std::string result = {};           // action_result when set ("Audit Failure")
    std::string old_path = {};         // renames: the old path when not `path`
};

AuditEventRecord make(const Ev& e) {
    AuditEventRecord r = blank_record();
    // Rounds to the nearest microsecond, away from zero on both sides. The cast alone truncates,
    // so a time such as 10.000001 s could land one microsecond early through floating-point error,
    // and the tests one microsecond beyond a window would then test the edge itself.
    r.set("time_created", Instant{kBase + static_cast<std::int64_t>(e.at * 1e6 + (e.at >= 0 ? 0.5 : -0.5))});
    r.set("source_system", e.source);
    // An empty user leaves the name and the domain null together. The actor then has to come from
    // the SID, the uid or the IP address, which is how the traces build NFS users and events
    // without an actor.
    if (!e.user.empty()) {
        r.set("username", e.user);
        r.set("domain_name", "CORP");
    }
    if (!e.sid.empty()) r.set("user_sid", e.sid);
    if (e.uid) r.set("unix_uid", *e.uid);
    if (!e.result.empty()) r.set("action_result", e.result);
    switch (e.kind) {
        case Kind::write:
            r.set("action_type", "file_access");
            // A mask of digits alone is read as decimal. 102 is 0x66 and holds the write bit 0x2
            // and the append bit 0x4; the 81 used for reads is 0x51 and holds neither.
            r.set("access_mask", "102");
            r.set("file_path", e.path);
            break;
        case Kind::read:
            r.set("action_type", "file_access");
            r.set("access_mask", "81");
            r.set("desired_access", "Read Data; List Directory; Read Attributes; ");
            r.set("file_path", e.path);
            break;
        case Kind::open_for_write:  // asked for, not used: an open is no write
            // Only file_access counts as a write. The same write bit under file_open states what
            // was asked for, so this kind must not add to any change count.
            r.set("action_type", "file_open");
            r.set("access_mask", "2");
            r.set("file_path", e.path);
            break;
        case Kind::rename: {
            // Two ways to describe a rename. Without old_path the new name is path plus a dot plus
            // new_extension, so file0.docx becomes file0.docx.zzqx; with old_path, path itself is
            // the new name and new_extension is not used.
            const std::string renamed = e.old_path.empty() ? e.path + "." + e.new_extension : e.path;
            r.set("action_type", "file_rename");
            // Both rename paths carry a volume prefix while file_path has none. Findings and
            // canary patterns are expected to use the bare path, so the rules have to strip the
            // prefix before they compare or report.
            r.set("old_path", "(vol1);" + (e.old_path.empty() ? e.path : e.old_path));
            r.set("new_path", "(vol1);" + renamed);
            r.set("file_path", renamed);
            break;
        }
        case Kind::create:
        case Kind::create_dir:
            r.set("action_type", "file_open");
            // The object type is the only difference between a new file and a new folder here.
            // Both ask for write and append without read, which is what marks an open as a
            // creation.
            r.set("object_type", e.kind == Kind::create ? "File" : "Directory");
            r.set("access_mask", "100006");
            r.set("desired_access", "Write Data; Append Data; Synchronize; ");
            r.set("file_path", e.path);
            break;
        case Kind::delete_access:
            r.set("action_type", "file_access");
            r.set("access_mask", "10000");
            r.set("desired_access", "DELETE; ");
            r.set("file_path", e.path);
            break;
        case Kind::delete_intent:
            // An intent to delete has an action type of its own and counts neither as a delete nor
            // as a change, although its mask equals that of delete_access.
            r.set("action_type", "delete_intent");
            r.set("access_mask", "10000");
            r.set("file_path", e.path);
            break;
        case Kind::remove:
            r.set("action_type", "file_delete");
            r.set("file_path", e.path);
            break;
    }
    return r;
}

std::vector<AuditEventRecord> make_all(const std::vector<Ev>& trace) {
    std::vector<AuditEventRecord> out;
    for (const Ev& e : trace) out.push_back(make(e));
    return out;
}

// `n` events from `start`, `step` seconds apart, each on its own file.
std::vector<Ev> burst(double start, int n, double step, Kind kind = Kind::write, const std::string& user = "alice") {
    std::vector<Ev> out;
    for (int i = 0; i < n; ++i) {
        Ev e{start + i * step, kind};
        e.path = "/share/dept/file" + std::to_string(i) + ".docx";
        e.user = user;
        out.push_back(e);
    }
    return out;
}

// Appends the parts one after another and does not sort. Joining burst(0, 4, 1) with burst(0.5, 4,
// 1) gives the times 0 to 3 followed by 0.5 to 3.5, so such a trace runs backwards once.
std::vector<Ev> join(std::vector<std::vector<Ev>> parts) {
    std::vector<Ev> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the content of threat_detection.behaviour itself, not a whole configuration. parse() wants
// a pointer because null stands for an absent section; the argument outlives the call, so its
// address may be passed.
BehaviourSettings settings_from(const Json& section) { return BehaviourSettings::parse(&section); }

// Keeps the order of the findings, so a comparison with a list checks which rules fired and also
// which fired first.
std::vector<std::string> rules_of(const std::vector<ThreatRecord>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.get("detection_rule").as_text());
    return out;
}

// The number of findings holds for the whole trace, whether it is judged in one call or two. The
// name appears in failure messages, since several cases share one assertion line.
struct TraceCase {
    const char* name;
    std::vector<Ev> trace;
    std::size_t findings;
};

// Runs each case in one batch and split into two batches at every point: the windows carry
// across calls, so the findings must not depend on where a cycle ends.
void check_cases(const Json& section, const std::vector<TraceCase>& cases) {
    for (const TraceCase& c : cases) {
        const auto events = make_all(c.trace);
        // New rules for each case: windows and running episodes left over from an earlier trace
        // would change the count.
        BehaviourRules whole(settings_from(section));
        EXPECT_EQ(whole.evaluate(events).size(), c.findings) << c.name;
        // Short traces are cut at each position, longer ones at about seven. With 5 events the
        // step is 1 and the cuts are 1 to 4; with 50 the step is 7 and the cuts are 1, 8, 15, 22,
        // 29, 36 and 43. The max keeps the step from being 0 for fewer than 7 events, which would
        // loop without end.
        for (std::size_t cut = 1; cut < events.size(); cut += std::max<std::size_t>(1, events.size() / 7)) {
            BehaviourRules split(settings_from(section));
            std::vector<AuditEventRecord> first(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut));
            std::vector<AuditEventRecord> second(events.begin() + static_cast<std::ptrdiff_t>(cut), events.end());
            // The first half has to be judged before the second, so the two calls stand in
            // separate statements. Only their sum is compared, because the cut decides which call
            // raises the finding.
            std::size_t n = split.evaluate(first).size();
            n += split.evaluate(second).size();
            EXPECT_EQ(n, c.findings) << c.name << " split at " << cut;
        }
    }
}

// ---- The actor and the kinds of events -----------------------------------------------------

TEST(BehaviourActor, PrefersDomainUserThenSidThenUidThenIp) {
    struct Case {
        const char* name;
        Value user, domain, sid, uid, ip;
        std::optional<std::string> actor;
    };
    // An empty string is treated like null at each stage, while uid 0 is a real identity and gives
    // uid:0. A domain alone names nobody, so the last row has no actor although its domain is set.
    const Case cases[] = {
        {"domain and user", "alice", "CORP", "S-1-5-21-1", 1000, "10.0.0.1", "CORP\\alice"},
        {"user without domain", "alice", nullptr, "S-1-5-21-1", 1000, "10.0.0.1", "alice"},
        {"user with empty domain", "alice", "", nullptr, nullptr, nullptr, "alice"},
        {"sid", nullptr, "CORP", "S-1-5-21-1", 1000, "10.0.0.1", "S-1-5-21-1"},
        {"empty user falls through", "", "CORP", "S-1-5-21-1", nullptr, nullptr, "S-1-5-21-1"},
        {"unix uid", nullptr, nullptr, nullptr, 1000, "10.0.0.1", "uid:1000"},
        {"uid 0", nullptr, nullptr, "", 0, nullptr, "uid:0"},
        {"ip", nullptr, nullptr, nullptr, nullptr, "10.0.0.1", "ip:10.0.0.1"},
        {"nothing", nullptr, "CORP", "", nullptr, "", std::nullopt},
    };
    for (const Case& c : cases) {
        AuditEventRecord r = blank_record();
        r.set("username", c.user);
        r.set("domain_name", c.domain);
        r.set("user_sid", c.sid);
        r.set("unix_uid", c.uid);
        r.set("user_ip", c.ip);
        EXPECT_EQ(event_actor(r), c.actor) << c.name;
    }
}

TEST(BehaviourActor, WritesAndChanges) {
    struct Case {
        const char* name;
        Value action, mask, desired;
        bool write, change;
    };
    // A mask counts as hexadecimal only with 0x or 0X in front. 137 in decimal is 0x89, with
    // neither 0x2 nor 0x4, so it is a read; taken as hexadecimal 0x137 it would have both bits and
    // pass for a write. The access text can make a write by itself, but no mask or text turns an
    // open into one.
    const Case cases[] = {
        {"WriteData bit", "file_access", "2", nullptr, true, true},
        {"AppendData bit with 0x", "file_access", "0x4", nullptr, true, true},
        {"upper-case 0X and higher bits", "file_access", "0X10006", nullptr, true, true},
        {"reader's write mask", "file_access", "102", nullptr, true, true},
        {"read mask", "file_access", "81", nullptr, false, false},
        {"mask 1 with hex letters", "file_access", "0xA1", nullptr, false, false},
        {"mask 0xd has the 0x4 bit", "file_access", "0xd", nullptr, true, true},
        {"hexadecimal digits need 0x", "file_access", "d", nullptr, false, false},
        {"digits alone are decimal: 137 reads", "file_access", "137", nullptr, false, false},
        {"not hexadecimal", "file_access", "zz2", nullptr, false, false},
        {"desired Write Data", "file_access", "1", "Read Data; Write Data; ", true, true},
        {"desired Append Data", "file_access", nullptr, "Append Data; ", true, true},
        {"desired read only", "file_access", nullptr, "Read Data; ", false, false},
        {"open asks for write: no write", "file_open", "2", "Write Data; ", false, false},
        {"rename", "file_rename", nullptr, nullptr, false, true},
        {"delete", "file_delete", nullptr, nullptr, false, true},
        {"delete intent", "delete_intent", "10000", nullptr, false, false},
    };
    for (const Case& c : cases) {
        AuditEventRecord r = blank_record();
        r.set("action_type", c.action);
        r.set("access_mask", c.mask);
        r.set("desired_access", c.desired);
        // A write is also a change, while a rename or a delete is a change only. mass_change
        // counts changes and ransom_note counts writes, so the two answers are checked separately.
        EXPECT_EQ(is_write_event(r), c.write) << c.name;
        EXPECT_EQ(is_change_event(r), c.change) << c.name;
    }
}

// ---- Settings ------------------------------------------------------------------------------

TEST(BehaviourSettings, AbsentSectionTurnsEveryRuleOff) {
    // A null section and a configuration without the section both have to leave the rules off. The
    // older ransomware switch being on does not turn these rules on either.
    EXPECT_FALSE(BehaviourSettings::parse(nullptr).any_enabled());
    EXPECT_FALSE(BehaviourSettings::from_config(Json::object()).any_enabled());
    EXPECT_FALSE(BehaviourSettings::from_config(parse_json(R"({"threat_detection": {"enable_ransomware_detection": true}})"))
                     .any_enabled());
    // The threat rules' master switch turns these off too.
    const Json master_off = parse_json(
        R"({"threat_detection": {"enable_ransomware_detection": false, "behaviour": {"mass_change": {}, "canary_files": ["*"]}}})");
    EXPECT_FALSE(BehaviourSettings::from_config(master_off).any_enabled());
    EXPECT_TRUE(BehaviourSettings::from_config(parse_json(
                    R"({"threat_detection": {"enable_ransomware_detection": true, "behaviour": {"mass_change": {}}}})"))
                    .mass_change.enabled);
    BehaviourRules rules(BehaviourSettings::parse(nullptr));
    EXPECT_TRUE(rules.evaluate(make_all(burst(0, 1000, 0.01))).empty());
    // Rules that are off must not store events: a thousand writes went in, and none may be held
    // afterwards.
    EXPECT_EQ(rules.held_events(), 0u);
}

TEST(BehaviourSettings, PresentKeyTakesDefaultsAndEnabledFalseTurnsItOff) {
    // Naming a rule turns it on, even with an empty map, and each value that is not given takes
    // its default. Only an explicit enabled: false keeps a named rule off, and its defaults are
    // filled in all the same.
    const BehaviourSettings s = settings_from(parse_json(
        R"({"mass_change": {}, "extension_storm": {"enabled": true}, "ransom_note": {"enabled": false},
            "exclude_actors": ["CORP\\backup"]})"));
    EXPECT_TRUE(s.mass_change.enabled);
    EXPECT_EQ(s.mass_change.count, 300);
    EXPECT_EQ(s.mass_change.window_seconds, 60);
    EXPECT_TRUE(s.extension_storm.enabled);
    EXPECT_EQ(s.extension_storm.count, 25);
    EXPECT_EQ(s.extension_storm.window_seconds, 120);
    EXPECT_EQ(s.extension_storm.ignore_extensions.size(), 15u);
    EXPECT_FALSE(s.ransom_note.enabled);
    EXPECT_EQ(s.ransom_note.directories, 10);
    EXPECT_EQ(s.ransom_note.window_seconds, 300);
    EXPECT_EQ(s.ransom_note.ignore_names, (std::vector<std::string>{"desktop.ini", "thumbs.db", ".ds_store"}));
    EXPECT_FALSE(s.canary_files.enabled);
    EXPECT_EQ(s.exclude_actors, std::vector<std::string>{"CORP\\backup"});
    EXPECT_EQ(s.summary(), "mass_change, extension_storm");
    EXPECT_EQ(BehaviourSettings::parse(nullptr).summary(), "none");

    // A list from the settings replaces the default list instead of adding to it. Extensions are
    // stored in lower case without their leading dot, so .TMP becomes tmp, and names are stored in
    // lower case too.
    const BehaviourSettings lists = settings_from(parse_json(
        R"({"extension_storm": {"ignore_extensions": [".TMP", "Part"]}, "ransom_note": {"ignore_names": ["Read.ME"]},
            "canary_files": ["/finance/.canary/*"]})"));
    EXPECT_EQ(lists.extension_storm.ignore_extensions, (std::vector<std::string>{"tmp", "part"}));
    EXPECT_EQ(lists.ransom_note.ignore_names, std::vector<std::string>{"read.me"});
    EXPECT_TRUE(lists.canary_files.enabled);
    EXPECT_EQ(lists.summary(), "extension_storm, ransom_note, canary_files (1 pattern)");
    EXPECT_EQ(lists.canary_files.patterns, std::vector<std::string>{"/finance/.canary/*"});
    // canary_files accepts a plain list of patterns, which turns it on, or a map with patterns and
    // enabled. Only the map form allows patterns to be kept while the rule is off.
    const BehaviourSettings canary_map =
        settings_from(parse_json(R"({"canary_files": {"enabled": false, "patterns": ["/x"]}})"));
    EXPECT_FALSE(canary_map.canary_files.enabled);
}

TEST(BehaviourSettings, WrongTypesNameTheKey) {
    // Each pair holds a section and a text that the error must contain. Some rows ask for the full
    // message with the range and the rejected value, others only for the path of the key. A quoted
    // number such as "300" is rejected like any other text, and so are 0, -5 and 2.5.
    const std::pair<const char*, const char*> cases[] = {
        {R"([])", "threat_detection.behaviour: not a map"},
        {R"({"mass_change": true})", "threat_detection.behaviour.mass_change: not a map"},
        {R"({"mass_change": {"count": "three hundred"}})",
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000000 (got \"three hundred\")"},
        {R"({"mass_change": {"count": -5}})",
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000000 (got -5)"},
        {R"({"mass_change": {"count": "300"}})", "threat_detection.behaviour.mass_change.count"},
        {R"({"mass_change": {"count": 0}})", "threat_detection.behaviour.mass_change.count"},
        {R"({"mass_change": {"count": 2.5}})", "threat_detection.behaviour.mass_change.count"},
        {R"({"mass_change": {"window_seconds": -1}})", "threat_detection.behaviour.mass_change.window_seconds"},
        {R"({"mass_change": {"enabled": "yes"}})", "threat_detection.behaviour.mass_change.enabled"},
        {R"({"extension_storm": {"ignore_extensions": "tmp"}})",
         "threat_detection.behaviour.extension_storm.ignore_extensions"},
        {R"({"ransom_note": {"directories": null}})", "threat_detection.behaviour.ransom_note.directories"},
        {R"({"ransom_note": {"ignore_names": [1]}})", "threat_detection.behaviour.ransom_note.ignore_names"},
        {R"({"canary_files": "/x"})", "threat_detection.behaviour.canary_files"},
        {R"({"canary_files": {"patterns": [null]}})", "threat_detection.behaviour.canary_files.patterns"},
        {R"({"exclude_actors": "svc"})", "threat_detection.behaviour.exclude_actors"},
    };
    for (const auto& [text, key] : cases) {
        try {
            settings_from(parse_json(text));
            // Reached only when parsing did not throw. Without it a value that is wrongly accepted
            // would pass the test unnoticed.
            ADD_FAILURE() << text << " was accepted";
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << text << ": " << e.what();
        }
    }
    // The collector's whole configuration: the same error.
    EXPECT_THROW(BehaviourSettings::from_config(parse_json(R"({"threat_detection": {"behaviour": 1}})")),
                 SettingsError);
}

// ---- mass_change ---------------------------------------------------------------------------

const Json kMass = parse_json(R"({"mass_change": {"count": 5, "window_seconds": 10}, "exclude_actors": ["CORP\\svc"]})");

// Five changes within 10 s fire, and the window includes both edges: with events at 0, 1, 2, 3 and
// 10.0 s the first is still inside, one microsecond later it is out and four remain. After a
// finding the actor stays disarmed until the count has been below five for a full window. A burst
// at 0 to 4 s drops below at 10 s, so one at 20 s fires and one at 19 s does not.
TEST(MassChange, Thresholds) {
    check_cases(kMass, {
        {"just under", burst(0, 4, 1), 0},
        {"at", burst(0, 5, 1), 1},
        {"spanning exactly the window", join({burst(0, 4, 1), {{10.0}}}), 1},
        {"spanning the window and 1 us", join({burst(0, 4, 1), {{10.000001}}}), 0},
        {"reads do not count", burst(0, 50, 0.1, Kind::read), 0},
        {"opens for write do not count", burst(0, 50, 0.1, Kind::open_for_write), 0},
        {"writes, renames and deletes count together",
         join({burst(0, 2, 1), burst(2, 2, 1, Kind::rename), burst(4, 1, 1, Kind::remove)}), 1},
        {"two actors under each", join({burst(0, 4, 1, Kind::write, "alice"), burst(0.5, 4, 1, Kind::write, "bob")}), 0},
        {"events without actor count for nobody", burst(0, 20, 0.1, Kind::write, ""), 0},
        {"excluded actor", burst(0, 50, 0.1, Kind::write, "svc"), 0},
        {"continued activity is one episode", burst(0, 200, 0.5), 1},
        // Above the threshold until 0 + 10 s; below from then on, so armed again from 20 s.
        {"re-armed after a quiet window", join({burst(0, 5, 1), burst(20, 5, 1)}), 2},
        {"quiet shorter than a window", join({burst(0, 5, 1), burst(19, 5, 0.1)}), 1},
        // Slow activity keeps the count under the threshold: the episode ends, the next burst fires.
        {"trickle below the threshold re-arms", join({burst(0, 5, 1), burst(12, 10, 3), burst(45, 5, 0.1)}), 2},
    });
}

TEST(MassChange, FindingRow) {
    // Thirty events 0.2 s apart start with a read, so the counted ones begin with file1 at 0.2 s.
    // The fifth change is file5 at 1.0 s and raises the finding; the 24 that follow belong to the
    // same episode and add none.
    BehaviourRules rules(settings_from(kMass));
    std::vector<Ev> trace = burst(0, 30, 0.2);
    trace[0].kind = Kind::read;  // not counted, not listed
    auto findings = rules.evaluate(make_all(trace));
    ASSERT_EQ(findings.size(), 1u);
    List files;
    for (int i = 1; i <= 5; ++i) files.emplace_back("/share/dept/file" + std::to_string(i) + ".docx");
    const Map expected{
        {"threat_type", "ransomware"},
        {"severity", "high"},
        {"confidence_score", 0.9},
        {"detection_rule", "mass_change"},
        {"detection_reason", "5 file changes by CORP\\alice in 10 s"},
        {"affected_files", files},
        {"affected_users", List{"CORP\\alice"}},
        {"source_system", "filer-a"},
        {"attack_vector", "behaviour"},
        {"raw_detection_data", Map{{"count", 5},
                                   {"threshold", 5},
                                   {"window_seconds", 10},
                                   {"first_event_time", "2024-03-01T08:00:00.200000+00:00"},
                                   {"last_event_time", "2024-03-01T08:00:01+00:00"}}},
    };
    // Compares the complete row, so a field that is added, dropped or renamed fails here as well
    // as a changed value.
    EXPECT_EQ(findings[0], expected);
    std::size_t i = 0;
    // Walks the row in step with kThreatFields to check the order of the fields.
    for (const auto& [key, value] : findings[0]) EXPECT_EQ(key, kThreatFields[i++]);
    // Linked to the event that reached the threshold.
    std::vector<AuditEventRecord> keyed = make_all(trace);
    // The id of an event is its position in the trace. The finding must carry e5, the fifth change
    // after the uncounted read at position 0, and neither the first event of the window nor the
    // last of the batch.
    for (std::size_t n = 0; n < keyed.size(); ++n) keyed[n].set("unique_id", "e" + std::to_string(n));
    auto linked = BehaviourRules(settings_from(kMass)).evaluate(keyed);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].get("event_unique_id"), Value("e5"));

    // Up to 20 files of the window; the alert keyed by rule and actor.
    BehaviourRules big(settings_from(parse_json(R"({"mass_change": {"count": 50, "window_seconds": 0.5}})")));
    auto many = big.evaluate(make_all(burst(0, 60, 0.01)));
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0].get("affected_files").as_list().size(), 20u);
    EXPECT_EQ(many[0].get("detection_reason"), Value("50 file changes by CORP\\alice in 0.5 s"));
    EXPECT_TRUE(is_behaviour_finding(many[0]));
    // Converts the stored row into the form the alert outputs use. The key is made of rule and
    // actor, without files or times, so that later episodes of the same actor can be recognised as
    // repeats.
    const Finding finding = threat_finding(many[0], nullptr, "filer-a");
    EXPECT_EQ(finding.key, "mass_change:CORP\\alice");
    EXPECT_EQ(finding.actor, "CORP\\alice");
    EXPECT_EQ(finding.files.front(), "/share/dept/file0.docx");
    EXPECT_EQ(finding.severity, Severity::high);
    // The count comes from the detection data and not from the number of listed files, which stops
    // at 20.
    EXPECT_EQ(finding.event_count, 50);
    EXPECT_EQ(finding.reason, "50 file changes by CORP\\alice in 0.5 s");
    // Both times are optional and are dereferenced on the next line, so the test has to stop here
    // if one is unset.
    ASSERT_TRUE(finding.first_event && finding.last_event);
    EXPECT_LT(*finding.first_event, *finding.last_event);
}

TEST(MassChange, SourcesAndActorsHaveTheirOwnWindows) {
    // Odd positions go to filer-a and even ones to filer-b, so each holds four changes by the same
    // user. One shared window would already have reached five.
    BehaviourRules rules(settings_from(kMass));
    std::vector<Ev> trace;
    for (int i = 0; i < 8; ++i) {
        Ev e{i * 0.5};
        e.source = i % 2 ? "filer-a" : "filer-b";
        trace.push_back(e);
    }
    EXPECT_TRUE(rules.evaluate(make_all(trace)).empty());  // 4 per source
    // The fifth change on filer-b, whose earlier ones lie at 0, 1, 2 and 3 s. The empty string
    // only fills the place of new_extension so that the source can be given by position.
    auto more = rules.evaluate(make_all({{5.0, Kind::write, "/p", "alice", "", "filer-b"}}));
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].get("source_system"), Value("filer-b"));
}

TEST(MassChange, MemoryIsBoundedByTheWindow) {
    // A threshold of a million is out of reach, so no finding is raised and the number of held
    // events depends on the window alone.
    BehaviourRules rules(settings_from(parse_json(R"({"mass_change": {"count": 1000000, "window_seconds": 10}})")));
    std::size_t most = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
        std::vector<Ev> trace;
        for (int i = 0; i < 1000; ++i) {  // 100 events a second, spread over 50 actors
            // Each cycle continues where the previous one ended, 10 s later, with 100 events a
            // second. Going round 50 actors also checks that the limit holds for the sum over
            // actors.
            Ev e{cycle * 10.0 + i * 0.01};
            e.user = "user" + std::to_string(i % 50);
            trace.push_back(e);
        }
        rules.evaluate(make_all(trace));
        most = std::max(most, rules.held_events());
    }
    // With 0.01 s between events, a window of 10 s that includes both edges holds 1001: the event
    // exactly 10 s before the newest one still counts.
    EXPECT_LE(most, 1001u);  // one window's worth (inclusive edge)
    EXPECT_GE(most, 1000u);
    // The actors go once their events have left the window.
    rules.evaluate(make_all({{400.0, Kind::write, "/p", "late"}}));
    EXPECT_EQ(rules.held_actors(), 1u);
    EXPECT_EQ(rules.held_events(), 1u);
}

TEST(MassChange, RestoredCheckpointCountsABatchReadAgainOnce) {
    // A batch that could not be stored is read again: its events must count once and its finding
    // must come again.
    BehaviourRules rules(settings_from(kMass));
    EXPECT_TRUE(rules.evaluate(make_all(burst(0, 3, 1))).empty());
    // The checkpoint has to be taken before the batch is judged, because evaluate() changes both
    // the windows and the episode state.
    auto before = rules.checkpoint();
    const auto batch = make_all(burst(3, 3, 1));
    // Three changes are held from 0 to 2 s and the batch adds 3, 4 and 5 s. The fifth change, at 4
    // s, fires.
    EXPECT_EQ(rules.evaluate(batch).size(), 1u);
    // Restoring takes back the three events and also the running episode. With the events alone
    // taken back, the second reading would count correctly but stay silent.
    rules.restore(std::move(before));
    EXPECT_EQ(rules.held_events(), 3u);
    EXPECT_EQ(rules.evaluate(batch).size(), 1u);
    EXPECT_EQ(rules.held_events(), 6u);
    // Without the restore the episode would hold it back.
    EXPECT_TRUE(rules.evaluate(batch).empty());
}

TEST(MassChange, ASourcesCheckpointRestoresThatSourceOnly) {
    // Batches of two sources in flight at once: filer-a's fails after filer-b's was judged.
    BehaviourRules rules(settings_from(kMass));
    auto on = [](const std::string& source, std::vector<Ev> trace) {
        for (Ev& e : trace) e.source = source;
        return make_all(trace);
    };
    EXPECT_TRUE(rules.evaluate(on("filer-a", burst(0, 3, 1))).empty());
    auto before_a = rules.checkpoint("filer-a");
    // A checkpoint of a source that holds nothing is valid too. Restoring it later has to remove
    // the two filer-c events that arrive in between.
    auto before_new = rules.checkpoint("filer-c");  // nothing held yet
    const auto batch_a = on("filer-a", burst(3, 3, 1));
    EXPECT_EQ(rules.evaluate(batch_a).size(), 1u);
    EXPECT_TRUE(rules.evaluate(on("filer-b", burst(0, 4, 1))).empty());
    EXPECT_TRUE(rules.evaluate(on("filer-c", burst(0, 2, 1))).empty());
    EXPECT_EQ(rules.held_events(), 6u + 4 + 2);
    rules.restore(std::move(before_a));
    rules.restore(std::move(before_new));
    // filer-a is back to its three events, filer-c to none, and filer-b keeps the four judged in
    // the meantime: 3 + 4 = 7 of the 12 held before.
    EXPECT_EQ(rules.held_events(), 3u + 4);
    // Read again, filer-a's batch counts once and raises its finding again; filer-b kept its four.
    EXPECT_EQ(rules.evaluate(batch_a).size(), 1u);
    // Completes five on filer-b with the events at 0, 1, 2 and 3 s. It would raise nothing if
    // restoring filer-a had reset the other source as well.
    EXPECT_EQ(rules.evaluate(on("filer-b", {{4.5, Kind::write, "/p"}})).size(), 1u);
}

TEST(MassChange, DisarmedActorKeepsItsEpisodeWhileIdle) {
    // A sweep must not forget that an episode is still running.
    BehaviourRules rules(settings_from(kMass));
    // Fires at 4 s and disarms alice. Her count falls below five when the event at 0 s leaves the
    // window after 10 s, so she is armed again from 20 s if she stays quiet.
    EXPECT_EQ(rules.evaluate(make_all(burst(0, 5, 1))).size(), 1u);
    // Another actor's event moves time on while alice is idle. If her entry were dropped once her
    // events had aged out, the episode would go with it and the burst at 15 s would raise a second
    // finding.
    EXPECT_TRUE(rules.evaluate(make_all({{14.0, Kind::write, "/p", "bob"}})).empty());
    EXPECT_TRUE(rules.evaluate(make_all(burst(15, 5, 0.1))).empty());  // 15 - 10 < 10: same episode
    EXPECT_EQ(rules.evaluate(make_all(burst(40, 5, 0.1))).size(), 1u);
}

// ---- extension_storm -----------------------------------------------------------------------

const Json kStorm = parse_json(R"({"extension_storm": {"count": 5, "window_seconds": 10}, "exclude_actors": ["CORP\\svc"]})");

// Starts from burst() with its separate files and sets one extension on them all. An empty ext
// gives a name that ends in a dot, which has no extension.
std::vector<Ev> renames(double start, int n, double step, const std::string& ext, const std::string& user = "alice") {
    auto out = burst(start, n, step, Kind::rename, user);
    for (Ev& e : out) e.new_extension = ext;
    return out;
}

// The rule counts renames to one extension: four to aaaa and four to bbbb are eight renames but
// stay under five each. The episode belongs to the actor, though, so five to aaaa followed at once
// by five to bbbb are one finding.
TEST(ExtensionStorm, Thresholds) {
    std::vector<Ev> same_extension = renames(0, 10, 0.5, "zzqx");
    // The old name already ends in .zzqx, so appending it again leaves the extension as it was.
    // Using the time in the name keeps the paths apart.
    for (Ev& e : same_extension) e.path = "/share/a" + std::to_string(e.at) + ".zzqx";  // a.zzqx -> a.zzqx.zzqx
    std::vector<Ev> no_extension = renames(0, 10, 0.5, "");
    check_cases(kStorm, {
        {"just under", renames(0, 4, 1, "zzqx"), 0},
        {"at", renames(0, 5, 1, "zzqx"), 1},
        {"spanning exactly the window", join({renames(0, 4, 1, "zzqx"), renames(10, 1, 1, "zzqx")}), 1},
        {"spanning the window and 1 us", join({renames(0, 4, 1, "zzqx"), renames(10.000001, 1, 1, "zzqx")}), 0},
        {"two extensions under each", join({renames(0, 4, 0.5, "aaaa"), renames(0.2, 4, 0.5, "bbbb")}), 0},
        {"ignored extension", renames(0, 50, 0.1, "tmp"), 0},
        {"ignored extension in upper case", renames(0, 50, 0.1, "TMP"), 0},
        {"new extension equals the old one", same_extension, 0},
        {"no new extension", no_extension, 0},
        {"writes are no renames", burst(0, 50, 0.1), 0},
        {"excluded actor", renames(0, 50, 0.1, "zzqx", "svc"), 0},
        {"one episode per actor", join({renames(0, 5, 1, "aaaa"), renames(5, 5, 1, "bbbb")}), 1},
        {"re-armed after a quiet window", join({renames(0, 5, 1, "zzqx"), renames(20, 5, 1, "zzqx")}), 2},
        {"quiet shorter than a window", join({renames(0, 5, 1, "zzqx"), renames(19, 5, 0.1, "zzqx")}), 1},
    });
}

TEST(ExtensionStorm, FindingRow) {
    BehaviourRules rules(settings_from(kStorm));
    // The upper-case extension shows where case is kept: the count, the reason and the detection
    // data use zzqx, while the listed file keeps its name as it is on disk. The listed path is the
    // new one, after the rename.
    auto findings = rules.evaluate(make_all(renames(0, 5, 1, "ZZQX")));
    ASSERT_EQ(findings.size(), 1u);
    const Map& f = findings[0];
    EXPECT_EQ(f.get("threat_type"), Value("ransomware"));
    EXPECT_EQ(f.get("severity"), Value("critical"));
    EXPECT_EQ(f.get("confidence_score"), Value(0.9));
    EXPECT_EQ(f.get("detection_rule"), Value("extension_storm"));
    EXPECT_EQ(f.get("detection_reason"), Value("5 renames to .zzqx by CORP\\alice in 10 s"));
    EXPECT_EQ(f.get("affected_files").as_list().front(), Value("/share/dept/file0.docx.ZZQX"));
    EXPECT_EQ(f.get("attack_vector"), Value("behaviour"));
    EXPECT_EQ(f.get("raw_detection_data"),
              Value(Map{{"count", 5},
                        {"threshold", 5},
                        {"window_seconds", 10},
                        {"first_event_time", "2024-03-01T08:00:00+00:00"},
                        {"last_event_time", "2024-03-01T08:00:04+00:00"},
                        {"extension", "zzqx"}}));
}

// ---- ransom_note ---------------------------------------------------------------------------

const Json kNote = parse_json(R"({"ransom_note": {"directories": 3, "window_seconds": 300}, "exclude_actors": ["CORP\\svc"]})");

// The note `name` written into folders /share/d{first}.. /share/d{first + n - 1}.
std::vector<Ev> notes(double start, int n, double step, const std::string& name = "README_RESTORE.txt", int first = 0,
                      const std::string& user = "alice") {
    std::vector<Ev> out;
    for (int i = 0; i < n; ++i) {
        // One folder per event, each with a file of the same name. first moves the folder numbers,
        // so two calls can be joined without naming a folder twice.
        Ev e{start + i * step, Kind::write, "/share/d" + std::to_string(first + i) + "/" + name, user};
        out.push_back(e);
    }
    return out;
}

// What counts is the number of different folders that get the same file name, compared without
// case, from one actor. Three folders within 300 s fire. Ten writes into one folder count once,
// and two names in two folders each are not added up.
TEST(RansomNote, Thresholds) {
    std::vector<Ev> one_folder = notes(0, 10, 1);
    for (Ev& e : one_folder) e.path = "/share/d0/README_RESTORE.txt";
    std::vector<Ev> mixed_case = notes(0, 3, 1);
    mixed_case[1].path = "/share/d1/readme_restore.TXT";
    std::vector<Ev> renamed_notes = notes(0, 10, 1);
    // A rename puts a file in place without a write event, so it must not count as a note.
    for (Ev& e : renamed_notes) e.kind = Kind::rename;
    check_cases(kNote, {
        {"just under", notes(0, 2, 1), 0},
        {"at", notes(0, 3, 1), 1},
        {"one folder many times", one_folder, 0},
        {"names compared without case", mixed_case, 1},
        {"different names", join({notes(0, 2, 1, "a.txt"), notes(5, 2, 1, "b.txt", 5)}), 0},
        {"spanning exactly the window", join({notes(0, 2, 1), notes(300, 1, 1, "README_RESTORE.txt", 9)}), 1},
        {"spanning the window and 1 us", join({notes(1, 2, 1), notes(301.000001, 1, 1, "README_RESTORE.txt", 9)}), 0},
        {"ignored name", notes(0, 20, 1, "Desktop.ini"), 0},
        {"reads are no writes", [] {
             auto t = notes(0, 20, 1);
             for (Ev& e : t) e.kind = Kind::read;
             return t;
         }(), 0},
        {"renames are no writes", renamed_notes, 0},
        {"excluded actor", notes(0, 20, 1, "README_RESTORE.txt", 0, "svc"), 0},
        {"two actors under each", join({notes(0, 2, 1), notes(0.5, 2, 1, "README_RESTORE.txt", 5, "bob")}), 0},
        {"one episode over many folders", notes(0, 40, 1), 1},
        // Three folders until folder d0 leaves the window at 0 + 300 s; armed again from 600 s.
        {"re-armed after a quiet window", join({notes(0, 3, 1), notes(600, 3, 1, "README_RESTORE.txt", 10)}), 2},
        {"quiet shorter than a window", join({notes(0, 3, 1), notes(599, 3, 0.1, "README_RESTORE.txt", 10)}), 1},
    });
}

TEST(RansomNote, FindingRowForAnNfsActor) {
    // With no values given the rule needs 10 folders within 300 s. Fourteen events 2 s apart reach
    // the tenth folder at position 9, which is 18 s, and that is the last event time expected
    // below.
    BehaviourRules rules(settings_from(parse_json(R"({"ransom_note": {}})")));
    std::vector<AuditEventRecord> events;
    for (int i = 0; i < 14; ++i) {
        AuditEventRecord r = make({i * 2.0, Kind::write, "/share/d" + std::to_string(i) + "/README_RESTORE.txt", ""});
        // The events have no user name, so the uid names the actor in the reason and in the
        // affected users.
        r.set("unix_uid", 1000);
        events.push_back(r);
    }
    auto findings = rules.evaluate(events);
    ASSERT_EQ(findings.size(), 1u);  // at the tenth folder
    const Map& f = findings[0];
    EXPECT_EQ(f.get("detection_reason"), Value("README_RESTORE.txt written in 10 folders by uid:1000 in 300 s"));
    EXPECT_EQ(f.get("severity"), Value("high"));
    EXPECT_EQ(f.get("affected_users"), Value(List{"uid:1000"}));
    EXPECT_EQ(f.get("affected_files").as_list().size(), 10u);
    EXPECT_EQ(f.get("raw_detection_data").as_map().get("file_name"), Value("README_RESTORE.txt"));
    EXPECT_EQ(f.get("raw_detection_data").as_map().get("count"), Value(10));
    EXPECT_EQ(f.get("raw_detection_data").as_map().get("last_event_time"), Value("2024-03-01T08:00:18+00:00"));
}

// ---- canary_files --------------------------------------------------------------------------

TEST(CanaryFiles, AnyEventOnAMatchingPathFiresAtOnceWhateverItsActor) {
    // The patterns cover three forms: a star at the end, a star and a question mark that stands
    // for one character, and a plain path that must match as a whole.
    BehaviourRules rules(settings_from(
        parse_json(R"({"canary_files": ["/finance/.canary/*", "*/~decoy?.xlsx", "/hr/bait.docx"],
                       "exclude_actors": ["CORP\\svc"]})")));
    std::vector<Ev> trace = {
        {0, Kind::read, "/finance/.canary/budget.xlsx", "alice"},
        {1, Kind::read, "/finance/canary/budget.xlsx", "alice"},  // no match
        {2, Kind::write, "/hr/x/~decoy1.xlsx", "svc"},            // excluded actors too
        {3, Kind::remove, "/hr/x/~decoy1.xlsx", ""},              // no actor at all
        {4, Kind::rename, "/finance/.canary/budget", "bob"},      // the new path matches
        {5, Kind::rename, "/hr/bait.docx", "bob"},                // the old path matches: one finding
        {6, Kind::rename, "/hr/bait.doc", "bob"},                 // neither matches
    };
    auto findings = rules.evaluate(make_all(trace));
    // Seven events give five findings; the second and the last match nothing. Each matching event
    // is a finding by itself, without threshold or episode, and the exclusion list does not apply.
    ASSERT_EQ(findings.size(), 5u);
    const Map& f = findings[0];
    EXPECT_EQ(f.get("threat_type"), Value("canary"));
    EXPECT_EQ(f.get("severity"), Value("critical"));
    EXPECT_EQ(f.get("confidence_score"), Value(1.0));
    EXPECT_EQ(f.get("detection_rule"), Value("canary_files"));
    EXPECT_EQ(f.get("detection_reason"), Value("Canary file touched: /finance/.canary/budget.xlsx"));
    EXPECT_EQ(f.get("affected_files"), Value(List{"/finance/.canary/budget.xlsx"}));
    EXPECT_EQ(f.get("affected_users"), Value(List{"CORP\\alice"}));
    EXPECT_EQ(f.get("attack_vector"), Value("behaviour"));
    EXPECT_EQ(f.get("raw_detection_data").as_map().get("pattern"), Value("/finance/.canary/*"));
    EXPECT_EQ(findings[1].get("affected_users"), Value(List{"CORP\\svc"}));
    // An event without an actor still gives a finding. Its list of users is empty instead of
    // holding an empty name, and the alert key below uses Unknown in place of the actor.
    EXPECT_EQ(findings[2].get("affected_users"), Value(List{}));
    // The file before the rename lies under the same pattern, but the reason names the new path.
    // In the next finding only the old path matches, so that one is named.
    EXPECT_EQ(findings[3].get("detection_reason"), Value("Canary file touched: /finance/.canary/budget.zzqx"));
    EXPECT_EQ(findings[4].get("detection_reason"), Value("Canary file touched: /hr/bait.docx"));
    EXPECT_EQ(threat_finding(findings[2], nullptr, "s").key, "canary_files:Unknown");
    EXPECT_EQ(rules.held_events(), 0u);  // the canary rule keeps nothing
}

// Each rule completes at a different event, so the order can be worked out. The fifth note is at
// 0.4 s and the tenth rename at 1.9 s; five notes and fifteen renames make 20 changes at 2.4 s,
// and the canary is read at 3 s.
TEST(BehaviourRules, AllRulesTogetherRaiseEachOnceInEventOrder) {
    BehaviourRules rules(settings_from(parse_json(
        R"({"mass_change": {"count": 20, "window_seconds": 60}, "extension_storm": {"count": 10},
            "ransom_note": {"directories": 5}, "canary_files": ["*/canary.docx"]})")));
    std::vector<Ev> trace = join({notes(0, 5, 0.1), renames(1, 16, 0.1, "zzqx"), {{3, Kind::read, "/x/canary.docx"}}});
    auto findings = rules.evaluate(make_all(trace));
    EXPECT_EQ(rules_of(findings), (std::vector<std::string>{"ransom_note", "extension_storm", "mass_change", "canary_files"}));
}

TEST(BehaviourAlert, OneEpisodeIsOneAlertWhateverItsFiles) {
    test::FakeHttpServer bot;
    bot.set_response("/bot1:T/sendMessage", test::FakeResponse::json(R"({"ok": true})"));
    // The times at 0, 100 and 200 s lie far enough apart that alice is armed again, so the rule
    // itself gives three findings. Any holding back must therefore come from the dispatcher.
    BehaviourRules rules(settings_from(kMass));
    auto first = rules.evaluate(make_all(burst(0, 5, 1)));
    auto second = rules.evaluate(make_all(burst(100, 5, 1)));  // a new episode, other first file
    auto bob = rules.evaluate(make_all([] {
        auto t = burst(200, 5, 1, Kind::write, "bob");
        t[0].path = "/elsewhere";
        return t;
    }()));
    ASSERT_EQ(first.size() + second.size() + bob.size(), 3u);
    // Changes the files of the second finding as well, to show that they play no part in
    // recognising a repeat.
    second[0].set("affected_files", List{"/another/file"});
    {
        // The inner block ends the dispatcher's life before the requests are counted. Counting
        // earlier could miss messages that are still queued.
        const Json alerting{{"telegram", {{"bot_token", "1:T"}, {"chat_id", 7}, {"enabled", true}, {"api_base_url", bot.url()}}}};
        outputs::AlertDispatcher alerts(outputs::parse_alerting_settings(&alerting));
        std::vector<Finding> found;
        for (const auto* f : {&first[0], &second[0], &bob[0]}) found.push_back(threat_finding(*f, nullptr, "filer-a"));
        alerts.publish(found);
    }  // the outputs deliver what they queued before they end
    // Within the repeat window the key (rule and actor) holds back alice's second episode.
    const auto requests = bot.requests_to("/bot1:T/sendMessage");
    // Three findings were published and two messages go out: alice's first episode and bob's.
    ASSERT_EQ(requests.size(), 2u);
    // The body is JSON, where the backslash between domain and user is doubled. The C++ literal
    // doubles it once more, which makes four.
    EXPECT_NE(requests[0].body.find("5 file changes by CORP\\\\alice in 10 s"), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[1].body.find("CORP\\\\bob"), std::string::npos) << requests[1].body;
}

// ---- The kinds of events the new rules read ------------------------------------------------

TEST(BehaviourActor, DeletesCreatesAndNotes) {
    // remove and create are the expected answers of is_delete_event and is_create_event for the
    // same record.
    struct Case {
        const char* name;
        Value action, mask, desired;
        bool remove, create;
    };
    // A creation is read from an open that asks to write or append but not to read. The mask 0x6
    // is write and append and counts; 0x7 adds the read bit 0x1 and does not. A deletion shows as
    // file_delete or as an access with DELETE in its text or the bit 0x10000 in its mask; an
    // intent alone is not one.
    const Case cases[] = {
        {"4660", "file_delete", nullptr, nullptr, true, false},
        {"4663 DELETE text", "file_access", "10000", "DELETE; ", true, false},
        {"4663 DELETE mask only", "file_access", "0x10000", nullptr, true, false},
        {"4663 read", "file_access", "1", "Read Data; ", false, false},
        {"4659 intent only", "delete_intent", "10000", nullptr, false, false},
        {"open to write a new file", "file_open", "100006", "Write Data; Append Data; Synchronize; ", false, true},
        {"open of a new folder", "file_open", nullptr, "Add File; Add Subdirectory; ", false, true},
        {"open to read and write", "file_open", "3", "Read Data; Write Data; ", false, false},
        {"open to write, mask only", "file_open", "0x6", nullptr, false, true},
        {"open to read, mask only", "file_open", "0x7", nullptr, false, false},
        {"FPolicy create", "file_create", nullptr, nullptr, false, true},
        {"write is no create", "file_access", "2", nullptr, false, false},
    };
    for (const Case& c : cases) {
        AuditEventRecord r = blank_record();
        r.set("action_type", c.action);
        r.set("access_mask", c.mask);
        r.set("desired_access", c.desired);
        EXPECT_EQ(is_delete_event(r), c.remove) << c.name;
        EXPECT_EQ(is_create_event(r), c.create) << c.name;
    }
    // A name needs both a telling word and a text or web page extension, compared without case.
    // restore.docx has the word but not the extension, report.txt has the extension but not the
    // word, and a bare .txt has no name before the dot.
    const std::pair<const char*, bool> notes[] = {
        {"README_RESTORE.txt", true}, {"HOW_TO_DECRYPT.hta", true}, {"Recover-Files.HTML", true},
        {"help.htm", true},           {"instructions.text", true},  {"README.md", false},
        {"package.json", false},      {"restore.docx", false},      {"report.txt", false},
        {".txt", false},              {"readme", false},
    };
    for (const auto& [name, note] : notes) EXPECT_EQ(looks_like_ransom_note(name), note) << name;
}

TEST(BehaviourSettings, NewRulesTakeTheirDefaults) {
    // One value is given for two of the rules and none for the third, to check that a partly
    // filled map keeps the defaults of its other values.
    const BehaviourSettings s = settings_from(parse_json(
        R"({"rename_storm": {}, "mass_delete": {"count": 7}, "access_denied_storm": {"directories": 3}})"));
    EXPECT_TRUE(s.rename_storm.enabled);
    EXPECT_EQ(s.rename_storm.count, 50);
    EXPECT_EQ(s.rename_storm.window_seconds, 60);
    // Both rename rules start from one and the same list. They use it differently: rename_storm
    // still counts an ignored extension that is appended to the full old name.
    EXPECT_EQ(s.rename_storm.ignore_extensions, s.extension_storm.ignore_extensions);
    EXPECT_TRUE(s.mass_delete.enabled);
    EXPECT_EQ(s.mass_delete.count, 7);
    EXPECT_EQ(s.mass_delete.window_seconds, 60);
    EXPECT_TRUE(s.access_denied_storm.enabled);
    EXPECT_EQ(s.access_denied_storm.count, 100);
    EXPECT_EQ(s.access_denied_storm.window_seconds, 60);
    EXPECT_EQ(s.access_denied_storm.directories, 3);
    EXPECT_EQ(s.summary(), "rename_storm, mass_delete, access_denied_storm");
    // Turning on one rule must not turn on its neighbours.
    EXPECT_FALSE(settings_from(parse_json(R"({"mass_change": {}})")).mass_delete.enabled);
    for (const char* text : {R"({"rename_storm": {"count": 0}})", R"({"mass_delete": []})",
                             R"({"access_denied_storm": {"directories": "10"}})",
                             R"({"rename_storm": {"ignore_extensions": [3]}})"}) {
        EXPECT_THROW(settings_from(parse_json(text)), SettingsError) << text;
    }
}

// Runs a trace whole and split at several points; the rules of the findings must be `rules`.
void check_rules(const BehaviourSettings& settings, const char* name, const std::vector<AuditEventRecord>& events,
                 const std::vector<std::string>& rules) {
    // Unlike check_cases(), the names of the findings are compared in their order. A trace that
    // sets off a second rule, or the right number of wrong ones, fails.
    BehaviourRules whole(settings);
    EXPECT_EQ(rules_of(whole.evaluate(events)), rules) << name;
    // Cuts a trace at about five positions, fewer than check_cases(), because these traces run to
    // a thousand events and more.
    for (std::size_t cut = 1; cut < events.size(); cut += std::max<std::size_t>(1, events.size() / 5)) {
        BehaviourRules split(settings);
        std::vector<AuditEventRecord> first(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<AuditEventRecord> second(events.begin() + static_cast<std::ptrdiff_t>(cut), events.end());
        auto found = rules_of(split.evaluate(first));
        // Findings of the second call are appended to those of the first, so the joined list must
        // equal the list of the uncut run, order included.
        for (auto& r : rules_of(split.evaluate(second))) found.push_back(r);
        EXPECT_EQ(found, rules) << name << " split at " << cut;
    }
}

// The settings config/config.json ships.
BehaviourSettings shipped() {
    // Read from the source tree at run time, so a change of a shipped threshold that upsets one of
    // the traces below shows up here. QV_SOURCE_DIR has to be defined by the build.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/config/config.json");
    std::stringstream text;
    text << in.rdbuf();
    return BehaviourSettings::from_config(parse_json(text.str()));
}

// Gives out the extensions in turn: with {"a1", "b2", "a1"} the renames go to a1, b2, a1, a1, b2,
// a1. The list must not be empty, as its size is the divisor.
std::vector<Ev> rename_each(double start, int n, double step, const std::vector<std::string>& extensions,
                            const std::string& user = "eve") {
    auto out = burst(start, n, step, Kind::rename, user);
    for (std::size_t i = 0; i < out.size(); ++i) out[i].new_extension = extensions[i % extensions.size()];
    return out;
}

// A copy of new files: each created, then written.
std::vector<Ev> copy_in(double start, int n, double seconds, const std::string& user = "eve") {
    std::vector<Ev> out;
    for (int i = 0; i < n; ++i) {
        const std::string path = "/share/incoming/photo" + std::to_string(i) + ".jpg";
        // Spreads the n files evenly over the given seconds. For 500 files in 40 s they start 0.08
        // s apart, longer than the 0.02 s that one file takes, so the trace stays in time order.
        const double t = start + seconds * i / n;
        // The creation has to come first, since it marks the file as new and keeps the two writes
        // from counting as changes. Each file takes three places in the list, so the creation of
        // file i is at position 3 * i, which another test relies on.
        out.push_back({t, Kind::create, path, user});
        out.push_back({t + 0.01, Kind::write, path, user});
        out.push_back({t + 0.02, Kind::write, path, user});
    }
    return out;
}

// `npm install`: new package folders, each with package.json and README.md created and written.
std::vector<Ev> npm_install(double start, int packages, const std::string& user = "eve") {
    std::vector<Ev> out;
    for (int i = 0; i < packages; ++i) {
        const std::string dir = "/share/dev/app/node_modules/pkg" + std::to_string(i);
        const double t = start + i * 0.2;
        // The folder's creation precedes its files, which tells the rules that the actor made the
        // folder. Without this event the names inside are judged as written into an existing
        // folder.
        out.push_back({t, Kind::create_dir, dir, user});
        for (const char* name : {"/package.json", "/README.md", "/index.js"}) {
            out.push_back({t + 0.01, Kind::create, dir + name, user});
            out.push_back({t + 0.02, Kind::write, dir + name, user});
        }
    }
    return out;
}

TEST(BehaviourTraces, WhatAttackersAndBusySitesDoAtTheShippedSettings) {
    const BehaviourSettings s = shipped();
    // Stops if a rule is off in the shipped settings. The traces that expect no finding would then
    // pass without testing anything.
    ASSERT_TRUE(s.rename_storm.enabled && s.mass_delete.enabled && s.access_denied_storm.enabled);
    std::vector<std::string> randoms;
    // The multiplier and the modulus have no common factor, so the 290 extensions all differ. No
    // two renames share one, which keeps extension_storm silent and leaves only the total count of
    // renames.
    for (int i = 0; i < 290; ++i) randoms.push_back(fmt::format("x{}", i * 7919 % 100003));

    // One person under three names: an event that shows her name with her SID, one that shows her SID
    // with her uid, then 24 renames under each name alone.
    auto three_names = [](bool linked) {
        std::vector<Ev> t;
        // These two reads link the name to the SID and the SID to the uid. They change nothing and
        // add to no count, so the linked and the unlinked trace contain the same renames.
        if (linked) {
            t.push_back({0, Kind::read, "/share/x", "eve", "", "filer-a", "S-1-5-21-7-1104"});
            t.push_back({0.1, Kind::read, "/share/y", "", "", "filer-a", "S-1-5-21-7-1104", 1104});
        }
        // The second number is the count of renames before this group. It moves the start to 1,
        // 3.4 and 5.8 s and is added to the file names, so the groups do not rename the same
        // files.
        for (auto [who, n] : {std::pair{0, 0}, {1, 24}, {2, 48}}) {
            for (Ev e : rename_each(1 + n * 0.1, 24, 0.1, {"zzqx"})) {
                e.path += std::to_string(n);
                // Rebuilds the event without a user name, leaving the SID as the only identity;
                // the next line does the same with the uid. Time and path are carried over.
                if (who == 1) e = Ev{e.at, Kind::rename, e.path, "", "zzqx", "filer-a", "S-1-5-21-7-1104"};
                if (who == 2) e = Ev{e.at, Kind::rename, e.path, "", "zzqx", "filer-a", "", 1104};
                t.push_back(e);
            }
        }
        return make_all(t);
    };
    // zip is on the list of ignored extensions, so extension_storm stays silent. Appended to a
    // complete name like file0.docx it still counts for rename_storm.
    auto appended_zip = rename_each(0, 200, 0.25, {"zip"});

    // A hundred renames over five extensions are 20 for each, below the 25 that extension_storm
    // needs by default. Only the rule that counts across extensions can see them.
    check_rules(s, "100 renames in 10 s over 5 alternating extensions",
                make_all(rename_each(0, 100, 0.1, {"aaa1", "bbb2", "ccc3", "ddd4", "eee5"})), {"rename_storm"});
    check_rules(s, "290 renames in 58 s, each to a random extension", make_all(rename_each(0, 290, 0.2, randoms)),
                {"rename_storm"});
    check_rules(s, "200 renames appending .zip", make_all(appended_zip), {"rename_storm"});
    // 24 renames under each name stay just below the default 25. Taken as one person they are 72,
    // past the 25 of extension_storm and then the 50 of rename_storm, hence the order. The next
    // case leaves out the linking events and must stay silent.
    check_rules(s, "one person, three names", three_names(true), {"extension_storm", "rename_storm"});
    check_rules(s, "three people", three_names(false), {});
    // 500 files give a thousand writes, far above the count for mass_change, but the actor created
    // the files moments before. Filling new files is not counted as changing them.
    check_rules(s, "500 new files copied in within 40 s", make_all(copy_in(0, 500, 40)), {});
    check_rules(s, "npm install into 40 new folders", make_all(npm_install(0, 40)), {});
    // What still counts: the same writes over existing files, and notes in existing folders.
    auto overwrite = copy_in(0, 500, 40);
    // Removes only the creations. The same writes now fall on files the actor did not create and
    // count as changes.
    overwrite.erase(std::remove_if(overwrite.begin(), overwrite.end(), [](const Ev& e) { return e.kind == Kind::create; }),
                    overwrite.end());
    check_rules(s, "the same writes over existing files", make_all(overwrite), {"mass_change"});
    auto existing_folders = npm_install(0, 40);
    existing_folders.erase(std::remove_if(existing_folders.begin(), existing_folders.end(),
                                          [](const Ev& e) { return e.kind == Kind::create_dir; }),
                           existing_folders.end());
    // Renames the README in each package to something that looks like a note. The 9 is the length
    // of README.md at the end of the path. The files are still created by the actor, so
    // mass_change stays silent and ransom_note alone fires.
    for (Ev& e : existing_folders)
        if (e.path.ends_with("README.md")) e.path.replace(e.path.size() - 9, 9, "HOW_TO_RESTORE.txt");
    check_rules(s, "a note-like name in 40 existing folders", make_all(existing_folders), {"ransom_note"});
}

// ---- rename_storm --------------------------------------------------------------------------

const Json kRenames = parse_json(R"({"rename_storm": {"count": 5, "window_seconds": 10}, "exclude_actors": ["CORP\\svc"]})");

// Tells harmful renames from ordinary ones. Appending to the full old name counts with any
// extension; replacing the extension counts unless the new one is on the ignore list. Dropping an
// extension or moving the file under the same name does not count.
TEST(RenameStorm, Thresholds) {
    // "x.docx.tmp" -> "x.docx": the extension dropped again, as a save does.
    std::vector<Ev> back = burst(0, 10, 0.5, Kind::rename);
    for (Ev& e : back) e.old_path = e.path + ".tmp";
    // "x.docx" -> "x.pdf": replaced by an ignored extension.
    std::vector<Ev> replaced_ignored = burst(0, 10, 0.5, Kind::rename);
    // file0.docx becomes file0.pdf: the old name is saved first, then the last four characters are
    // replaced.
    for (Ev& e : replaced_ignored) {
        e.old_path = e.path;
        e.path.replace(e.path.size() - 4, 4, "pdf");
    }
    std::vector<Ev> replaced = replaced_ignored;
    // Builds on the previous trace, whose paths end in pdf, and changes only those three letters.
    // The old names stay .docx, so the two traces differ in nothing but whether the new extension
    // is ignored.
    for (Ev& e : replaced) e.path.replace(e.path.size() - 3, 3, "kkrt");
    std::vector<Ev> moved = burst(0, 10, 0.5, Kind::rename);
    for (Ev& e : moved) {
        e.old_path = e.path;
        e.path = "/share/other/" + e.path.substr(e.path.rfind('/') + 1);
    }
    check_cases(kRenames, {
        {"just under", rename_each(0, 4, 1, {"a1"}), 0},
        {"at, each to its own extension", rename_each(0, 5, 1, {"a1", "b2", "c3", "d4", "e5"}), 1},
        {"spanning exactly the window", join({rename_each(0, 4, 1, {"q"}), rename_each(10, 1, 1, {"q"})}), 1},
        {"spanning the window and 1 us", join({rename_each(0, 4, 1, {"q"}), rename_each(10.000001, 1, 1, {"q"})}), 0},
        {"appended ignored extension counts", rename_each(0, 10, 0.5, {"tmp", "zip", "bak"}), 1},
        {"replaced by an extension", replaced, 1},
        {"replaced by an ignored extension", replaced_ignored, 0},
        {"extension dropped again", back, 0},
        {"moved, name unchanged", moved, 0},
        {"writes are no renames", burst(0, 50, 0.1), 0},
        {"excluded actor", rename_each(0, 50, 0.1, {"q"}, "svc"), 0},
        {"two actors under each", join({rename_each(0, 4, 0.5, {"q"}, "a"), rename_each(0.2, 4, 0.5, {"q"}, "b")}), 0},
        {"one episode", rename_each(0, 200, 0.1, {"q", "r"}), 1},
        {"re-armed after a quiet window", join({rename_each(0, 5, 1, {"q"}), rename_each(20, 5, 1, {"q"})}), 2},
        {"quiet shorter than a window", join({rename_each(0, 5, 1, {"q"}), rename_each(19, 5, 0.1, {"q"})}), 1},
    });
}

TEST(RenameStorm, FindingRow) {
    BehaviourRules rules(settings_from(kRenames));
    // The extensions run a1, b2, a1, a1, b2, and the fifth rename fires. That makes two different
    // ones, listed in the order in which they first appeared.
    auto findings = rules.evaluate(make_all(rename_each(0, 6, 1, {"a1", "b2", "a1"})));
    ASSERT_EQ(findings.size(), 1u);
    const Map& f = findings[0];
    EXPECT_EQ(f.get("threat_type"), Value("ransomware"));
    EXPECT_EQ(f.get("severity"), Value("high"));
    EXPECT_EQ(f.get("detection_rule"), Value("rename_storm"));
    EXPECT_EQ(f.get("detection_reason"), Value("5 renames to 2 new extensions by CORP\\eve in 10 s"));
    EXPECT_EQ(f.get("affected_files").as_list().size(), 5u);
    const Map& raw = f.get("raw_detection_data").as_map();
    EXPECT_EQ(raw.get("count"), Value(5));
    EXPECT_EQ(raw.get("extensions"), Value(2));
    EXPECT_EQ(raw.get("first_extensions"), Value(List{"a1", "b2"}));
}

// ---- mass_delete ---------------------------------------------------------------------------

const Json kDeletes = parse_json(R"({"mass_delete": {"count": 5, "window_seconds": 10}, "exclude_actors": ["CORP\\svc"]})");

TEST(MassDelete, Thresholds) {
    // Windows shows one deletion as a 4663 with DELETE and a 4660: one delete.
    std::vector<Ev> twice;
    // Eight events for four files, which stays below the threshold only if a file counts once. One
    // other file at 5 s then makes five and fires, which shows that the four were counted and not
    // dropped.
    for (const Ev& e : burst(0, 4, 1, Kind::remove)) {
        twice.push_back({e.at, Kind::delete_access, e.path});
        twice.push_back({e.at + 0.1, Kind::remove, e.path});
    }
    // The window edges and the quiet time before the next episode work as for mass_change. Both
    // ways of recording a deletion count, an intent does not, and neither do writes.
    check_cases(kDeletes, {
        {"just under", burst(0, 4, 1, Kind::remove), 0},
        {"at", burst(0, 5, 1, Kind::remove), 1},
        {"4663 with DELETE counts", burst(0, 5, 1, Kind::delete_access), 1},
        {"4663 and 4660 of one file count once", twice, 0},
        {"one more file after those", join({twice, {{5.0, Kind::remove, "/x"}}}), 1},
        {"intent to delete is no delete", burst(0, 20, 0.1, Kind::delete_intent), 0},
        {"spanning exactly the window", join({burst(0, 4, 1, Kind::remove), {{10.0, Kind::remove, "/x"}}}), 1},
        {"spanning the window and 1 us", join({burst(0, 4, 1, Kind::remove), {{10.000001, Kind::remove, "/x"}}}), 0},
        {"writes are no deletes", burst(0, 50, 0.1), 0},
        {"excluded actor", burst(0, 50, 0.1, Kind::remove, "svc"), 0},
        {"two actors under each",
         join({burst(0, 4, 1, Kind::remove, "alice"), burst(0.5, 4, 1, Kind::remove, "bob")}), 0},
        {"one episode", burst(0, 300, 0.1, Kind::remove), 1},
        {"re-armed after a quiet window", join({burst(0, 5, 1, Kind::remove), burst(20, 5, 1, Kind::remove)}), 2},
        {"quiet shorter than a window", join({burst(0, 5, 1, Kind::remove), burst(19, 5, 0.1, Kind::remove)}), 1},
    });
    BehaviourRules rules(settings_from(kDeletes));
    auto findings = rules.evaluate(make_all(burst(0, 5, 1, Kind::remove)));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].get("threat_type"), Value("ransomware"));
    EXPECT_EQ(findings[0].get("severity"), Value("high"));
    EXPECT_EQ(findings[0].get("detection_reason"), Value("5 files deleted by CORP\\alice in 10 s"));
}

// ---- access_denied_storm -------------------------------------------------------------------

const Json kDenied = parse_json(
    R"({"access_denied_storm": {"count": 6, "window_seconds": 10, "directories": 3}, "mass_change": {"count": 3},
        "exclude_actors": ["CORP\\svc"]})");

// `n` refused writes by `user` spread over `dirs` folders.
std::vector<Ev> refused(double start, int n, double step, int dirs, const std::string& user = "alice",
                        const std::string& result = "Audit Failure") {
    std::vector<Ev> out;
    for (int i = 0; i < n; ++i) {
        // Folders are used in turn, so i refusals reach at most dirs folders: with dirs 3, files 0
        // to 5 go to d0, d1, d2, d0, d1, d2. The file names stay different throughout.
        Ev e{start + i * step, Kind::write, "/share/d" + std::to_string(i % dirs) + "/f" + std::to_string(i), user};
        e.result = result;
        out.push_back(e);
    }
    return out;
}

// Two conditions have to hold together: six refusals and three folders. Thirty refusals in two
// folders are not enough. Ten in one folder wait until a third folder is reached at 2.2 s and fire
// then. mass_change is on in the same settings with a count of three, so the successful writes
// raise that rule's finding instead.
TEST(AccessDeniedStorm, Thresholds) {
    check_cases(kDenied, {
        {"just under", refused(0, 5, 1, 3), 0},
        {"at", refused(0, 6, 1, 3), 1},
        {"too few folders", refused(0, 30, 0.1, 2), 0},
        {"folders reached last", join({refused(0, 10, 0.1, 1), refused(2, 3, 0.1, 3)}), 1},
        {"successes do not count", refused(0, 30, 0.1, 5, "alice", "Audit Success"), 1},  // they are changes
        {"spanning the window and 1 us", join({refused(0, 5, 1, 5), refused(10.000001, 1, 1, 5)}), 0},
        {"excluded actor", refused(0, 30, 0.1, 5, "svc"), 0},
        {"one episode", refused(0, 100, 0.1, 5), 1},
        {"re-armed after a quiet window", join({refused(0, 6, 1, 3), refused(30, 6, 1, 3)}), 2},
    });
    // A refused access changed nothing: no mass_change however many.
    BehaviourRules rules(settings_from(kDenied));
    // With eight folders the first six refusals each hit a different one, so the finding comes at
    // the sixth event with six folders. These are 40 writes by kind, yet mass_change with its
    // count of three must not fire.
    auto findings = rules.evaluate(make_all(refused(0, 40, 0.1, 8)));
    EXPECT_EQ(rules_of(findings), std::vector<std::string>{"access_denied_storm"});
    EXPECT_EQ(findings[0].get("threat_type"), Value("suspicious_activity"));
    EXPECT_EQ(findings[0].get("severity"), Value("high"));
    EXPECT_EQ(findings[0].get("detection_reason"), Value("6 denied accesses by CORP\\alice in 6 folders in 10 s"));
    EXPECT_EQ(findings[0].get("raw_detection_data").as_map().get("directories"), Value(6));
}

// ---- mass_change over new and existing files ------------------------------------------------

TEST(MassChange, NewFilesAreNoChanges) {
    // The files' own writes do not count, but deleting them does: the five deletions from 2.0 to
    // 2.4 s reach the threshold by themselves. Position 3 * i picks the creation of each file for
    // its path.
    auto created_then_deleted = copy_in(0, 5, 1);
    for (int i = 0; i < 5; ++i) created_then_deleted.push_back({2.0 + i * 0.1, Kind::remove, created_then_deleted[3 * i].path});
    std::vector<Ev> stale_create = copy_in(0, 5, 1);
    // The creations stay between 0 and 0.8 s while the writes move past 15 s, beyond the 10 s
    // window. A file is treated as new only while its creation is still in the window, so these
    // writes count.
    for (Ev& e : stale_create)
        if (e.kind != Kind::create) e.at += 15;  // written after the creation left the window
    check_cases(kMass, {
        {"created and written", copy_in(0, 20, 5), 0},
        {"created, written and deleted", created_then_deleted, 1},
        {"written long after the creation", stale_create, 1},
        {"the creates alone", [] {
             auto t = copy_in(0, 20, 5);
             t.erase(std::remove_if(t.begin(), t.end(), [](const Ev& e) { return e.kind != Kind::create; }), t.end());
             return t;
         }(), 0},
    });
}

// ---- ransom_note: where a note counts ------------------------------------------------------

TEST(RansomNote, ANoteCountsWhereTheActorDidHarmOrWhenItLooksLikeOne) {
    // A name that does not look like a note, in folders where the same actor renames files.
    auto with_renames = [](bool before, const std::string& user_of_renames) {
        // The folders number four and the rule needs three. before selects which comes first in
        // each folder, with half a second between them; the note must count in both orders, so a
        // harm that follows has to bring in a note already seen.
        std::vector<Ev> t;
        for (int i = 0; i < 4; ++i) {
            const std::string dir = "/share/d" + std::to_string(i);
            Ev note{i * 1.0 + (before ? 0.5 : 0), Kind::write, dir + "/ZZQX_INFO.bmp"};
            Ev rename{i * 1.0 + (before ? 0 : 0.5), Kind::rename, dir + "/file.docx", user_of_renames, "zzqx"};
            // Pushes the earlier of the two events first to keep the trace in time order.
            t.push_back(before ? rename : note);
            t.push_back(before ? note : rename);
        }
        return t;
    };
    // The name looks like a note, which would be enough in an existing folder. The actor made
    // these folders itself, so the notes do not count.
    std::vector<Ev> in_new_folders;
    for (int i = 0; i < 4; ++i) {
        const std::string dir = "/share/n" + std::to_string(i);
        in_new_folders.push_back({i * 1.0, Kind::create_dir, dir});
        in_new_folders.push_back({i * 1.0 + 0.1, Kind::write, dir + "/README_RESTORE.txt"});
    }
    std::vector<Ev> harm_elsewhere = with_renames(true, "alice");
    // Keeps the renames but gathers them in a single other folder. Harm by the same actor counts
    // only for the folder in which it happens.
    for (Ev& e : harm_elsewhere)
        if (e.kind == Kind::rename) e.path = "/share/other" + e.path.substr(e.path.rfind('/'));
    std::vector<Ev> own_overwrite;  // the note's own overwrite is no harm to its folder
    // index.html does not look like a note, and overwriting it is a change in its folder. If that
    // change counted as harm, any ordinary name written in enough folders would qualify by itself.
    for (int i = 0; i < 4; ++i) own_overwrite.push_back({i * 1.0, Kind::write, "/share/d" + std::to_string(i) + "/index.html"});
    check_cases(parse_json(R"({"ransom_note": {"directories": 3, "window_seconds": 300}})"), {
        {"renames first, then the note", with_renames(true, "alice"), 1},
        {"the note first, then renames", with_renames(false, "alice"), 1},
        {"another actor renames", with_renames(true, "bob"), 0},
        {"renames in other folders", harm_elsewhere, 0},
        {"a note-like name in folders the actor created", in_new_folders, 0},
        {"an ordinary name overwritten", own_overwrite, 0},
        {"a note-like name in existing folders", notes(0, 3, 1), 1},
    });
}

// ---- one actor, several names ----------------------------------------------------------------

TEST(BehaviourActor, NamesShownTogetherAreOneActorAfterwards) {
    BehaviourRules rules(settings_from(kMass));
    // The write at 0 s comes before the names are linked and stays with the bare SID. Afterwards
    // SID, uid and name lead to one actor, whose changes lie at 3, 4, 5, 7 and 8 s. The write at 6
    // s belongs to another source, where uid 1001 may be somebody else.
    const std::vector<Ev> trace = {
        {0, Kind::write, "/a", "", "", "filer-a", "S-1-5-21-1"},            // the SID alone: its own actor
        {1, Kind::read, "/b", "eve", "", "filer-a", "S-1-5-21-1"},          // name and SID together
        {2, Kind::read, "/c", "", "", "filer-a", "S-1-5-21-1", 1001},       // SID and uid together
        {3, Kind::write, "/d", "", "", "filer-a", "S-1-5-21-1"},
        {4, Kind::write, "/e", "", "", "filer-a", "", 1001},
        {5, Kind::write, "/f", "eve"},
        {6, Kind::write, "/g", "", "", "filer-b", "", 1001},                // another filer: another uid space
        {7, Kind::write, "/h", "eve"},
        {8, Kind::write, "/i", "eve"},
    };
    auto findings = rules.evaluate(make_all(trace));
    ASSERT_EQ(findings.size(), 1u);
    // The name stands for the linked actor even though the first of the counted events carries
    // only the SID. The first event time of 3 s confirms that the write at 0 s was not added
    // afterwards.
    EXPECT_EQ(findings[0].get("affected_users"), Value(List{"CORP\\eve"}));
    EXPECT_EQ(findings[0].get("raw_detection_data").as_map().get("first_event_time"),
              Value("2024-03-01T08:00:03+00:00"));

    // A name seen with two actors belongs to neither.
    BehaviourRules ambiguous(settings_from(kMass));
    // The shared uid appears with two different SIDs, so it can be tied to neither. Four writes
    // under the uid alone and one under S-1 would make five if the first link were kept.
    std::vector<Ev> shared = {{0, Kind::read, "/a", "", "", "filer-a", "S-1", 65534},
                              {0.5, Kind::read, "/b", "", "", "filer-a", "S-2", 65534}};
    for (int i = 0; i < 4; ++i) shared.push_back({1.0 + i, Kind::write, "/w" + std::to_string(i), "", "", "filer-a", "", 65534});
    shared.push_back({6, Kind::write, "/x", "", "", "filer-a", "S-1"});
    EXPECT_TRUE(ambiguous.evaluate(make_all(shared)).empty());
}

// ---- The NFS user in each dialect ----------------------------------------------------------

// A Windows event's items are read from an EventData without namespace only.
std::string event_xml(std::string_view ns_attr, std::string_view unix_item) {
    // Decides by the namespace whether the event is in the Windows form. The empty xmlns on
    // EventData then takes that element and its children out of the namespace declared on the
    // root.
    const bool windows = ns_attr.find("win/2004") != std::string_view::npos;
    return std::string("<Events") + std::string(ns_attr) +
           "><Event><System><EventID>4663</EventID><EventName>Write Object</EventName>"
           "<TimeCreated SystemTime=\"2024-03-01T10:00:00Z\"/><Computer>svm1</Computer></System>" +
           std::string(windows ? "<EventData xmlns=\"\">" : "<EventData>") +
           "<Data Name=\"SubjectIP\">10.1.2.3</Data>" +
           std::string(unix_item) +
           "<Data Name=\"ObjectName\">(vol1);/nfs/home/a.txt</Data><Data Name=\"AccessMask\">2</Data>"
           "</EventData></Event></Events>";
}

TEST(NfsSubjectUnix, UidAndGidInEveryDialect) {
    struct Item {
        const char* xml;
        Value uid, gid;
    };
    // The accepted range runs from 0 to 2147483647, the largest 32-bit signed value. One more, a
    // negative number, a leading space, an exponent, hexadecimal and an empty text all give null,
    // and uid and gid are judged separately. When the item occurs twice the last one replaces the
    // first as a whole, so its missing gid becomes null instead of keeping the 1.
    const Item items[] = {
        {R"(<Data Name="SubjectUnix" Uid="1000" Gid="100" Local="false"/>)", 1000, 100},
        {R"(<Data Name="SubjectUnix" Uid="0" Gid="2147483647"></Data>)", 0, 2147483647},
        {R"(<Data Name="SubjectUnix" Uid="2147483648" Gid="-1"/>)", nullptr, nullptr},
        {R"(<Data Name="SubjectUnix" Uid=" 12" Gid="1e3"/>)", nullptr, nullptr},
        {R"(<Data Name="SubjectUnix" Uid="" Gid="0x10"/>)", nullptr, nullptr},
        {R"(<Data Name="SubjectUnix" Gid="7"/>)", nullptr, 7},
        {R"(<Data Name="SubjectUnix" Uid="1" Gid="1"/><Data Name="SubjectUnix" Uid="2"/>)", 2, nullptr},
        {"", nullptr, nullptr},
    };
    const std::pair<const char*, const char*> dialects[] = {
        {"windows", R"( xmlns="http://schemas.microsoft.com/win/2004/08/events/event")"},
        {"ontap", R"( xmlns="http://www.netapp.com/schemas/ONTAP/2007/AuditLog")"},
        {"plain", ""},
    };
    AuditEventProcessor processor(ProcessorSettings::parse(Json::object()));
    int n = 0;
    for (const auto& [dialect, ns] : dialects) {
        for (const Item& item : items) {
            // The running number is shared by the XML and the EVTX part, so no two items of the
            // test write to the same file.
            const std::string path = ::testing::TempDir() + "nfs_" + std::to_string(n++) + ".xml";
            // The stream is a temporary and closes at the end of the statement, so the file is
            // complete before the parser opens it.
            std::ofstream(path, std::ios::binary) << event_xml(ns, item.xml);
            auto [events, threats] = processor.parse_audit_file(path, "nfs-svm");
            ASSERT_EQ(events.size(), 1u) << dialect << " " << item.xml;
            const AuditEventRecord& r = events[0];
            EXPECT_EQ(r.get("unix_uid"), item.uid) << dialect << " " << item.xml;
            EXPECT_EQ(r.get("unix_gid"), item.gid) << dialect << " " << item.xml;
            // The empty item adds nothing to the raw data; the actor falls back to the uid, then the ip.
            EXPECT_EQ(r.get("raw_event_data").as_text().find("SubjectUnix"), std::string::npos);
            // A uid that was rejected must not leave a half-made actor such as uid: with nothing
            // after it. The event then falls back to the address given in SubjectIP, as it has
            // neither name nor SID.
            EXPECT_EQ(event_actor(r), item.uid.is_int() ? fmt::format("uid:{}", item.uid.as_int()) : "ip:10.1.2.3")
                << dialect << " " << item.xml;
        }
    }
    // The same events as EVTX records.
    for (const Item& item : items) {
        test::EvtxWriter writer;
        // Builds the records from the plain XML form and supplies the ONTAP namespace separately.
        // The expected values are those of the XML files, so both readers have to apply the same
        // number rules.
        for (const auto& e : test::evtx_events_from_xml(event_xml("", item.xml), test::kEvtxOntapNamespace)) writer.add(e);
        const std::string path = ::testing::TempDir() + "nfs_" + std::to_string(n++) + ".evtx";
        writer.write_file(path);
        auto [events, threats] = processor.parse_audit_file(path, "nfs-svm");
        ASSERT_EQ(events.size(), 1u) << "evtx " << item.xml;
        EXPECT_EQ(events[0].get("unix_uid"), item.uid) << "evtx " << item.xml;
        EXPECT_EQ(events[0].get("unix_gid"), item.gid) << "evtx " << item.xml;
    }
}

// ---- Several threads -----------------------------------------------------------------------

// A baseline store in memory, shared by the threads of one set of rules.
class ProfileStore : public BaselineStore {
public:
    // Hands out a copy, so the caller cannot change the stored profile through it. An actor that
    // was not learnt gives nullopt and is not added to the map, which matters because the maps of
    // two runs are compared by size.
    std::optional<BaselineProfile> load(const std::string& actor) override {
        auto it = rows.find(actor);
        if (it == rows.end()) return std::nullopt;
        return it->second;
    }
    void learn(const std::vector<ClosedBucket>& buckets, std::int64_t bucket_seconds, double learning_seconds) override {
        // Indexing creates an empty profile for an actor seen for the first time, and the bucket
        // is then learnt into it.
        for (const ClosedBucket& b : buckets) learn_bucket(rows[b.actor], b.start, bucket_seconds, b.count, learning_seconds, b.fired);
    }
    void raise_level(const std::string& actor, Instant bucket_start, std::int64_t count) override {
        // The qualified name is needed: inside the class, raise_level alone finds this member with
        // its three parameters and hides the free function.
        qv::audit::raise_level(rows[actor], bucket_start, count);
    }
    std::map<std::string, BaselineProfile> rows;
};

// Office traffic of many actors on two filers with, woven in, every attack the rules know: the
// actors of one person under a name, a SID and a uid, an excluded actor, a canary, events without
// an actor, and more counted events in one batch than the rules judge between two sweeps.
std::vector<AuditEventRecord> mixed_burst() {
    std::vector<Ev> trace;
    // A generator with a fixed start value, so each call in a test run builds the same trace. The
    // multiplication wraps around, which is defined for unsigned numbers, and the shift keeps the
    // upper 31 bits because the low bits of such a generator repeat quickly.
    std::uint64_t x = 12345;
    auto next = [&x] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return x >> 33;
    };
    const Kind kinds[] = {Kind::write, Kind::write, Kind::read, Kind::rename, Kind::remove, Kind::create, Kind::delete_access};
    for (int i = 0; i < 72000; ++i) {
        // 72000 events 0.01 s apart make 12 minutes of traffic. With a bucket of one minute the
        // baseline therefore gets several closed buckets to learn from.
        const double at = i * 0.01;
        const std::uint64_t who = next() % 300;
        Ev e{at, kinds[next() % 7]};
        // The source follows from the user number, so a user's traffic stays on one filer and is
        // not split over two windows.
        e.source = who % 3 == 0 ? "filer-b" : "filer-a";
        e.path = fmt::format("/share/u{}/d{}/f{}.docx", who, next() % 20, next() % 400);
        e.user = fmt::format("user{}", who);
        if (who % 5 == 0) {  // known by name and SID, then by the SID alone
            e.sid = fmt::format("S-1-5-21-9-{}", who);
            // About half of these events lose the name and keep the SID. The rules must have
            // linked the two from an event that shows both, whichever thread judges it.
            if (next() % 2 == 0) e.user.clear();
        }
        if (who % 7 == 0) {  // an NFS user: the uid, once with the SID
            e.user.clear();
            e.uid = static_cast<int>(1000 + who);
            if (next() % 4 == 0) e.sid = fmt::format("S-1-5-21-9-{}", who);
        }
        if (who == 299) e.user = "backup";
        // 298 is divisible by neither 5 nor 7, so no SID or uid was set above. Clearing the name
        // leaves the event without any actor. 299 is likewise free of both and is known by its
        // excluded name alone.
        if (who == 298) e.user.clear();  // nobody: the canaries only
        if (next() % 50 == 0) e.result = "Audit Failure";
        if (next() % 997 == 0) e.path = "/share/.canary/decoy.docx";
        trace.push_back(e);
        // Every 600th event an attacker's rename, delete, note and denial.
        if (i % 6 == 0 && i > 20000 && i < 50000) {
            // The added events come at every sixth position between 20000 and 50000, which is one
            // rename and one deletion each 0.06 s from about 200 s to 500 s. That gives 40 renames
            // in under 3 s. They share the time of the office event, so the trace stays in order.
            Ev r{at, Kind::rename};
            r.user = "mallory";
            r.path = fmt::format("/share/dept/d{}/doc{}.xlsx", i % 37, i);
            trace.push_back(r);
            Ev d{at, Kind::remove};
            d.user = "trudy";
            d.source = "filer-b";
            d.path = fmt::format("/share/dept/d{}/old{}.pdf", i % 11, i);
            trace.push_back(d);
            if (i % 60 == 0) {
                // Each 0.6 s one note and one refusal. The notes move through the same 37 folders
                // in which mallory renames files, and eight folders are reached with eight notes.
                // The refusals go round 13 folders.
                Ev n{at, Kind::write};
                n.user = "mallory";
                n.path = fmt::format("/share/dept/d{}/README_RESTORE.txt", i % 37);
                trace.push_back(n);
                Ev f{at, Kind::read};
                f.user = "eve";
                f.result = "Audit Failure";
                f.path = fmt::format("/share/hr/d{}/pay.xlsx", i % 13);
                trace.push_back(f);
            }
        }
    }
    std::vector<AuditEventRecord> events = make_all(trace);
    // The id is the position in the whole trace. Findings carry the id of the event that raised
    // them, so a run that fires one event earlier or later gives a different row.
    for (std::size_t i = 0; i < events.size(); ++i) events[i].set("unique_id", fmt::format("u{}", i));
    return events;
}

TEST(BehaviourThreads, FindingsAreThoseOfOneThreadInTheSameOrder) {
    const std::vector<AuditEventRecord> events = mixed_burst();
    Json section = parse_json(R"({
        "mass_change": {"count": 150, "window_seconds": 30}, "extension_storm": {"count": 25},
        "rename_storm": {"count": 40, "window_seconds": 30}, "mass_delete": {"count": 100, "window_seconds": 30},
        "access_denied_storm": {"count": 30, "directories": 5}, "ransom_note": {"directories": 8},
        "canary_files": ["/share/.canary/*"], "exclude_actors": ["CORP\\backup"],
        "baseline": {"bucket_minutes": 1, "new_actor_floor": 60}})");
    // Batches of a cycle's sizes: the first holds more counted events than lie between two sweeps.
    const std::size_t cuts[] = {0, 70000, 71000, 71500, events.size()};
    // What one run leaves behind: the findings as text, the profiles learnt and the size of the
    // remaining state. Equal findings alone would not show that a thread kept events too long or
    // learnt a bucket twice.
    struct Run {
        std::vector<std::string> findings;
        std::map<std::string, BaselineProfile> learnt;
        std::size_t held_events, held_actors;
    };
    auto run = [&](std::size_t threads) {
        // Only the number of threads differs between runs. The store and the rules are made anew,
        // so nothing learnt in one run can influence the next.
        section["threads"] = threads;
        ProfileStore store;
        BehaviourRules rules(settings_from(section), &store);
        EXPECT_EQ(rules.threads(), threads);
        Run out;
        for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
            const std::vector<AuditEventRecord> batch(events.begin() + static_cast<std::ptrdiff_t>(cuts[c]),
                                                      events.begin() + static_cast<std::ptrdiff_t>(cuts[c + 1]));
            // Turns the complete row into text, so a difference in any field is noticed, and keeps
            // the order in which evaluate() returned the rows.
            for (const ThreatRecord& f : rules.evaluate(batch)) out.findings.push_back(to_json_text(to_json(Value(f))));
        }
        out.learnt = store.rows;
        out.held_events = rules.held_events();
        out.held_actors = rules.held_actors();
        return out;
    };
    // The single-threaded run is the reference for the others. The checks that follow make sure it
    // contains findings of each rule and none of the excluded actor; a reference that lacked a
    // rule would let differences in that rule go unnoticed.
    const Run one = run(1);
    // Every rule has its say, so the comparison covers each.
    for (const char* rule : {"mass_change", "extension_storm", "rename_storm", "mass_delete", "access_denied_storm",
                             "ransom_note", "canary_files", "baseline"})
        EXPECT_TRUE(std::any_of(one.findings.begin(), one.findings.end(),
                                [&](const std::string& f) { return f.find(fmt::format("\"detection_rule\": \"{}\"", rule)) != std::string::npos; }))
            << rule;
    EXPECT_FALSE(std::any_of(one.findings.begin(), one.findings.end(),
                             [](const std::string& f) { return f.find("CORP\\\\backup") != std::string::npos; }));
    // With no profiles learnt, the loop over them below would compare nothing and pass.
    ASSERT_FALSE(one.learnt.empty());
    for (std::size_t threads : {2u, 4u, 7u}) {
        const Run many = run(threads);
        // The sizes must agree before the rows are compared by index. The same holds for the
        // profiles below, where at() would throw for an actor that is absent.
        ASSERT_EQ(many.findings.size(), one.findings.size()) << threads;
        for (std::size_t i = 0; i < one.findings.size(); ++i) EXPECT_EQ(many.findings[i], one.findings[i]) << threads << " #" << i;
        EXPECT_EQ(many.held_events, one.held_events) << threads;
        EXPECT_EQ(many.held_actors, one.held_actors) << threads;
        ASSERT_EQ(many.learnt.size(), one.learnt.size()) << threads;
        for (const auto& [actor, p] : one.learnt) {
            const BaselineProfile& q = many.learnt.at(actor);
            EXPECT_EQ(q.bins, p.bins) << threads << " " << actor;
            EXPECT_EQ(q.fired_bucket.micros, p.fired_bucket.micros) << threads << " " << actor;
        }
    }
}

// A batch that could not be stored is given back on every thread alike: judged again, it raises
// its findings again and counts once.
TEST(BehaviourThreads, ASourceCheckpointRestoresEveryThreadsPart) {
    // The added attacks begin at position 20004, inside the second batch. The first one only fills
    // the windows, so there is a state to go back to.
    const std::vector<AuditEventRecord> events = mixed_burst();
    // The attacks begin in the second batch.
    const std::vector<AuditEventRecord> first(events.begin(), events.begin() + 15000);
    const std::vector<AuditEventRecord> second(events.begin() + 15000, events.begin() + 40000);
    Json section = parse_json(R"({"mass_change": {"count": 150, "window_seconds": 30}, "rename_storm": {"count": 40},
        "mass_delete": {"count": 100, "window_seconds": 30}, "threads": 4})");
    // One set of rules goes through a failure and a second reading, the other judges each batch
    // once. Both get the same first batch, so any later difference comes from the checkpoint.
    BehaviourRules rules(settings_from(section));
    BehaviourRules straight(settings_from(section));
    rules.evaluate(first);
    straight.evaluate(first);
    for (const char* source : {"filer-a", "filer-b"}) {
        std::vector<AuditEventRecord> of_source;
        for (const AuditEventRecord& e : second)
            if (e.get("source_system").as_text() == source) of_source.push_back(e);
        // Taken separately for each source just before its events are judged. The second round
        // therefore runs with the first source already final, and restoring filer-b must leave
        // filer-a as it is.
        auto kept = rules.checkpoint(source);
        const auto failed = rules.evaluate(of_source);
        rules.restore(std::move(kept));
        const auto again = rules.evaluate(of_source);
        // The reference reads the events once. The failed reading has to match it too, since
        // taking a checkpoint must not change what the rules find.
        const auto once = straight.evaluate(of_source);
        EXPECT_EQ(rules_of(failed), rules_of(once)) << source;
        EXPECT_EQ(rules_of(again), rules_of(once)) << source;
        // Two empty lists would also be equal. Renames by mallory on filer-a and deletions by
        // trudy on filer-b make sure that both sources have something to find.
        EXPECT_FALSE(once.empty()) << source;
    }
    // Events counted twice, or left behind by the failed reading on one of the threads, would show
    // as a higher number here even when the findings agree.
    EXPECT_EQ(rules.held_events(), straight.held_events());
    EXPECT_EQ(rules.held_actors(), straight.held_actors());
}

}  // namespace
}  // namespace qv::audit

