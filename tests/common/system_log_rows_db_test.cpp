// velmar_system_logs rows carry outside text (Grafana's status, error texts): one row cannot be
// split into forged lines by a reader of the table, nor grow past the bound of a log line.

#include <gtest/gtest.h>

#include "quorvelmar/database.h"
#include "quorvelmar/text.h"
#include "support/test_database.h"

namespace qv {
namespace {

TEST(SystemLogRows, OutsideTextIsEscapedAndBounded) {
    test::TestDatabase tdb;
    QuorVelmarDB db(qv::DatabaseSettings::parse(tdb.config()));
    const std::string head = "down\r\n2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE\x1b[2J";
    const std::string status = head + std::string(10 << 20, '\n');
    db.insert_system_log("WARNING", "Grafana", "Grafana health WARN: " + head, status);
    db.insert_system_log("INFO", "Core", "Service started");

    auto rows = tdb.query("SELECT message, details, length(details) FROM velmar_system_logs ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "Grafana health WARN: down\\r\\n2026-01-01 00:00:00,000 - MA - CRITICAL - FORGED LINE\\x1b[2J");
    ASSERT_TRUE(rows[0][1]);
    EXPECT_EQ(rows[0][1]->find('\n'), std::string::npos);
    EXPECT_LE(rows[0][1]->size(), kMaxLogTextBytes);
    EXPECT_TRUE(ends_with(*rows[0][1], " … [cut: " + std::to_string(status.size()) + " bytes]")) << rows[0][1]->substr(4000);
    EXPECT_EQ(rows[1], (test::SqlRow{"Service started", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace qv
