// Every panel of the provisioned Grafana dashboard runs against the real schema: Grafana's macros
// are expanded the way its PostgreSQL data source expands them, the SQL goes to a fresh database
// holding a small known data set, and each panel's columns and rows are compared with what the
// sample data must give. A renamed column or a broken query fails here instead of on the wall.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvelmar/json.h"
#include "support/test_database.h"

namespace {

using qv::Json;

// Loads the dashboard's queries, turns them into plain SQL and checks them from several sides:
// layout, results on known rows, results on an empty database, the source filter and the query
// plans. collect_panels() flattens the dashboard into PanelQuery entries, expand_macros() fills in
// a window and a source, and Session runs the text. Results are matched by panel title against
// expectations(), so a new or renamed panel needs an entry there. Each database test creates its
// own TestDatabase and fills it before it runs queries.
const std::string kDashboard = std::string(QV_SOURCE_DIR) + "/deploy/grafana/dashboards/quorvelmar.json";
const std::string kDatasource = std::string(QV_SOURCE_DIR) + "/deploy/grafana/provisioning/datasources/quorvelmar.yaml";

// Throws on an unreadable file, so a wrong path shows up as such and not as a JSON error or a
// missing uid.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One query of one panel. A panel with several targets gives several entries that share a title,
// and therefore share one expectation too.
struct PanelQuery {
    std::string title;
    std::string type;
    std::string format;
    std::string sql;
    // The whole target is kept because the datasource test reads fields from it that are not
    // copied out above.
    Json target;
};

// Walks the panels depth first and appends to `out`, so nested panels come before the targets of
// the panel that holds them. Absent fields get defaults: a missing rawSql becomes an empty string,
// which the datasource test reports.
void collect_panels(const Json& panels, std::vector<PanelQuery>& out) {
    for (const Json& p : panels) {
        if (p.contains("panels")) collect_panels(p["panels"], out);  // collapsed rows
        // Panels without targets have no query to run and are skipped.
        if (!p.contains("targets")) continue;
        for (const Json& t : p["targets"])
            out.push_back({p.value("title", ""), p.value("type", ""), t.value("format", "table"), t.value("rawSql", ""), t});
    }
}

std::vector<PanelQuery> dashboard_queries() {
    Json dash = Json::parse(read_file(kDashboard));
    std::vector<PanelQuery> out;
    collect_panels(dash.at("panels"), out);
    return out;
}

// The query window that Grafana would send, and the interval it would pick.
struct TimeRange {
    std::string from, to;  // RFC 3339 in UTC, as Grafana renders them
    // Feeds both interval macros: 300 becomes "300s" for $__interval and 300000 for
    // $__interval_ms.
    long interval_seconds;
};

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Turns an interval into whole seconds, with or without single quotes around it: '1h' gives 3600,
// and 300s gives 300. A bare number counts as seconds.
long parse_interval(std::string text) {
    text = trim(text);
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    std::smatch m;
    // The whole text must match, so an unknown unit or stray characters throw instead of being
    // read as a shorter number.
    if (!std::regex_match(text, m, std::regex(R"((\d+)(ms|s|m|h|d)?)"))) throw std::runtime_error("bad interval: " + text);
    long n = std::stol(m[1]);
    std::string unit = m[2];
    if (unit == "ms") return n / 1000;
    if (unit == "m") return n * 60;
    if (unit == "h") return n * 3600;
    if (unit == "d") return n * 86400;
    return n;
}

// The dashboard's one variable, as Grafana writes it into the SQL: a chosen source quoted (a
// variable that offers "All" is quoted, quotes doubled), "All" as the custom all value as it stands.
struct Variables {
    std::optional<std::string> source;  // nullopt: All
};

// All becomes a bare NULL, which makes a condition such as `$source IS NULL OR ...` true. A chosen
// source becomes an SQL string with its quotes doubled, so it's turns into 'it''s'.
std::string source_value(const Variables& v) {
    if (!v.source) return "NULL";
    std::string quoted = "'";
    for (char c : *v.source) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    return quoted + "'";
}

// Grafana's PostgreSQL macros. Like Grafana, a macro's arguments end at the first ")", so an
// argument with parentheses in it is an error here just as it would be on the dashboard.
std::string expand_macros(const std::string& sql, const TimeRange& r, const Variables& vars = {}) {
    // Intervals are replaced before the macro loop because they also occur as macro arguments:
    // $__timeGroup(t, $__interval) has to reach the loop as $__timeGroup(t, 300s), which
    // parse_interval() can read.
    std::string s = std::regex_replace(sql, std::regex(R"(\$__interval_ms\b)"), std::to_string(r.interval_seconds * 1000));
    s = std::regex_replace(s, std::regex(R"(\$__interval\b)"), std::to_string(r.interval_seconds) + "s");

    // The argument part stops at the first closing parenthesis, so the text captured from a nested
    // call still holds its opening one. That is what the check in the loop looks for.
    static const std::regex macro(R"(\$__(\w+)\(([^)]*)\))");
    std::string out;
    auto begin = s.cbegin();
    std::smatch m;
    while (std::regex_search(begin, s.cend(), m, macro)) {
        // Copies the text between the previous macro and this one unchanged. Text the loop has
        // produced is never searched again for macros.
        out.append(begin, m[0].first);
        std::string name = m[1];
        std::vector<std::string> args;
        std::string raw = m[2];
        if (raw.find('(') != std::string::npos)
            throw std::runtime_error("Grafana cuts the arguments of $__" + name + " at the first ')': " + m.str());
        // With nothing between the parentheses the list stays empty, as $__timeFrom() needs.
        if (!trim(raw).empty()) {
            std::stringstream parts(raw);
            for (std::string a; std::getline(parts, a, ',');) args.push_back(trim(a));
        }
        // Checks the minimum only; further arguments are accepted and ignored, such as the fill
        // value 0 in $__timeGroupAlias(t, $__interval, 0).
        auto need = [&](std::size_t n) {
            if (args.size() < n) throw std::runtime_error("macro $__" + name + " needs " + std::to_string(n) + " argument(s)");
        };
        std::string from = "'" + r.from + "'", to = "'" + r.to + "'";
        if (name == "timeFilter") {
            need(1);
            out += args[0] + " BETWEEN " + from + " AND " + to;
        } else if (name == "timeFrom") {
            out += from;
        } else if (name == "timeTo") {
            out += to;
        } else if (name == "time") {
            need(1);
            out += args[0] + " AS \"time\"";
        } else if (name == "timeEpoch") {
            need(1);
            out += "extract(epoch from " + args[0] + ") AS \"time\"";
        } else if (name == "timeGroup" || name == "timeGroupAlias") {
            need(2);
            long secs = parse_interval(args[1]);
            // Rounds down to the start of the bucket in epoch seconds. With 300 seconds,
            // 1709267599 gives 5697558 whole buckets and so 1709267400. Epoch seconds do not
            // depend on the session's time zone.
            out += "floor(extract(epoch from " + args[0] + ")/" + std::to_string(secs) + ")*" + std::to_string(secs);
            if (name == "timeGroupAlias") out += " AS \"time\"";
        } else if (name == "unixEpochFilter") {
            need(1);
            out += args[0] + " >= extract(epoch from timestamptz " + from + ") AND " + args[0] +
                   " <= extract(epoch from timestamptz " + to + ")";
        } else {
            // An unknown macro fails here by name instead of reaching the database as a syntax
            // error.
            throw std::runtime_error("macro not handled by this test: $__" + name);
        }
        begin = m[0].second;
    }
    // Adds what follows the last macro, or the whole text if there was none.
    out.append(begin, s.cend());
    // The source goes in after the loop, so a value that looks like a macro is not expanded.
    out = std::regex_replace(out, std::regex(R"(\$\{source\}|\$source\b)"), source_value(vars));
    // Anything left that starts with "$" and a name is a variable the dashboard never defines.
    std::smatch left;
    // This also catches a time macro written without its parentheses, which the loop does not
    // match.
    if (std::regex_search(out, left, std::regex(R"(\$[A-Za-z_]\w*)")))
        throw std::runtime_error("unresolved variable " + left.str() + " in: " + out);
    return out;
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};

// Each row has one cell for each column, in the same order. An SQL NULL is nullopt, which keeps it
// apart from an empty string.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// A session of its own, like Grafana's: nothing set but the time zone the test asks for.
class Session {
public:
    Session(const Json& db, const std::string& time_zone) {
        // Named strings, because the arrays below hold pointers into them that must stay valid
        // during the connect call.
        std::string host = db.at("host"), port = db.at("port"), name = db.at("database"), user = db.at("user"),
                    password = db.at("password");
        const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
        const char* vals[] = {host.c_str(), port.c_str(), name.c_str(), user.c_str(), password.c_str(), "10", nullptr};
        // The connection is owned before its status is checked, so it is also closed when the
        // constructor throws. The last argument, 0, keeps the database name from being read as a
        // connection string.
        conn_.reset(PQconnectdbParams(keys, vals, 0));
        if (PQstatus(conn_.get()) != CONNECTION_OK)
            throw std::runtime_error("connection failed: " + std::string(PQerrorMessage(conn_.get())));
        run("SET TimeZone = '" + time_zone + "'");
    }

    // Runs the text and copies the result out, so nothing returned points into libpq's memory. A
    // statement that yields no rows, such as SET, gives an empty result; a failed one throws with
    // the server's message and the SQL.
    QueryResult run(const std::string& sql) {
        std::unique_ptr<PGresult, ResultDeleter> r(PQexec(conn_.get(), sql.c_str()));
        auto st = PQresultStatus(r.get());
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
            throw std::runtime_error(std::string(PQresultErrorMessage(r.get())) + "in:\n" + sql);
        QueryResult out;
        // Column names are present even when there are no rows, and the empty-database test relies
        // on that.
        for (int j = 0; j < PQnfields(r.get()); ++j) out.columns.emplace_back(PQfname(r.get(), j));
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            auto& row = out.rows.emplace_back();
            for (int j = 0; j < PQnfields(r.get()); ++j)
                row.push_back(PQgetisnull(r.get(), i, j) ? std::nullopt : std::optional<std::string>(PQgetvalue(r.get(), i, j)));
        }
        return out;
    }

private:
    std::unique_ptr<PGconn, ConnDeleter> conn_;
};

// Cell expectations: "*" any non-null value, "<null>" SQL NULL; numbers compare by value.
bool cell_matches(const std::string& expected, const std::optional<std::string>& actual) {
    if (expected == "<null>") return !actual;
    // From here on a NULL matches nothing, not even "*".
    if (!actual) return false;
    if (expected == "*") return true;
    if (expected == *actual) return true;
    char* e1 = nullptr;
    char* e2 = nullptr;
    double a = std::strtod(expected.c_str(), &e1), b = std::strtod(actual->c_str(), &e2);
    // Both texts must be numbers to their very end, so 0.9 equals 0.90 but not 0.9x. The checks
    // for empty text matter because strtod reads an empty string as 0 and would let it match "0".
    return !expected.empty() && !actual->empty() && *e1 == '\0' && *e2 == '\0' && a == b;
}

// Prints a result as a small table for failure messages, with NULL shown in the form the
// expectations use.
std::string show(const QueryResult& r) {
    std::ostringstream s;
    for (const auto& c : r.columns) s << c << " | ";
    s << "\n";
    for (const auto& row : r.rows) {
        for (const auto& v : row) s << v.value_or("<null>") << " | ";
        s << "\n";
    }
    return s.str();
}

// Cells follow the notation of cell_matches(), and a row's cells stand in the order of `columns`.
struct Expected {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;  // in the order the panel's ORDER BY gives
};

// The window 2024-03-01 00:00 to 06:00 UTC, 5-minute interval. Bucket starts as epoch seconds:
// 02:00 = 1709258400, 03:00 = 1709262000, 04:30 = 1709267400, 05:50 = 1709272200.
const TimeRange kWindow{"2024-03-01T00:00:00Z", "2024-03-01T06:00:00Z", 300};

const std::map<std::string, Expected>& expectations() {
    // The numbers follow from insert_sample_rows(). Events is 5 because 'old' and 'late' fall
    // outside the window, and the buckets of "Events per source" add up to the same 5. Threats is
    // 3 without the February finding. Core problems is 2, since the INFO row and the February
    // warning do not count. A changed sample row usually means changes to several entries here.
    static const std::map<std::string, Expected> e{
        {"Events", {{"events"}, {{"5"}}}},
        // svm-a's newest event (04:30) is older than svm-b's (06:00:01): it lags more.
        {"Source lag", {{"source", "newest_event", "lag_seconds"}, {{"svm-a", "*", "*"}, {"svm-b", "*", "*"}}}},
        {"Ransomware matches", {{"matches"}, {{"1"}}}},
        {"Threats", {{"threats"}, {{"3"}}}},
        {"Core problems", {{"problems"}, {{"2"}}}},
        {"Core warnings and errors",
         {{"time", "log_level", "category", "message", "details"},
          {{"*", "WARNING", "Grafana", "Grafana health check failed", "HTTP 503"},
           {"*", "ERROR", "RansomwareUpdater", "Feed download failed", "<null>"}}}},
        {"Events per source",
         {{"time", "metric", "value"},
          {{"1709258400", "svm-b", "1"}, {"1709262000", "svm-a", "2"}, {"1709267400", "svm-a", "1"}, {"1709272200", "svm-b", "1"}}}},
        {"Activity breakdown",
         {{"activity_type", "count"}, {{"access", "1"}, {"delete", "1"}, {"other", "1"}, {"read", "1"}, {"rename", "1"}}}},
        {"Ransomware matches over time", {{"time", "metric", "value"}, {{"1709267400", "*.lock", "1"}}}},
        {"Threats by type and severity",
         {{"type_severity", "threats"}, {{"ransomware / critical", "2"}, {"suspicious_activity / high", "1"}}}},
        {"Top users",
         {{"username", "source_system", "event_count", "file_types", "last_seen"},
          {{"alice", "svm-a", "2", "1", "*"}, {"bob", "svm-a", "1", "1", "*"}, {"carol", "svm-b", "1", "1", "*"}}}},
        {"Recent ransomware matches",
         {{"time", "source_system", "username", "user_ip", "action_type", "file", "ransomware_pattern"},
          {{"*", "svm-a", "bob", "10.0.0.5", "write", "/vol/a/invoice.pdf.lock", "*.lock"}}}},
        {"Recent threats",
         {{"time", "threat_type", "severity", "confidence_score", "source_system", "detection_rule", "detection_reason", "users",
           "files"},
          {{"*", "ransomware", "critical", "0.9", "svm-a", "file_encryption_rename", "renamed to .lock", "bob",
            "/vol/a/invoice.pdf.lock"},
           {"*", "ransomware", "critical", "0.9", "svm-a", "suspicious_file_extension", "extension lock", "bob, eve",
            "/vol/a/invoice.pdf.lock, /vol/a/b.lock"},
           {"*", "suspicious_activity", "high", "0.8", "svm-b", "mass_delete", "many deletes", "", ""}}}},
        // None of the sample threats comes from the behavioural rules (behaviour_panel_db_test has some).
        {"Behavioural findings by rule and actor", {{"rule", "actor", "findings", "first_seen", "last_seen", "sources"}, {}}},
        {"Responses",
         {{"time", "state", "action", "target", "cluster_svm", "finding_id", "done_at", "undo_at", "undone_at", "error"},
          {{"*", "done", "block_user", "CORP\\eve", "c1/svm-a", "1", "*", "*", "<null>", "<null>"},
           {"*", "planned", "snapshot", "vol1", "c1/svm-a", "1", "<null>", "<null>", "<null>", "<null>"}}}},
        // No sample finding is dismissed or learning (findings_state_panel_db_test has some).
        {"Findings by rule and state (new / dismissed / learning)",
         {{"rule", "state", "findings"},
          {{"file_encryption_rename", "new", "1"}, {"mass_delete", "new", "1"}, {"suspicious_file_extension", "new", "1"}}}},
    };
    return e;
}

// Rows inside the window, plus rows just outside it on both sides that no panel may count.
void insert_sample_rows(const qv::test::TestDatabase& db) {
    // The row 'late' lies one second past the end of the window and is a ransomware match, so a
    // query with a loose upper bound shows a wrong count. Row 'e5' is mostly NULL and has no user,
    // so it adds to the events but not to the top users. The affected users of one finding include
    // a NULL element, which must vanish from the joined list, and another has empty arrays, which
    // must show as empty text.
    db.query(R"SQL(
INSERT INTO velmar_events (unique_id, time_created, event_id, source_system, result, username, file_extension,
                           user_ip, action_type, object_name, file_path, ransomware_pattern) VALUES
 ('e1', '2024-03-01T03:00:00Z', 4663, 'svm-a', 'Audit Success', 'alice', 'docx', '10.0.0.1', 'read', 'a.docx', '/vol/a/a.docx', NULL),
 ('e2', '2024-03-01T03:00:00Z', 4660, 'svm-a', 'Audit Success', 'alice', 'docx', '10.0.0.1', 'delete', 'a.docx', '/vol/a/a.docx', NULL),
 ('e3', '2024-03-01T04:30:00Z', 4656, 'svm-a', 'RANSOMWARE', 'bob', 'lock', '10.0.0.5', 'write', 'invoice.pdf.lock',
        '/vol/a/invoice.pdf.lock', '*.lock'),
 ('e4', '2024-03-01T02:00:00Z', 9999, 'svm-b', 'Audit Success', 'carol', 'txt', NULL, 'rename', 'n.txt', '/vol/b/n.txt', NULL),
 ('e5', '2024-03-01T05:50:00Z', NULL, 'svm-b', NULL, NULL, '', NULL, NULL, NULL, NULL, NULL),
 ('old', '2024-02-27T00:00:00Z', 4663, 'svm-a', 'Audit Success', 'alice', 'docx', NULL, 'read', 'a.docx', '/vol/a/a.docx', NULL),
 ('late', '2024-03-01T06:00:01Z', 4656, 'svm-b', 'RANSOMWARE', 'mallory', 'lock', NULL, 'write', 'z.lock', '/vol/b/z.lock', '*.lock');
INSERT INTO threat_detections (detection_time, threat_type, severity, confidence_score, detection_rule, detection_reason,
                               affected_files, affected_users, source_system) VALUES
 ('2024-03-01T04:30:00Z', 'ransomware', 'critical', 0.9, 'suspicious_file_extension', 'extension lock',
  ARRAY['/vol/a/invoice.pdf.lock', '/vol/a/b.lock'], ARRAY['bob', 'eve'], 'svm-a'),
 ('2024-03-01T04:31:00Z', 'ransomware', 'critical', 0.9, 'file_encryption_rename', 'renamed to .lock',
  ARRAY['/vol/a/invoice.pdf.lock'], ARRAY['bob', NULL], 'svm-a'),
 ('2024-03-01T01:00:00Z', 'suspicious_activity', 'high', 0.8, 'mass_delete', 'many deletes', '{}', '{}', 'svm-b'),
 ('2024-02-20T00:00:00Z', 'ransomware', 'critical', 0.9, 'suspicious_file_extension', 'old', '{}', '{}', 'svm-a');
INSERT INTO velmar_system_logs (created_at, log_level, category, message, details) VALUES
 ('2024-03-01T05:00:00Z', 'WARNING', 'Grafana', 'Grafana health check failed', 'HTTP 503'),
 ('2024-03-01T04:00:00Z', 'ERROR', 'RansomwareUpdater', 'Feed download failed', NULL),
 ('2024-03-01T04:30:00Z', 'INFO', 'Core', 'Service started', NULL),
 ('2024-02-01T00:00:00Z', 'WARNING', 'Grafana', 'long ago', NULL);
INSERT INTO velmar_response_actions (created_at, done_at, undo_at, finding_id, action, cluster, svm, target, state) VALUES
 ('2024-03-01T04:32:00Z', '2024-03-01T04:32:05Z', '2024-03-01T05:32:05Z', 1, 'block_user', 'c1', 'svm-a', 'CORP\eve', 'done'),
 ('2024-03-01T04:31:00Z', NULL, NULL, 1, 'snapshot', 'c1', 'svm-a', 'vol1', 'planned'),
 ('2024-02-01T00:00:00Z', NULL, NULL, 1, 'snapshot', 'c1', 'svm-a', 'vol0', 'planned');
)SQL");
}

std::string provisioned_datasource_uid() {
    std::smatch m;
    std::string yaml = read_file(kDatasource);
    // Takes the first uid that stands on a line of its own; the empty string returned without one
    // is caught by the caller.
    if (!std::regex_search(yaml, m, std::regex(R"(\n\s*uid:\s*([\w-]+))"))) return "";
    return m[1];
}

TEST(GrafanaDashboard, EveryTargetIsRawSqlOnTheProvisionedDatasource) {
    const std::string uid = provisioned_datasource_uid();
    ASSERT_FALSE(uid.empty());
    auto queries = dashboard_queries();
    ASSERT_FALSE(queries.empty());
    for (const auto& q : queries) {
        SCOPED_TRACE(q.title);
        EXPECT_FALSE(q.sql.empty());
        EXPECT_TRUE(q.target.value("rawQuery", false));
        ASSERT_TRUE(q.target.contains("datasource"));
        EXPECT_EQ(q.target["datasource"].value("uid", ""), uid);
        // Makes a new panel fail here until expectations() has an entry for its title.
        EXPECT_TRUE(expectations().count(q.title)) << "panel without an expectation in this test";
    }
    // The password comes from Grafana's environment, never from the file.
    std::string yaml = read_file(kDatasource);
    // Accepts only a reference to a variable in capitals, $NAME or ${NAME}, with nothing after it
    // on the line; a literal password does not match.
    EXPECT_TRUE(std::regex_search(yaml, std::regex(R"(password:\s*\$\{?[A-Z_]+\}?\s*\n)")));
}

// Grafana keys panel state by id, and panels that share grid cells hide each other.
TEST(GrafanaDashboard, PanelsHaveUniqueIdsAndDoNotOverlap) {
    const Json dash = Json::parse(read_file(kDashboard));
    std::set<long> ids;
    std::vector<std::pair<std::string, Json>> placed;
    for (const Json& p : dash.at("panels")) {
        const std::string title = p.value("title", "");
        // The insert reports false for an id already in the set, so the message names the second
        // panel that uses it.
        EXPECT_TRUE(ids.insert(p.at("id").get<long>()).second) << "id " << p.at("id") << " twice, at " << title;
        const Json& g = p.at("gridPos");
        // Each panel is compared with those placed before it, which covers each pair once.
        for (const auto& [other, o] : placed) {
            // Two rectangles are apart when one ends before the other begins on either axis.
            // Touching edges are allowed: a panel at x 0 with width 12 and one at x 12 give 12 <=
            // 12.
            const bool apart = g["x"].get<long>() + g["w"].get<long>() <= o["x"].get<long>() ||
                               o["x"].get<long>() + o["w"].get<long>() <= g["x"].get<long>() ||
                               g["y"].get<long>() + g["h"].get<long>() <= o["y"].get<long>() ||
                               o["y"].get<long>() + o["h"].get<long>() <= g["y"].get<long>();
            EXPECT_TRUE(apart) << title << " overlaps " << other;
        }
        placed.emplace_back(title, g);
    }
}

TEST(GrafanaDashboard, MacroExpansionMatchesGrafana) {
    EXPECT_EQ(expand_macros("WHERE $__timeFilter(t) AND x", kWindow),
              "WHERE t BETWEEN '2024-03-01T00:00:00Z' AND '2024-03-01T06:00:00Z' AND x");
    // $__interval is first turned into 300s and then parsed back to 300 seconds; the third
    // argument has no effect on the output.
    EXPECT_EQ(expand_macros("SELECT $__timeGroupAlias(t, $__interval, 0)", kWindow),
              "SELECT floor(extract(epoch from t)/300)*300 AS \"time\"");
    EXPECT_EQ(expand_macros("$__timeGroup(t,'1h')", kWindow), "floor(extract(epoch from t)/3600)*3600");
    EXPECT_EQ(expand_macros("$__timeFrom() $__timeTo() $__interval_ms", kWindow),
              "'2024-03-01T00:00:00Z' '2024-03-01T06:00:00Z' 300000");
    // The captured argument is "coalesce(a, b", whose opening parenthesis triggers the error.
    EXPECT_THROW(expand_macros("$__timeFilter(coalesce(a, b))", kWindow), std::runtime_error);
    // $host is no macro and no known variable, so the final check rejects it.
    EXPECT_THROW(expand_macros("WHERE computer_name IN ($host)", kWindow), std::runtime_error);
    EXPECT_EQ(expand_macros("($source IS NULL OR s = ${source})", kWindow), "(NULL IS NULL OR s = NULL)");
    EXPECT_EQ(expand_macros("s = $source", kWindow, {"it's"}), "s = 'it''s'");
    EXPECT_THROW(expand_macros("$__somethingNew(t)", kWindow), std::runtime_error);
}

// The parameter is the name of the time zone that the test's session is set to.
class GrafanaPanels : public ::testing::TestWithParam<std::string> {};

// Session zones with a whole and a half-hour offset: no panel may depend on the zone of
// Grafana's connection.
TEST_P(GrafanaPanels, EveryPanelGivesItsExpectedRowsOnTheSampleData) {
    qv::test::TestDatabase db;
    insert_sample_rows(db);
    // Opened after the rows are inserted, on a connection of its own, so its time zone setting
    // applies to the panel queries and not to the inserts.
    Session session(db.database_section(), GetParam());
    for (const auto& q : dashboard_queries()) {
        SCOPED_TRACE(q.title);
        auto it = expectations().find(q.title);
        // Stops before the iterator is used; a panel without an entry has nothing to compare with.
        ASSERT_NE(it, expectations().end());
        QueryResult r;
        ASSERT_NO_THROW(r = session.run(expand_macros(q.sql, kWindow))) << q.sql;
        const Expected& want = it->second;
        EXPECT_EQ(r.columns, want.columns) << show(r);
        // The row count has to agree before the loops index both sides by the same row number. A
        // differing column count is reported above, and the inner loop stops at the shorter row.
        ASSERT_EQ(r.rows.size(), want.rows.size()) << show(r);
        for (std::size_t i = 0; i < r.rows.size(); ++i)
            for (std::size_t j = 0; j < r.rows[i].size() && j < want.rows[i].size(); ++j)
                EXPECT_TRUE(cell_matches(want.rows[i][j], r.rows[i][j]))
                    << "row " << i << " column " << r.columns[j] << ": want " << want.rows[i][j] << "\n" << show(r);
        // Time series need the time in the first column and rising values. Equal times are
        // allowed, since two sources can share a bucket.
        if (q.format == "time_series") {
            ASSERT_FALSE(r.columns.empty());
            EXPECT_EQ(r.columns[0], "time");
            for (std::size_t i = 1; i < r.rows.size(); ++i)
                EXPECT_LE(std::stod(*r.rows[i - 1][0]), std::stod(*r.rows[i][0])) << "time series out of order";
        }
    }
}

// With no rows at all, queries must still run and return their full set of columns, so a division
// or a cast that fails without data shows up here.
TEST_P(GrafanaPanels, EveryPanelRunsOnAnEmptyDatabase) {
    qv::test::TestDatabase db;
    Session session(db.database_section(), GetParam());
    for (const auto& q : dashboard_queries()) {
        SCOPED_TRACE(q.title);
        QueryResult r;
        ASSERT_NO_THROW(r = session.run(expand_macros(q.sql, kWindow))) << q.sql;
        EXPECT_EQ(r.columns, expectations().at(q.title).columns);
        // Stat panels are counts, and a count over nothing is still one row holding 0; the other
        // panels must return no rows.
        if (q.type == "stat") {  // counts: one row with 0
            ASSERT_EQ(r.rows.size(), 1u);
            EXPECT_EQ(r.rows[0][0].value_or(""), "0");
        } else {
            EXPECT_TRUE(r.rows.empty()) << show(r);
        }
    }
}

// Returns the query behind the dashboard's `source` variable, or an empty string if there is no
// such variable, which the source test rejects.
std::string source_variable_query() {
    Json dash = Json::parse(read_file(kDashboard));
    for (const Json& v : dash.at("templating").at("list"))
        if (v.value("name", "") == "source") return v.value("query", "");
    return "";
}

// A plain text search: the table must follow FROM after exactly one space. A panel that reaches
// one of these tables only through a JOIN is not recognised.
bool reads_a_source_table(const std::string& sql) {
    return sql.find("FROM velmar_events") != std::string::npos || sql.find("FROM threat_detections") != std::string::npos;
}

// The source variable offers the sources that have events, and every panel over events or threat
// findings follows it; the core's own log rows belong to no source.
TEST(GrafanaDashboard, TheSourceVariableNarrowsEveryEventAndThreatPanel) {
    qv::test::TestDatabase db;
    insert_sample_rows(db);
    Session session(db.database_section(), "UTC");
    const std::string variable = source_variable_query();
    ASSERT_FALSE(variable.empty());
    QueryResult sources = session.run(expand_macros(variable, kWindow));
    // The variable's query must name its columns __text and __value, which Grafana uses as the
    // label and the value of each choice.
    ASSERT_EQ(sources.columns, (std::vector<std::string>{"__text", "__value"}));
    ASSERT_EQ(sources.rows.size(), 2u) << show(sources);
    EXPECT_EQ(sources.rows[0][1], "svm-a");
    EXPECT_EQ(sources.rows[1][1], "svm-b");

    // Counts of the stat panels with svm-b chosen: its two events in the window, none matched,
    // one finding; the core's problems stay.
    const std::map<std::string, std::string> svm_b_counts{
        {"Events", "2"}, {"Ransomware matches", "0"}, {"Threats", "1"}, {"Core problems", "2"}};
    for (const auto& q : dashboard_queries()) {
        SCOPED_TRACE(q.title);
        // Checks both directions at once: a panel over these tables must use the filter, and a
        // panel over other tables must not.
        EXPECT_EQ(reads_a_source_table(q.sql), q.sql.find("$source") != std::string::npos)
            << "a panel over events or findings without the source filter, or one over others with it";
        QueryResult r;
        ASSERT_NO_THROW(r = session.run(expand_macros(q.sql, kWindow, {"svm-b"}))) << q.sql;
        // For svm-b the events are e4 and e5. The row 'late' is from svm-b too and is a match, but
        // it lies outside the window, so the matches stay at 0.
        if (auto it = svm_b_counts.find(q.title); it != svm_b_counts.end()) {
            ASSERT_EQ(r.rows.size(), 1u) << show(r);
            EXPECT_EQ(r.rows[0][0], it->second) << show(r);
        }
        for (std::size_t j = 0; j < r.columns.size(); ++j) {
            const std::string& c = r.columns[j];
            // Only columns that name a source are checked. `metric` holds the source in "Events
            // per source" but a file pattern in the panel of matches over time.
            if (c != "source_system" && c != "source" && !(c == "metric" && q.title == "Events per source")) continue;
            for (const auto& row : r.rows) EXPECT_EQ(row[j], "svm-b") << show(r);
        }
        // Stat panels are left out because they return a row with 0 even for a source that does
        // not exist.
        if (reads_a_source_table(q.sql) && q.type != "stat") {
            QueryResult none = session.run(expand_macros(q.sql, kWindow, {"no such source"}));
            EXPECT_TRUE(none.rows.empty()) << show(none);
        }
    }
}

// Over 20 day partitions of 100,000 events each, every panel and the variable read by index: no
// sequential scan of a partition that holds rows, and the panels with a time window read only the
// partitions it covers (besides the default one).
TEST(GrafanaDashboard, PanelsUsePartitionPruningAndIndexes) {
    qv::test::TestDatabase db;
    // Creates the day partitions before the rows go in, so that each day's events land in a
    // partition of their own.
    db.query("SELECT velmar_create_event_partitions('day', 19, now() - interval '19 days')");
    // g % 20 picks the day, and g / 20 the source and the second, so each day holds 100,000 events
    // spread over all four sources. For g = 45 that is five days ago, svm-2, second 2. The second
    // stays below 86000 and so within its day of 86400. Ransomware rows have g divisible by 5000,
    // so they all fall on today, from svm-0 and svm-2.
    db.query(
        "SET synchronous_commit = on; "
        "INSERT INTO velmar_events (unique_id, time_created, event_id, source_system, username, file_extension, result, "
        "object_name, raw_event_data) "
        "SELECT 'svm-' || ((g / 20) % 4) || '_' || g, date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' "
        "- (g % 20) * interval '1 day' + ((g / 20) % 86000) * interval '1 second', 4663, 'svm-' || ((g / 20) % 4), "
        "'user' || (g % 150), 'docx', CASE WHEN g % 5000 = 0 THEN 'RANSOMWARE' ELSE 'Audit Success' END, 'f' || g, '{}' "
        "FROM generate_series(0, 1999999) g");
    // Gives the planner current statistics and marks pages all-visible, which index-only scans
    // need to skip the table. VACUUM cannot run inside a transaction, so it is a query of its own.
    db.query("VACUUM ANALYZE velmar_events");
    const long partitions = std::stol(*db.scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = 'velmar_events'::regclass"));
    // Twenty days of events plus the default partition make at least 21; with fewer, the checks on
    // pruning would mean little.
    ASSERT_GE(partitions, 21);
    // The window is built from the database's clock, the same one that dated the rows, and written
    // in UTC in the form Grafana sends.
    const std::string now_text = *db.scalar("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    const std::string from_text = *db.scalar("SELECT to_char((now() - interval '6 hours') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    const TimeRange last_hours{from_text, now_text, 60};
    Session session(db.database_section(), "UTC");

    std::vector<std::pair<std::string, std::string>> queries{{"source variable", source_variable_query()}};
    // Only the events table is filled and partitioned here, so panels that do not read it are left
    // out.
    for (const auto& q : dashboard_queries())
        if (reads_a_source_table(q.sql) && q.sql.find("FROM velmar_events") != std::string::npos) queries.emplace_back(q.title, q.sql);
    for (const auto& [title, sql] : queries) {
        SCOPED_TRACE(title);
        // Each query is planned both for All and for one source, because the source condition can
        // lead to a different plan.
        for (const Variables& vars : {Variables{}, Variables{"svm-2"}}) {
            // ANALYZE really executes the query, so the plan shows what was run. It comes back as
            // one text column with one row per line.
            const QueryResult r = session.run("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) " + expand_macros(sql, last_hours, vars));
            std::string plan;
            for (const auto& row : r.rows) plan += row[0].value_or("") + "\n";
            static const std::regex seq_scan(R"(Seq Scan on (\w+))");
            for (auto it = std::sregex_iterator(plan.begin(), plan.end(), seq_scan); it != std::sregex_iterator(); ++it)
                EXPECT_EQ(db.count((*it)[1].str()), 0) << (*it)[1].str() << " read whole\n" << plan;
            // Queries without this time filter, the source variable among them, may read all
            // partitions, so only the index check applies to them.
            if (sql.find("$__timeFilter(time_created)") == std::string::npos) continue;
            std::set<std::string> read;
            static const std::regex scanned(R"( on (velmar_events_\w+))");
            for (auto it = std::sregex_iterator(plan.begin(), plan.end(), scanned); it != std::sregex_iterator(); ++it) {
                const std::string name = (*it)[1].str();
                // Bitmap scans also name an index after "on"; names ending in _idx are dropped so
                // that only partitions are counted, and the set counts each of them once.
                if (name.size() < 4 || name.compare(name.size() - 4, 4, "_idx") != 0) read.insert(name);
            }
            // Six hours touch one day, or two when the time is before 06:00 UTC, and the default
            // partition makes three.
            EXPECT_LE(read.size(), 3u) << "the window covers today's and perhaps yesterday's partition\n" << plan;
        }
    }
}

// GoogleTest does not allow a slash in a parameter's test name, so the second zone is shortened to
// Kolkata. Its offset of five and a half hours would shift hourly buckets computed in local time.
INSTANTIATE_TEST_SUITE_P(SessionZones, GrafanaPanels, ::testing::Values("UTC", "Asia/Kolkata"),
                         [](const auto& info) { return info.param == "UTC" ? std::string("UTC") : std::string("Kolkata"); });

}  // namespace
