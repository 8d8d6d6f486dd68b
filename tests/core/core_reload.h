#pragma once
// What the reload tests of the running core share: a small feed, the log lines they wait for, a
// configuration that checks for changes in every cycle, and the service's own rows.

#include <vector>

#include "quorvelmar/json.h"
#include "support/fake_http_server.h"
#include "support/test_database.h"

namespace qv::test {

inline const char* const kReloadFeed = "# feed\n# 2\n# 3\n# 4\nlocked\ncrypt\n";
inline const char* const kReloadDone = " - CR - INFO - Config reload complete";

// Checks for a change in every cycle, health cycles every 5 seconds.
inline Json reload_config(const TestDatabase& db, const FakeHttpServer& feed) {
    Json c = db.config();
    c["core"] = {{"logging_level", "INFO"}, {"config_reload_minutes", 0}, {"health_check_interval_seconds", 5}};
    c["ransomware_auto_update"] = {{"enabled", true}, {"feed_urls", {feed.url() + "/feed.txt"}}, {"check_interval_minutes", 10}};
    return c;
}

inline std::vector<SqlRow> service_rows(const TestDatabase& db) {
    return db.query(
        "SELECT log_level, category, message, details FROM velmar_system_logs "
        "WHERE category IN ('Core', 'RansomwareUpdater', 'Grafana') ORDER BY id");
}

}  // namespace qv::test
