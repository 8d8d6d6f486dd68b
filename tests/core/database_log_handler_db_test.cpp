/*
 * Exercises a log output that stores records as rows of velmar_system_logs, against a real test
 * database. The fixture first configures the console and file outputs, then attaches the sink
 * beside them; the order matters because configuring replaces whatever is attached. Each test logs
 * through named loggers and compares the rows in the table, and in two of the tests the log file
 * as well, which shows what is filtered, what happens when the insert fails and what a second
 * configuration does to the sink.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "database_log_handler.h"
#include "quorvelmar/logging_utils.h"
#include "support/test_database.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class DatabaseLogHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        configure_logging("CRITICAL", (dir_ / "logs").string());  // keep the console quiet
        db_ = std::make_unique<QuorVelmarDB>(qv::DatabaseSettings::parse(tdb_.config()));
        sink_ = std::make_shared<DatabaseLogHandler>(*db_);
        log::add_output(sink_);
    }
    // The output list is process-wide and holds its own shared_ptr to the sink. Emptying it here
    // lets the sink go with the fixture instead of outliving db_, from which it was built.
    void TearDown() override {
        log::set_outputs({});
    }

    // Ordering by id gives the rows in insertion order, so tests can compare whole vectors; a NULL
    // in details comes back as std::nullopt.
    std::vector<test::SqlRow> rows() const {
        return tdb_.query("SELECT log_level, category, message, details FROM velmar_system_logs ORDER BY id");
    }
    std::string log_file() const {
        std::ifstream in(dir_ / "logs" / "quorvelmar.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    test::TestDatabase tdb_;
    test::TempDir tmp_{"qv-sink-test"};
    // Initialised from tmp_, so it must stay declared after it.
    const fs::path dir_ = tmp_.path();
    std::unique_ptr<QuorVelmarDB> db_;
    // Declared after db_ so that it is destroyed before the database object it was made with.
    std::shared_ptr<DatabaseLogHandler> sink_;
};

// Six records go in and three rows come out: INFO and DEBUG fall below the sink's level, and the
// DB error is left out because of its logger name, not its level.
TEST_F(DatabaseLogHandlerTest, WarningsAndErrorsOfEveryLoggerButDbBecomeRows) {
    log::get_logger("TG").warning("⚠️ Alert not sent - enabled: {}", true);
    log::get_logger("DB").error("Query failed: boom");
    log::get_logger("CR").info("an info line");
    log::get_logger("RA").debug("a debug line");
    log::get_logger("CR").log(log::ERROR, "with details", std::string("the details"));
    log::get_logger("RA").critical("critical {}", 1);

    using R = test::SqlRow;
    EXPECT_EQ(rows(), (std::vector<R>{R{"WARNING", "TG", "⚠️ Alert not sent - enabled: true", std::nullopt},
                                     R{"ERROR", "CR", "with details", "the details"},
                                     R{"CRITICAL", "RA", "critical 1", std::nullopt}}));
    std::string file = log_file();
    EXPECT_NE(file.find(" - DB - ERROR - Query failed: boom"), std::string::npos) << "DB records still reach the file";
    EXPECT_EQ(file.find("an info line"), std::string::npos);
}

TEST_F(DatabaseLogHandlerTest, AFailingInsertIsSilentAndLaterRecordsStillLand) {
    tdb_.query("ALTER TABLE velmar_system_logs RENAME TO velmar_system_logs_away");
    // The insert fails and the manager logs its failure under DB on this same thread; the call
    // must come back (no self-deadlock) without raising.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    // The lambda copies the shared_ptr, so the promise stays alive even if the test has already
    // given up and returned while this thread is still blocked.
    std::thread([finished] {
        log::get_logger("CR").error("lost for the table");
        finished->set_value();
    }).detach();  // a hung sink must fail the test, not hang it
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the sink hung";
    // The failure report reaches the file but not the sink; if DB records went to the sink, each
    // failed insert would trigger another one.
    EXPECT_NE(log_file().find(" - DB - ERROR - Failed to insert system log"), std::string::npos);

    tdb_.query("ALTER TABLE velmar_system_logs_away RENAME TO velmar_system_logs");
    log::get_logger("CR").warning("after the repair");
    using R = test::SqlRow;
    // A single row shows that the record lost during the failure is not kept and written later.
    EXPECT_EQ(rows(), (std::vector<R>{R{"WARNING", "CR", "after the repair", std::nullopt}}));
}

// The sink object stays alive in sink_ throughout; only its place in the output list is lost, so
// adding the same object again is enough to resume.
TEST_F(DatabaseLogHandlerTest, ReconfiguringDropsTheSinkUntilItIsAttachedAgain) {
    configure_logging("CRITICAL", (dir_ / "logs").string());
    log::get_logger("CR").warning("while detached");
    log::add_output(sink_);
    log::get_logger("CR").warning("attached again");
    using R = test::SqlRow;
    EXPECT_EQ(rows(), (std::vector<R>{R{"WARNING", "CR", "attached again", std::nullopt}}));
}

}  // namespace
}  // namespace qv
