// parse_core_settings: the errors that name the bad key, the on/off keys as a reload compares
// them, and the keys read at start-up only.

#include <gtest/gtest.h>

#include "core_settings.h"
#include "quorvelmar/config.h"

namespace qv {
namespace {

// Feeds small configurations to parse_core_settings and checks the CoreSettings or the error that
// comes back. The stage argument decides what is read: start_up covers keys such as metrics and
// storage that reload passes over, and reload reports some problems as fields where start_up
// throws. Problems surface as a SettingsError naming the key, as warning lists inside the result,
// or as unknown_keys. The tests share no state, but within a test the same Json is often edited
// between parses, so the order of those edits matters.
TEST(CoreSettings, ErrorsNameTheBadKey) {
    struct Case {
        Json config;
        std::string error;
    };
    // Each expected text is the dotted key path, the reason, and the value echoed as JSON, so
    // strings keep their quotes and inner spaces. The last case is written like a number, but
    // -1e999 is beyond the range of a double and is therefore refused as not finite.
    std::vector<Case> cases = {
        {Json::array(), "the configuration is not a map"},
        {{{"grafana", "on"}}, "grafana: not a map (got \"on\")"},
        {{{"core", {{"health_check_interval_seconds", "often"}}}},
         "core.health_check_interval_seconds: not a number (got \"often\")"},
        {{{"core", {{"config_reload_minutes", Json::array()}}}}, "core.config_reload_minutes: not a number (got [])"},
        {{{"database", {{"health_check_interval_seconds", {{"s", 1}}}}}},
         "database.health_check_interval_seconds: not a number (got {\"s\": 1})"},
        {{{"core", {{"health_check_interval_minutes", " inf "}}}},
         "core.health_check_interval_minutes: not a finite number (got \" inf \")"},
        {{{"ransomware_auto_update", {{"health_check_interval_minutes", "NaN"}}}},
         "ransomware_auto_update.health_check_interval_minutes: not a finite number (got \"NaN\")"},
        {{{"ransomware_auto_update", {{"timeout_seconds", "-1e999"}}}},
         "ransomware_auto_update.timeout_seconds: not a finite number (got \"-1e999\")"},
    };
    for (const Case& c : cases) {
        try {
            parse_core_settings(c.config, SettingsStage::start_up);
            // Without this line a configuration that parses cleanly would skip the catch block and
            // the case would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.config.dump();
        } catch (const SettingsError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(CoreSettings, SwitchesCompareByValueAsWritten) {
    // Returns the whole switch rather than its on flag, so the checks below can tell equality of
    // the configured value from being on or off.
    auto grafana = [](Json v) { return parse_core_settings({{"grafana", {{"enabled", v}}}}, SettingsStage::reload).grafana.enabled; };
    EXPECT_EQ(grafana(true), grafana(1)) << "true and 1 are one value";
    EXPECT_EQ(grafana(false), grafana(0.0));
    EXPECT_EQ(grafana(false), parse_core_settings(Json::object(), SettingsStage::reload).grafana.enabled) << "default off";
    EXPECT_NE(grafana(true), grafana("yes")) << "both on, but different values";
    // Any change of value counts as a difference, even where the type stays the same.
    EXPECT_NE(grafana(1), grafana(2));
    EXPECT_TRUE(grafana("yes").on);
    EXPECT_FALSE(grafana("").on);
    EXPECT_FALSE(grafana(nullptr).on);
    Switch updater_default = parse_core_settings(Json::object(), SettingsStage::reload).updater.enabled;
    EXPECT_TRUE(updater_default.on);
    // Leaving the key out equals writing true, so adding the explicit default to a file does not
    // look like a change.
    EXPECT_EQ(updater_default, parse_core_settings({{"ransomware_auto_update", {{"enabled", true}}}}, SettingsStage::reload).updater.enabled);
}

TEST(CoreSettings, StagesReadDifferentKeys) {
    Json config = {{"core", {{"health_check_interval_minutes", "soon"}, {"health_check_interval_seconds", "often"}}},
                   {"logging", {{"level", "DEBUG"}}},
                   {"alerting", "telegram"},
                   {"database", {{"health_check_interval_seconds", 2}}}};
    // Must run before alerting is replaced below, since that string is what makes start-up throw.
    EXPECT_ANY_THROW(parse_core_settings(config, SettingsStage::start_up)) << "alerting must be an object at start-up";

    // A reload tolerates the alerting section and keeps the interval for a bad minutes value; the
    // bad seconds value is not used, so no error.
    CoreSettings reload = parse_core_settings(config, SettingsStage::reload);
    EXPECT_EQ(reload.alerting_problem, "the alerting section is not an object");
    // Holds no value here, which stands for keeping the interval already in use.
    EXPECT_FALSE(reload.health_interval);
    EXPECT_EQ(reload.health_interval_warnings,
              std::vector<std::string>{"Invalid core.health_check_interval_minutes; keeping previous interval"});
    EXPECT_EQ(reload.logging_level, "INFO");

    config["alerting"] = Json::object();
    CoreSettings start = parse_core_settings(config, SettingsStage::start_up);
    // The configured 2 is below the minimum, so the result is 5.0.
    EXPECT_EQ(start.health_interval, 5.0) << "the database key, raised to the floor";
    EXPECT_EQ(start.startup_logging_level, "DEBUG");
    EXPECT_EQ(start.health_interval_warnings,
              (std::vector<std::string>{"Both health_check_interval_minutes and _seconds provided; using minutes value",
                                        "Invalid core.health_check_interval_minutes value; falling back to seconds"}));
}

// The keys every part of the core reads are known; the rest are warned about with the nearest
// known key, and a reload (which reads only what it applies) refuses nothing start-only.
TEST(CoreSettings, UnknownKeysComeFromTheSameParse) {
    Json config = {{"core", {{"logging_level", "INFO"}, {"helth_check_interval_seconds", 5}}},
                   {"grafan", {{"enabled", true}}},
                   {"database", {{"host", "db"}, {"health_check_interval_seconds", 10}}},
                   {"ransomware_auto_update", {{"feed_urls", {"file:///f"}}, {"backup_keep", 3}, {"max_retrys", 2}}},
                   {"alerting", {{"telegram", {{"any", "key"}}}}},
                   {"storage", {{"partition_interval", "month"}}}};
    CoreSettings start = parse_core_settings(config, SettingsStage::start_up);
    // The comparison covers order as well as text. The misspelled section gives one entry for
    // itself and none for the enabled key inside it, and the key under alerting.telegram is not
    // reported.
    EXPECT_EQ(start.unknown_keys,
              (std::vector<std::string>{
                  "unknown key 'core.helth_check_interval_seconds' — did you mean 'core.health_check_interval_seconds'?",
                  "unknown key 'grafan' — did you mean 'grafana'?",
                  "unknown key 'ransomware_auto_update.max_retrys' — did you mean 'ransomware_auto_update.max_retries'?"}));
    EXPECT_EQ(start.feed.feed_urls, std::vector<std::string>{"file:///f"});
    EXPECT_EQ(start.feed.backup_keep, 3);
    EXPECT_EQ(start.partition_interval, PartitionInterval::month);
    EXPECT_EQ(start.database.host, "db");

    config["metrics"] = {{"listen", "localhost"}};
    config["storage"] = {{"partition_interval", "weekly"}};
    EXPECT_NO_THROW(parse_core_settings(config, SettingsStage::reload)) << "start-only keys are not read by a reload";
    for (const char* bad : {"metrics", "storage"}) {
        Json one = config;
        // Drops the other bad section from a fresh copy, so each one has to cause the refusal
        // alone: the metrics pass keeps metrics and erases storage. The std::string makes this a
        // comparison of text, not of pointers.
        one.erase(bad == std::string("metrics") ? "storage" : "metrics");
        EXPECT_THROW(parse_core_settings(one, SettingsStage::start_up), SettingsError) << bad;
    }
}

// The example file documents every key: all of them are known, and it starts as it reads.
TEST(CoreSettings, TheExampleFileHasNoUnknownKey) {
    const CoreSettings s = parse_core_settings(load_json_config(std::string(QV_SOURCE_DIR) + "/config/core_config.json"),
                                               SettingsStage::start_up);
    // Comparing with an empty list, rather than checking its size, makes a failure print the
    // offending entries.
    EXPECT_EQ(s.unknown_keys, std::vector<std::string>{});
    EXPECT_EQ(s.health_interval_warnings, std::vector<std::string>{});
    EXPECT_EQ(s.feed.warnings, std::vector<std::string>{});
    // Tied to the value in the example file, so a change there has to be repeated here.
    EXPECT_EQ(s.metrics_listen, "127.0.0.1:9721");
}

}  // namespace
}  // namespace qv
