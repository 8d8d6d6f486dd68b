/*
 * Checks the rules that turn one audit event into threat records: a listed file extension, a
 * rename to a listed extension and a suspicious pattern in the path. Most tests build settings
 * with section() and an event with record(), pass the event to the rules and compare the threats
 * field by field, in the order the rules fire. Others cover the limits of pattern matching, the
 * on/off switch and settings that must be refused. The last test goes through the whole processor,
 * from an XML fixture to the threats.
 */
#include "quorvelmar/audit/rules/threat_rules.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "quorvelmar/audit/audit_processor.h"

namespace qv {
// GoogleTest finds these overloads by argument-dependent lookup, so they must sit in namespace qv
// beside the types. A failed comparison then shows readable JSON.
void PrintTo(const Value& v, std::ostream* os) { *os << to_json_text(to_json(v)); }
void PrintTo(const Map& m, std::ostream* os) { *os << to_json_text(to_json(Value(m))); }
}  // namespace qv

namespace qv::audit {
namespace {

// Wraps the two lists in the shape the settings parser expects. The switch is left out, so the
// rules run with its default.
Json section(Json extensions, Json patterns = Json::array()) {
    return {{"file_extension_monitoring", std::move(extensions)}, {"suspicious_patterns", std::move(patterns)}};
}

// The fields the rules read, as the reader makes them.
AuditEventRecord record(Value file_path, Value extension, Value action = "file_access", Value old_path = nullptr,
                        Value new_path = nullptr) {
    AuditEventRecord r;
    // Renames get the event id 9999 and everything else 4663; the expected raw data below repeats
    // the latter.
    r.push_back("event_id", action == Value("file_rename") ? Value(9999) : Value(4663));
    r.push_back("source_system", "filer-a");
    r.push_back("username", "jdoe");
    r.push_back("file_path", std::move(file_path));
    r.push_back("file_extension", std::move(extension));
    r.push_back("action_type", std::move(action));
    r.push_back("old_path", std::move(old_path));
    r.push_back("new_path", std::move(new_path));
    return r;
}

TEST(ThreatRules, SuspiciousExtensionGivesOneHighThreat) {
    ThreatRules rules(ThreatSettings::parse(section({"crypted"})));
    // The extension is handed over in lower case while the path keeps its capitals. The rule
    // compares the extension field, and the path is reported as it stands.
    auto threats = rules.detect_threats(record("/a/DOC.CRYPTED", "crypted"));
    ASSERT_EQ(threats.size(), 1u);
    const Map expected{
        {"threat_type", "ransomware"},
        {"severity", "high"},
        {"confidence_score", 0.8},
        {"detection_rule", "suspicious_file_extension"},
        {"detection_reason", "File with suspicious extension: .crypted"},
        {"affected_files", List{"/a/DOC.CRYPTED"}},
        {"affected_users", List{"jdoe"}},
        {"source_system", "filer-a"},
        {"attack_vector", "file_encryption"},
        {"raw_detection_data", Map{{"extension", "crypted"}, {"event_type", "file_access"}, {"event_id", 4663}}},
    };
    EXPECT_EQ(threats[0], expected);
    std::size_t i = 0;
    // Walks the threat's keys in step with kThreatFields, so the order of the fields is fixed as
    // well as their content.
    for (const auto& [key, value] : threats[0]) EXPECT_EQ(key, kThreatFields[i++]);

    // Entries are compared exactly as written.
    EXPECT_TRUE(ThreatRules(ThreatSettings::parse(section({".crypted"}))).detect_threats(record("/a/DOC.CRYPTED", "crypted")).empty());
    // The event says "crypted", so neither an entry with a leading dot nor one in capitals equals
    // it. Settings must list extensions in lower case and without the dot.
    EXPECT_TRUE(ThreatRules(ThreatSettings::parse(section({"CRYPTED"}))).detect_threats(record("/a/DOC.CRYPTED", "crypted")).empty());
}

TEST(ThreatRules, RenameToASuspiciousExtensionGivesBothRulesInOrder) {
    ThreatRules rules(ThreatSettings::parse(section({"crypted"})));
    AuditEventRecord r = record("/a/doc.txt.crypted", "crypted", "file_rename", "(v);/a/doc.txt", "(v);/a/doc.txt.crypted");
    // An unknown user still gives a list of one null, not an empty list, as affected_users below
    // expects.
    r.set("username", nullptr);
    auto threats = rules.detect_threats(r);
    ASSERT_EQ(threats.size(), 2u);
    EXPECT_EQ(threats[0].get("severity"), Value("high"));
    // The extension rule reports file_path, while the rename rule reports the old and new paths
    // with their "(v);" prefix.
    EXPECT_EQ(threats[0].get("affected_files"), Value(List{"/a/doc.txt.crypted"}));
    const Map expected{
        {"threat_type", "ransomware"},
        {"severity", "critical"},
        {"confidence_score", 0.9},
        {"detection_rule", "file_encryption_rename"},
        {"detection_reason", "File renamed to suspicious extension: txt -> crypted"},
        {"affected_files", List{"(v);/a/doc.txt", "(v);/a/doc.txt.crypted"}},
        {"affected_users", List{nullptr}},
        {"source_system", "filer-a"},
        {"attack_vector", "file_encryption"},
        {"raw_detection_data", Map{{"old_path", "(v);/a/doc.txt"},
                                   {"new_path", "(v);/a/doc.txt.crypted"},
                                   {"old_extension", "txt"},
                                   {"new_extension", "crypted"}}},
    };
    EXPECT_EQ(threats[1], expected);
}

TEST(ThreatRules, RenameRuleNeedsBothPathsAndAChangedExtension) {
    ThreatRules rules(ThreatSettings::parse(section({"crypted"})));
    // The extension is crypted before and after, so the rename rule stays silent and the single
    // threat comes from the extension rule.
    auto same = rules.detect_threats(record("/a/y.crypted", "crypted", "file_rename", "/a/x.crypted", "/a/y.crypted"));
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].get("detection_rule"), Value("suspicious_file_extension"));
    EXPECT_EQ(rules.detect_threats(record("/a/y.crypted", "crypted", "file_rename", nullptr, "/a/y.crypted")).size(), 1u);
    // An empty old path counts as missing, just like the null one above.
    EXPECT_EQ(rules.detect_threats(record("/a/y.crypted", "crypted", "file_rename", "", "/a/y.crypted")).size(), 1u);
    // Not a rename: no rule 2 even with both paths.
    EXPECT_EQ(rules.detect_threats(record("/a/y.crypted", "crypted", "file_access", "/a/x.txt", "/a/y.crypted")).size(),
              1u);
    // The new extension alone decides rule 2, whatever the record's own extension.
    auto only_rule2 = rules.detect_threats(record("/a/y.doc", "doc", "file_rename", "/a/x.txt", "/a/y.CRYPTED/"));
    ASSERT_EQ(only_rule2.size(), 1u);
    EXPECT_EQ(only_rule2[0].get("detection_reason"), Value("File renamed to suspicious extension: txt -> crypted"));
}

TEST(ThreatRules, FirstMatchingPatternInListOrder) {
    // Both patterns occur in README_DECRYPT. The list order decides, so "decrypt" is reported
    // although "readme" stands earlier in the name, and the search stops after one threat.
    ThreatRules rules(ThreatSettings::parse(section(Json::array(), {"decrypt", "readme"})));
    auto threats = rules.detect_threats(record("/share/README_DECRYPT.txt", "txt"));
    ASSERT_EQ(threats.size(), 1u);
    const Map expected{
        {"threat_type", "suspicious_activity"},
        {"severity", "medium"},
        {"confidence_score", 0.6},
        {"detection_rule", "suspicious_filename_pattern"},
        {"detection_reason", "Suspicious filename pattern detected: decrypt"},
        {"affected_files", List{"/share/README_DECRYPT.txt"}},
        {"affected_users", List{"jdoe"}},
        {"source_system", "filer-a"},
        {"attack_vector", "suspicious_naming"},
        {"raw_detection_data", Map{{"pattern", "decrypt"}, {"file_path", "/share/README_DECRYPT.txt"}}},
    };
    EXPECT_EQ(threats[0], expected);
}

TEST(ThreatRules, PatternSearch) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    // "\d{3}" fails on x12y because there are just two digits in a row. "straße" does not match
    // STRASSE because folding works character by character and does not expand ß to ss. The last
    // row has a \xc3 lead byte followed by "/", an incomplete UTF-8 sequence, so the whole path is
    // unmatchable even though "decrypt" is in it.
    const Case cases[] = {
        {"decrypt", "/x/HOW_TO_DECRYPT.html", true},   // case-insensitive, unanchored
        {"^/share", "/share/a", true},
        {"^/share", "/data/share/a", false},
        {"\\.(locked|enc)$", "/a/b.LOCKED", true},
        {"\\.(locked|enc)$", "/a/b.locked.txt", false},
        {"r[a-z]+me", "/a/ReadMe.txt", true},
        {"\\d{3}", "/a/x12y", false},
        {"straße", "/a/STRASSE", false},
        {"ä", "/a/Ä.txt", true},  // Unicode case folding
        {"ä", "/a/a.txt", false},
        {"decrypt", "/a/é/DECRYPT.txt", true},     // non-ASCII path, checked by PCRE2
        {"decrypt", "/a/\xff/decrypt.txt", false},  // not UTF-8: a matching error, no match
        {"decrypt", "/a/\xc3\xa9\xc3/decrypt", false},
    };
    for (const Case& c : cases) {
        ThreatRules rules(ThreatSettings::parse(section(Json::array(), {c.pattern})));
        // Calls the pattern rule directly, so the extension and rename rules cannot affect the
        // outcome.
        EXPECT_EQ(rules.detect_suspicious_patterns(record(c.path, nullptr), c.path).has_value(), c.matches)
            << c.pattern << " in " << c.path;
    }
}

TEST(ThreatRules, CatastrophicPatternCountsAsNoMatch) {
    // Exponential backtracking without a limit (no literal lets the engine give up early).
    ThreatRules rules(ThreatSettings::parse(section(Json::array(), {"(x+x+)+$"})));
    // The closing "!" keeps "$" from matching after the x's, which makes the engine try the many
    // ways of splitting 5000 x's between the nested repeats.
    const std::string path = "/" + std::string(5000, 'x') + "!";
    auto start = std::chrono::steady_clock::now();
    // Giving up must look like no match, not like an exception, so that one bad pattern cannot
    // stop the processing of events.
    EXPECT_FALSE(rules.detect_suspicious_patterns(record(path, nullptr), path).has_value());
    // The bound is generous so that slow machines pass, yet far below what unlimited backtracking
    // would need.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ThreatRules, SwitchAndDefaults) {
    const Json everything = {{"file_extension_monitoring", {"crypted"}}, {"suspicious_patterns", {"doc"}}};
    // Chosen to trip all three rules at once: the extension is listed, it changed from txt to
    // crypted, and the path contains "doc".
    const AuditEventRecord rename =
        record("/a/doc.crypted", "crypted", "file_rename", "/a/doc.txt", "/a/doc.crypted");
    // The settings have no switch here, so three threats show that detection is on by default.
    ASSERT_EQ(ThreatRules(ThreatSettings::parse(everything)).detect_threats(rename).size(), 3u);

    struct Case {
        Json value;
        bool on;
    };
    // The switch goes by whether the value is empty, not by its meaning: false, null, 0, empty
    // text and empty containers turn it off. The text "false" is not empty and so turns it on.
    const Case cases[] = {{false, false}, {nullptr, false}, {0, false},       {"", false},  {Json::array(), false},
                          {Json::object(), false}, {true, true}, {"false", true}, {1, true}, {{1}, true}};
    for (const Case& c : cases) {
        Json s = everything;
        s["enable_ransomware_detection"] = c.value;
        ThreatRules rules(ThreatSettings::parse(s));
        EXPECT_EQ(rules.enabled(), c.on) << c.value.dump();
        EXPECT_EQ(rules.detect_threats(rename).size(), c.on ? 3u : 0u) << c.value.dump();
    }

    // With no settings at all the rules are enabled but have empty lists, so even this rename
    // raises nothing.
    ThreatRules absent(ThreatSettings::parse(nullptr));
    EXPECT_TRUE(absent.enabled());
    EXPECT_TRUE(absent.detect_threats(rename).empty());
}

TEST(ThreatRules, EventWithoutObjectRaisesNothing) {
    // The empty extension and ".*" would both match an empty text, so this setup shows that a null
    // path or extension is skipped and not treated as empty.
    ThreatRules rules(ThreatSettings::parse(section({"crypted", ""}, {".*"})));
    EXPECT_TRUE(rules.detect_threats(record(nullptr, nullptr)).empty());
}

TEST(ThreatRules, EmptyExtensionEntryMatchesNamesWithoutExtension) {
    ThreatRules rules(ThreatSettings::parse(section({""})));
    // The extension is empty, not null, which is what makes it equal to the "" entry. The reason
    // then ends in a bare dot.
    auto threats = rules.detect_threats(record("/a/README", ""));
    ASSERT_EQ(threats.size(), 1u);
    EXPECT_EQ(threats[0].get("detection_reason"), Value("File with suspicious extension: ."));
}

TEST(ThreatRules, UnusableSettingsFailConstruction) {
    // The first pattern is valid, but one that cannot be compiled is enough to refuse the whole
    // list.
    EXPECT_THROW(ThreatRules(ThreatSettings::parse(section(Json::array(), {"ok", "(unclosed"}))), std::invalid_argument);
    // Values of the wrong type are refused by the parse, naming the key.
    const std::pair<Json, const char*> refused[] = {
        {section(Json::array(), {42}), "threat_detection.suspicious_patterns[0]: not a text (got 42)"},
        {Json::array(), "threat_detection: not a map (got [])"},
        {section("crypted"), "threat_detection.file_extension_monitoring: not a list (got \"crypted\")"},
    };
    for (const auto& [value, error] : refused) {
        try {
            ThreatSettings::parse(value);
            // Reached only if the parse returned normally; without it an accepted value would pass
            // the test unnoticed.
            ADD_FAILURE() << value.dump() << " accepted";
        } catch (const SettingsError& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
    // A non-text extension can never equal an extension: ignored.
    EXPECT_EQ(ThreatRules(ThreatSettings::parse(section({"crypted", 5}))).suspicious_extensions().size(), 1u);
}

TEST(ThreatRules, ReaderHandsEveryNewEventToTheRules) {
    // The processor takes the rules from the "threat_detection" key of its own configuration, so
    // the section is nested one level deeper than in the tests above.
    const Json config = {{"threat_detection",
                          {{"file_extension_monitoring", {"crypted"}}, {"suspicious_patterns", {"plan"}}}}};
    AuditEventProcessor processor(ProcessorSettings::parse(config));
    const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/audit/fixtures/ontap_events.xml";
    auto [events, threats] = processor.parse_audit_file(fixtures, "filer-a");
    ASSERT_EQ(events.size(), 3u);
    ASSERT_EQ(threats.size(), 3u);  // the rename: extension, rename, then the pattern
    EXPECT_EQ(threats[0].get("detection_rule"), Value("suspicious_file_extension"));
    EXPECT_EQ(threats[1].get("detection_rule"), Value("file_encryption_rename"));
    EXPECT_EQ(threats[2].get("detection_rule"), Value("suspicious_filename_pattern"));
    // The pattern rule reports the plain path, without a volume prefix.
    EXPECT_EQ(threats[2].get("affected_files"), Value(List{"/dept/hr/asmith/plan.txt.crypted"}));
    EXPECT_EQ(threats[1].get("affected_users"), Value(List{"asmith"}));

    // Events before the watermark raise nothing (those at its instant are read again).
    Instant newest{0};
    // Takes the maximum over all events, so the test does not depend on their order in the
    // fixture.
    for (const auto& e : events) newest = std::max(newest, e.get("time_created").as_instant());
    // The watermark is inclusive, so one microsecond is added to put it just past the newest
    // event. With the newest instant itself, that event would be read again and could raise its
    // threats a second time.
    auto later = processor.parse_audit_file(fixtures, "filer-a", Instant{newest.micros + 1});
    EXPECT_TRUE(later.first.empty());
    EXPECT_TRUE(later.second.empty());
}

}  // namespace
}  // namespace qv::audit
