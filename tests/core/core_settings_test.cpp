// parse_core_settings: the errors that name the bad key, the on/off keys as a reload compares
// them, and the keys read at start-up only.

#include <gtest/gtest.h>

#include "core_settings.h"

namespace qv {
namespace {

TEST(CoreSettings, ErrorsNameTheBadKey) {
    struct Case {
        Json config;
        std::string error;
    };
    std::vector<Case> cases = {
        {Json::array(), "Config is not a JSON object"},
        {{{"grafana", "on"}}, "Config section 'grafana' is not an object"},
        {{{"core", {{"health_check_interval_seconds", "often"}}}},
         "Invalid core.health_check_interval_seconds value: \"often\""},
        {{{"core", {{"config_reload_minutes", Json::array()}}}}, "Invalid core.config_reload_minutes value: []"},
        {{{"database", {{"health_check_interval_seconds", {{"s", 1}}}}}},
         "Invalid database.health_check_interval_seconds value: {\"s\": 1}"},
        {{{"core", {{"health_check_interval_minutes", " inf "}}}},
         "Invalid core.health_check_interval_minutes value: \" inf \""},
        {{{"ransomware_auto_update", {{"health_check_interval_minutes", "NaN"}}}},
         "Invalid ransomware_auto_update.health_check_interval_minutes value: \"NaN\""},
        {{{"ransomware_auto_update", {{"timeout_seconds", "-1e999"}}}},
         "Invalid ransomware_auto_update.timeout_seconds value: \"-1e999\""},
    };
    for (const Case& c : cases) {
        try {
            parse_core_settings(c.config, SettingsStage::start_up);
            ADD_FAILURE() << "no error for " << c.config.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(CoreSettings, SwitchesCompareByValueAsWritten) {
    auto grafana = [](Json v) { return parse_core_settings({{"grafana", {{"enabled", v}}}}, SettingsStage::reload).grafana.enabled; };
    EXPECT_EQ(grafana(true), grafana(1)) << "true and 1 are one value";
    EXPECT_EQ(grafana(false), grafana(0.0));
    EXPECT_EQ(grafana(false), parse_core_settings(Json::object(), SettingsStage::reload).grafana.enabled) << "default off";
    EXPECT_NE(grafana(true), grafana("yes")) << "both on, but different values";
    EXPECT_NE(grafana(1), grafana(2));
    EXPECT_TRUE(grafana("yes").on);
    EXPECT_FALSE(grafana("").on);
    EXPECT_FALSE(grafana(nullptr).on);
    Switch updater_default = parse_core_settings(Json::object(), SettingsStage::reload).updater.enabled;
    EXPECT_TRUE(updater_default.on);
    EXPECT_EQ(updater_default, parse_core_settings({{"ransomware_auto_update", {{"enabled", true}}}}, SettingsStage::reload).updater.enabled);
}

TEST(CoreSettings, StagesReadDifferentKeys) {
    Json config = {{"core", {{"health_check_interval_minutes", "soon"}, {"health_check_interval_seconds", "often"}}},
                   {"logging", {{"level", "DEBUG"}}},
                   {"alerting", "telegram"},
                   {"database", {{"health_check_interval_seconds", 2}}}};
    EXPECT_ANY_THROW(parse_core_settings(config, SettingsStage::start_up)) << "alerting must be an object at start-up";

    // A reload tolerates the alerting section and keeps the interval for a bad minutes value; the
    // bad seconds value is not used, so no error.
    CoreSettings reload = parse_core_settings(config, SettingsStage::reload);
    EXPECT_EQ(reload.alerting_problem, "the alerting section is not an object");
    EXPECT_FALSE(reload.health_interval);
    EXPECT_EQ(reload.health_interval_warnings,
              std::vector<std::string>{"Invalid core.health_check_interval_minutes; keeping previous interval"});
    EXPECT_EQ(reload.logging_level, "INFO");

    config["alerting"] = Json::object();
    CoreSettings start = parse_core_settings(config, SettingsStage::start_up);
    EXPECT_EQ(start.health_interval, 5.0) << "the database key, raised to the floor";
    EXPECT_EQ(start.startup_logging_level, "DEBUG");
    EXPECT_EQ(start.health_interval_warnings,
              (std::vector<std::string>{"Both health_check_interval_minutes and _seconds provided; using minutes value",
                                        "Invalid core.health_check_interval_minutes value; falling back to seconds"}));
}

}  // namespace
}  // namespace qv
