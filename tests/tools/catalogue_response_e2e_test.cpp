// `catalogue response ...` against a real database: the listing, and undo / unblock / dismiss
// turning exactly the rows they name into `undo_due` (the collector's worker then undoes them),
// with the dismissal recorded for every collector.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelmar/json.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

namespace fs = std::filesystem;

// Runs the built `catalogue` program through the shell and judges it by its exit status, its
// printed text and the rows it leaves behind. SetUp writes a config file for the test database and
// seeds six response rows; run() then starts the tool, and states() condenses the table into one
// string to compare. Steps within a test build on each other, because a row marked `undo_due`
// keeps that state for the checks after it.
struct Result {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string rather than an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps an argument for the shell, so that the backslash in an actor name arrives unchanged. A
// quote inside closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

class CatalogueResponse : public ::testing::Test {
protected:
    // The config stream is a temporary, so the file is flushed and closed before the tool can read
    // it. OVERRIDING SYSTEM VALUE lets the rows carry fixed ids, which the tests name directly.
    void SetUp() override {
        std::ofstream(config_) << db_.config().dump(2);
        // Two active blocks of CORP\eve (findings 7 and 8), one of bob, a snapshot and a dry-run plan.
        db_.query(
            "INSERT INTO velmar_response_actions (id, finding_id, rule, actor, action, cluster, svm, target, state, undo_data) "
            "OVERRIDING SYSTEM VALUE VALUES "
            "(1, 7, 'extension_storm', 'CORP\\eve', 'block_user', 'c1', 'svm1', 'CORP\\eve', 'done', '{\"kind\": \"name_mapping\"}'),"
            "(2, 7, 'extension_storm', 'CORP\\eve', 'snapshot', 'c1', 'svm1', 'vol1', 'done', NULL),"
            "(3, 8, 'mass_change', 'CORP\\eve', 'block_user', 'c1', 'svm1', 'CORP\\eve', 'done', '{\"kind\": \"name_mapping\"}'),"
            "(4, 9, 'mass_change', 'CORP\\bob', 'block_user', 'c1', 'svm1', 'CORP\\bob', 'done', '{\"kind\": \"name_mapping\"}'),"
            "(5, 9, 'mass_change', 'CORP\\bob', 'block_user', 'c1', 'svm1', 'CORP\\bob', 'planned', NULL),"
            // A block the collector recorded without the finding's id: dismissing finding 7 covers it too.
            "(6, NULL, 'extension_storm', 'CORP\\eve', 'block_user', 'c1', 'svm1', 'CORP\\eve', 'done', '{\"kind\": \"name_mapping\"}')");
    }

    Result run(const std::vector<std::string>& args) const {
        std::string cmd = quoted((fs::path(QV_BIN_DIR) / "catalogue").string());
        cmd.append(" --config ").append(quoted(config_.string()));
        for (const std::string& a : args) cmd.append(" ").append(quoted(a));
        const fs::path out = tmp_.path() / "out", err = tmp_.path() / "err";
        // Output and errors go to separate files that each run overwrites, and the empty standard
        // input keeps the tool from waiting on a terminal.
        cmd.append(" >").append(quoted(out.string())).append(" 2>").append(quoted(err.string())).append(" </dev/null");
        const int st = std::system(cmd.c_str());
        // A tool that did not exit normally, for instance one ended by a signal, reports -1, which
        // matches none of the statuses expected here.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    }
    // Puts the state of the whole table in one string ordered by id, so a comparison also catches
    // a row that changed when it should not have.
    std::string states() const {
        return db_.scalar("SELECT string_agg(id || '=' || state, ' ' ORDER BY id) FROM velmar_response_actions").value_or("");
    }

    qv::test::TestDatabase db_;
    qv::test::TempDir tmp_{"qv-catalogue-response"};
    // Must stay declared after tmp_, whose path its initializer uses.
    fs::path config_ = tmp_.path() / "core_config.json";
};

TEST_F(CatalogueResponse, ListsAndFiltersByState) {
    Result r = run({"response", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* id : {"CORP\\eve", "CORP\\bob", "vol1", "planned"}) EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
    r = run({"response", "list", "--state", "planned"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("vol1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CORP\\bob"), std::string::npos) << r.out;
    EXPECT_EQ(run({"response", "list", "--state", "gone"}).status, 2);
    EXPECT_EQ(run({"response", "frobnicate"}).status, 2);
}

TEST_F(CatalogueResponse, UndoAndUnblockMarkExactlyTheBlocksTheyName) {
    Result r = run({"response", "undo", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(states(), "1=done 2=done 3=done 4=undo_due 5=planned 6=done");
    // A snapshot, a plan and an unknown id have nothing to undo.
    for (const char* id : {"2", "5", "99"}) EXPECT_EQ(run({"response", "undo", id}).status, 1) << id;
    // The name differs in case from the stored CORP\eve and must still match.
    r = run({"response", "unblock", "corp\\EVE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("#3"), std::string::npos) << r.out;
    // Unblocking goes by actor, so rows 1, 3 and 6 change whatever their finding. Row 2 is a
    // snapshot and stays done; row 4 is still due from the undo above.
    EXPECT_EQ(states(), "1=undo_due 2=done 3=undo_due 4=undo_due 5=planned 6=undo_due");
    EXPECT_EQ(run({"response", "unblock", "CORP\\nobody"}).status, 1);
}

TEST_F(CatalogueResponse, DismissUndoesTheFindingsBlocksAndRecordsTheSuppression) {
    Result r = run({"response", "dismiss", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("extension_storm"), std::string::npos) << r.out;
    // Row 1 carries finding 7, and row 6 has no finding but the same rule and actor. Row 3 blocks
    // the same actor for finding 8, so it stays.
    EXPECT_EQ(states(), "1=undo_due 2=done 3=done 4=done 5=planned 6=undo_due");
    // Without --days the dismissal lasts about a week; the one-day margin on both sides absorbs
    // the time the test takes.
    EXPECT_EQ(db_.scalar("SELECT rule || ' ' || actor || ' ' || (until > now() + interval '6 days' AND until < now() + "
                         "interval '8 days') FROM velmar_response_dismissals"),
              "extension_storm CORP\\eve true");
    r = run({"response", "dismiss", "9", "--days", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM velmar_response_dismissals WHERE actor = 'CORP\\bob' AND until < now() + "
                         "interval '2 days'"),
              "1");
    EXPECT_EQ(run({"response", "dismiss", "12345"}).status, 1);
}

}  // namespace
