/*
 * Checks reading a JSON configuration through a SettingsReader, whose root node leads by key and
 * index to nodes with typed reads. A read returns the value, returns a fallback when there is
 * none, or throws a SettingsError that names the path and the offending value. The reads also
 * teach the reader which keys exist: unknown_keys, asked after them, reports the document's other
 * keys. Two helpers run a read function over a document, error_of for the message and
 * unknown_after for the list of unknown keys.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quorvelmar/settings_reader.h"

namespace qv {
namespace {

// Returns the message as text, so a case is one string comparison; a read that succeeds gives "(no
// error)", which matches none of the expected messages. The reader is built outside the try block,
// so only errors from root() and from the read itself are turned into text.
std::string error_of(const Json& document, const std::function<void(SettingsNode)>& read) {
    SettingsReader reader(document);
    try {
        read(reader.root());
    } catch (const SettingsError& e) {
        return e.what();
    }
    return "(no error)";
}

// The message has a fixed shape: path, what was expected with its range or choices, then the value
// as JSON in brackets. Indexes join the path without a dot, as in l[0][0].x.
TEST(SettingsReader, EachTypedReadNamesThePathOfTheBadValue) {
    struct Case {
        const char* document;
        std::function<void(SettingsNode)> read;
        const char* error;
    };
    // Some cases guard a boundary. 18446744073709551615 lies above the signed 64-bit range and
    // must be refused and shown unchanged, not wrapped to a negative number. The text "10" is
    // refused without NumberTexts::read, and "inf" even with it. A key looked up inside a list
    // blames the list itself, "p", not "p.x". A very long value is cut in the message, and fail()
    // on an absent key leaves out the "got" part.
    const Case cases[] = {
        {R"({"audit_sources": [{}, {}, {"file_pattern": 5}]})",
         [](SettingsNode r) { r["audit_sources"].items()[2]["file_pattern"].text(); },
         "audit_sources[2].file_pattern: not a text (got 5)"},
        {R"({"threat_detection": {"behaviour": {"mass_change": {"count": "three hundred"}}}})",
         [](SettingsNode r) { r["threat_detection"]["behaviour"]["mass_change"]["count"].integer(200, 1, 1000000); },
         "threat_detection.behaviour.mass_change.count: not a whole number from 1 to 1000000 (got \"three hundred\")"},
        {R"({"m": {"count": -5}})", [](SettingsNode r) { r["m"]["count"].integer(1, 1, 10); },
         "m.count: not a whole number from 1 to 10 (got -5)"},
        {R"({"m": {"count": 2.5}})", [](SettingsNode r) { r["m"]["count"].integer(1, 1, 10); },
         "m.count: not a whole number from 1 to 10 (got 2.5)"},
        {R"({"m": {"count": 18446744073709551615}})", [](SettingsNode r) { r["m"]["count"].integer(1, 1, 10); },
         "m.count: not a whole number from 1 to 10 (got 18446744073709551615)"},
        {R"({"p": {"interval": "inf"}})",
         [](SettingsNode r) { r["p"]["interval"].number(10, 0, 31536000, NumberTexts::read); },
         "p.interval: not a number from 0 to 31536000 (got \"inf\")"},
        {R"({"p": {"interval": "10"}})", [](SettingsNode r) { r["p"]["interval"].number(10, 0, 100); },
         "p.interval: not a number from 0 to 100 (got \"10\")"},
        {R"({"p": {"ratio": 1.5}})", [](SettingsNode r) { r["p"]["ratio"].number(0, 0, 0.5); },
         "p.ratio: not a number from 0 to 0.5 (got 1.5)"},
        {R"({"p": {"enabled": "yes"}})", [](SettingsNode r) { r["p"]["enabled"].boolean(true); },
         "p.enabled: not true or false (got \"yes\")"},
        {R"({"p": {"names": ["a", 1]}})", [](SettingsNode r) { r["p"]["names"].texts(); },
         "p.names: not a list of texts (got [\"a\", 1])"},
        {R"({"p": {"names": "a"}})", [](SettingsNode r) { r["p"]["names"].texts(); },
         "p.names: not a list of texts (got \"a\")"},
        {R"({"p": [1]})", [](SettingsNode r) { r["p"]["x"].text(); }, "p: not a map (got [1])"},
        {R"({"p": 3})", [](SettingsNode r) { r["p"].map(); }, "p: not a map (got 3)"},
        {R"({"p": {}})", [](SettingsNode r) { r["p"].items(); }, "p: not a list (got {})"},
        {R"({"s": {"interval": "week"}})", [](SettingsNode r) { r["s"]["interval"].choice({"day", "month"}, "day"); },
         "s.interval: not one of \"day\", \"month\" (got \"week\")"},
        {R"({"l": [[{"x": true}]]})", [](SettingsNode r) { r["l"].items()[0].items()[0]["x"].text(); },
         "l[0][0].x: not a text (got true)"},
        {R"({"n": {"long": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
         [](SettingsNode r) { r["n"]["long"].integer(0, 0, 1); },
         "n.long: not a whole number from 0 to 1 (got \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...)"},
        {R"({"d": {"port": 5432}})", [](SettingsNode r) { r["d"]["port"].fail("refused by the server"); },
         "d.port: refused by the server (got 5432)"},
        {R"({})", [](SettingsNode r) { r["d"]["name"].fail("required"); }, "d.name: required"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(parse_json(c.document), c.read), c.error) << c.document;

    // The read function does nothing here, so the error comes from root(): a document whose top
    // level is a list is refused before any key is read.
    EXPECT_EQ(error_of(parse_json("[1]"), [](SettingsNode) {}), "the configuration is not a map");
}

// A wrong value throws, but an absent one gives the fallback, and so does null in every read here
// except truth().
TEST(SettingsReader, AbsentAndNullGiveTheFallbackAndGoodValuesReadAsWritten) {
    const Json document = parse_json(R"({
        "a": {"text": "x", "none": null, "n": 2.5, "whole": 300.0, "big": 9007199254740993, "t": "2.5",
              "on": "yes", "off": 0, "nul": null, "list": ["a", "b"], "flag": false, "kind": "month"}})");
    SettingsReader reader(document);
    SettingsNode a = reader.root()["a"];
    EXPECT_EQ(a["text"].text("d"), "x");
    EXPECT_EQ(a["none"].text("d"), "d");
    EXPECT_EQ(a["absent"].text("d"), "d");
    // Without a fallback to give, the optional reads return nullopt for an absent key, and for
    // null too, as the optional_integer line shows.
    EXPECT_EQ(a["absent"].optional_text(), std::nullopt);
    // A key written with null counts as not present, although it stands in the document.
    EXPECT_FALSE(a["none"].present());
    EXPECT_TRUE(a["text"].present());
    EXPECT_EQ(a["n"].number(0, 0, 10), 2.5);
    // The value is the text "2.5"; NumberTexts::read is what allows a number written as text.
    EXPECT_EQ(a["t"].number(0, 0, 10, NumberTexts::read), 2.5);
    // 300.0 is whole, so it reads as 300, while 2.5 is refused as an integer in the test above.
    EXPECT_EQ(a["whole"].integer(0, 1, 1000), 300);
    // This is 2^53 + 1, which a double cannot hold: read through a double it would come back as
    // 9007199254740992.
    EXPECT_EQ(a["big"].integer(0, 0, INT64_MAX), 9007199254740993);
    EXPECT_EQ(a["absent"].integer(7, 1, 10), 7);
    EXPECT_EQ(a["none"].optional_integer(1, 10), std::nullopt);
    // The truth rule: present values by their truth, null off, absent the fallback.
    EXPECT_TRUE(a["on"].truth(false));
    EXPECT_FALSE(a["off"].truth(true));
    // Here null differs from absent: it gives false although the fallback is true.
    EXPECT_FALSE(a["nul"].truth(true));
    EXPECT_TRUE(a["absent"].truth(true));
    EXPECT_FALSE(a["flag"].boolean(true));
    EXPECT_TRUE(a["absent"].boolean(true));
    EXPECT_EQ(a["list"].texts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a["absent"].texts({"z"}), (std::vector<std::string>{"z"}));
    EXPECT_EQ(a["kind"].choice({"day", "month"}, "day"), "month");
    EXPECT_EQ(a["absent"].choice({"day", "month"}, "day"), "day");
    // Below an absent map everything is absent, not an error.
    EXPECT_EQ(reader.root()["gone"]["deeper"]["still"].integer(3, 1, 5), 3);
    // An absent list reads as an empty one, so callers can loop over it without testing for it
    // first.
    EXPECT_TRUE(reader.root()["gone"].items().empty());
    EXPECT_EQ(a["text"].path(), "a.text");
}

// The order matters: unknown_keys goes by the keys asked for so far, so asking before the read
// function has run would report known keys as unknown.
std::vector<std::string> unknown_after(const char* text, const std::function<void(SettingsNode)>& read) {
    const Json document = parse_json(text);
    SettingsReader reader(document);
    read(reader.root());
    return reader.unknown_keys();
}

using Lines = std::vector<std::string>;

// A suggestion is given as a full path, with the index of the entry that holds the slip, so it can
// be found in a long list.
TEST(SettingsReader, UnknownKeysAreNamedOnceWithTheNearestKnownKey) {
    // Reads the way a real program would. The chain down to mass_change and ransom_note makes
    // those keys known even in documents that lack them, and that is where the suggestions come
    // from.
    auto read_collector = [](SettingsNode r) {
        r["audit_sources"].items();
        for (SettingsNode s : r["audit_sources"].items()) {
            s["name"].text();
            s["file_pattern"].text();
            s["enabled"].truth(true);
        }
        SettingsNode mass = r["threat_detection"]["behaviour"]["mass_change"];
        mass["count"].integer(1, 1, 10);
        mass["enabled"].boolean(true);
        r["threat_detection"]["behaviour"]["ransom_note"]["directories"].integer(1, 1, 10);
    };
    // A misspelt section with a whole subtree is one line, not one per key below it.
    EXPECT_EQ(unknown_after(R"({"audit_source": [{"name": "a", "x": 1}]})", read_collector),
              Lines{"unknown key 'audit_source' — did you mean 'audit_sources'?"});
    // One letter too many, in a nested section: the suggestion repeats the whole path, and the
    // "count" below the misspelt key gets no line of its own.
    EXPECT_EQ(unknown_after(R"({"threat_detection": {"behaviour": {"mass_changes": {"count": 3}}}})", read_collector),
              Lines{"unknown key 'threat_detection.behaviour.mass_changes' — did you mean "
                    "'threat_detection.behaviour.mass_change'?"});
    // Swapped letters and another case are slips too; a key like no other gets no guess.
    EXPECT_EQ(unknown_after(R"({"audit_sources": [{"name": "a", "enabeld": false}, {"Name": "b", "colour": 1}]})",
                            read_collector),
              (Lines{"unknown key 'audit_sources[0].enabeld' — did you mean 'audit_sources[0].enabled'?",
                     "unknown key 'audit_sources[1].Name' — did you mean 'audit_sources[1].name'?",
                     "unknown key 'audit_sources[1].colour'"}));
    // A key read in one entry is known in every entry, and a key asked for but absent is known.
    EXPECT_EQ(unknown_after(R"({"audit_sources": [{"name": "a"}, {"file_pattern": "*.xml"}]})", read_collector), Lines{});
    // A plural slip of two steps is still a slip.
    EXPECT_EQ(unknown_after(R"({"threat_detection": {"behaviour": {"ransom_note": {"directorys": 2}}}})", read_collector),
              Lines{"unknown key 'threat_detection.behaviour.ransom_note.directorys' — did you mean "
                    "'threat_detection.behaviour.ransom_note.directories'?"});
}

// Four ways to deal with keys that a plain read does not cover: taking a section whole, walking a
// map with free keys, declaring names, and listing keys.
TEST(SettingsReader, SectionsReadElsewhereAndUserKeyedMapsRaiseNoWarning) {
    auto read = [](SettingsNode r) {
        // as_is takes the section whole, so nothing inside it is reported, however deep; its
        // unread neighbour smtp still is.
        Json telegram = r["alerting"]["telegram"].as_is();
        EXPECT_EQ(telegram["bot_token"], "t");
        // The labels are chosen by the user and count as known through members(), but the keys
        // inside a label are checked as usual: "shade" was never asked for.
        for (auto& [label, value] : r["labels"].members()) value["colour"].text();
        SettingsNode off = r["off"];
        // Makes the names known without reading them, as for a section that is switched off; a
        // slip beside them is still found.
        off.declare({"name", "audit_dir"});
        // Listing the keys does not make them known. The enable_ keys become known by being read
        // in the loop, so "behavior" is still reported.
        std::vector<std::string> td = r["threat_detection"].keys();
        for (const std::string& key : td)
            if (key.rfind("enable_", 0) == 0) r["threat_detection"][key].truth(false);
    };
    EXPECT_EQ(unknown_after(R"({"alerting": {"telegram": {"bot_token": "t", "anything": {"deep": 1}}, "smtp": {}},
                               "labels": {"x": {"colour": "red"}, "y": {"colour": "blue", "shade": 1}},
                               "off": {"name": "n", "audit_dir": "/a", "audit_fil": "/b"},
                               "threat_detection": {"enable_a": true, "enable_b": 0, "behavior": {}}})",
                            read),
              (Lines{"unknown key 'alerting.smtp'", "unknown key 'labels.y.shade'",
                     "unknown key 'off.audit_fil' — did you mean 'off.audit_dir'?",
                     "unknown key 'threat_detection.behavior'"}));
}

// Joined with a dot, the single key "a.b" and the key b inside a look alike. Reading the nested
// one must not make the single key known.
TEST(SettingsReader, AKeyWithADotIsNotTakenForANestedOne) {
    EXPECT_EQ(unknown_after(R"({"a.b": 1, "a": {"b": 2}})", [](SettingsNode r) { r["a"]["b"].integer(0, 0, 9); }),
              Lines{"unknown key 'a.b'"});
}

}  // namespace
}  // namespace qv
