// execute_batch_insert of realistic velmar_events records into an empty table on one connection,
// beside COPY (text format) of the same rows into the same empty table as the reference, and the
// same call with one duplicate key, which takes the conflict-rule statements instead of COPY.
//
//   bench_batch_insert [rows=100000] [repeats=3]
//
// Connection settings come from QV_PG_HOST, QV_PG_PORT, QV_PG_USER, QV_PG_PASSWORD (as
// scripts/pg-local prints them); the bench creates its own database from the schema template
// QV_PG_TEMPLATE (default qv_template) and drops it at the end. Preparing the rows is not timed.

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/database.h"
#include "support/event_rows.h"

namespace {

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

std::string env(const char* name, const char* fallback = nullptr) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
    if (fallback) return fallback;
    throw std::runtime_error(fmt::format("{} is not set (eval \"$(scripts/pg-local start DIR)\" first)", name));
}

Conn connect(const std::string& db) {
    const std::string host = env("QV_PG_HOST"), port = env("QV_PG_PORT"), user = env("QV_PG_USER"),
                      password = env("QV_PG_PASSWORD");
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {host.c_str(), port.c_str(), db.c_str(), user.c_str(), password.c_str(), nullptr};
    Conn c(PQconnectdbParams(keys, vals, 0));
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

void exec(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + " in: " + sql);
}

// COPY of the whole text in one transaction, sent in pieces as a client streaming it would.
void copy_rows(PGconn* c, const std::string& columns, const std::string& text) {
    exec(c, "BEGIN");
    PGresult* r = PQexec(c, ("COPY velmar_events (" + columns + ") FROM STDIN").c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) throw std::runtime_error(PQresultErrorMessage(r));
    PQclear(r);
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, text.size() - at);
        if (PQputCopyData(c, text.data() + at, static_cast<int>(n)) != 1) throw std::runtime_error(PQerrorMessage(c));
    }
    if (PQputCopyEnd(c, nullptr) != 1) throw std::runtime_error(PQerrorMessage(c));
    while (PGresult* res = PQgetResult(c)) {
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        std::string err = PQresultErrorMessage(res);
        PQclear(res);
        if (!ok) throw std::runtime_error(err);
    }
    exec(c, "COMMIT");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
        const int repeats = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
        const std::string bench_db = fmt::format("qv_bench_{}", ::getpid());

        Conn admin = connect("postgres");
        exec(admin.get(), "DROP DATABASE IF EXISTS " + bench_db);
        exec(admin.get(), "CREATE DATABASE " + bench_db + " TEMPLATE " + env("QV_PG_TEMPLATE", "qv_template"));
        struct DropAtExit {
            PGconn* admin;
            std::string db;
            ~DropAtExit() {
                try {
                    exec(admin, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "could not drop %s: %s\n", db.c_str(), e.what());
                }
            }
        } drop{admin.get(), bench_db};

        // Untimed: the records, and the same rows as COPY text.
        qv::bench::EventRowOptions options;
        options.count = count;
        const std::vector<qv::Map> rows = qv::bench::make_event_rows(options);
        const std::vector<std::string>& columns = qv::bench::event_columns();
        std::string column_list;
        for (const auto& c : columns) column_list += (column_list.empty() ? "" : ", ") + c;
        const std::string copy_text = qv::bench::to_copy_text(rows, columns);
        std::size_t raw_bytes = 0, classified = 0;
        for (const auto& r : rows) {
            raw_bytes += r.get("raw_event_data").as_text().size();
            classified += r.contains("ransomware_pattern");
        }

        const qv::Json config = {{"database",
                                  {{"host", env("QV_PG_HOST")},
                                   {"port", env("QV_PG_PORT")},
                                   {"database", bench_db},
                                   {"user", env("QV_PG_USER")},
                                   {"password", env("QV_PG_PASSWORD")}}}};
        qv::QuorVelmarDB db(config);
        Conn direct = connect(bench_db);

        auto empty_table = [&] {
            exec(direct.get(), "TRUNCATE velmar_events RESTART IDENTITY");
        };

        auto stored_rows = [&] {
            PGresult* r = PQexec(direct.get(), "SELECT count(*) FROM velmar_events");
            const long stored = std::atol(PQgetvalue(r, 0, 0));
            PQclear(r);
            return stored;
        };
        // The same rows and one more that repeats the first one's key: the duplicate sends the call
        // down the conflict-rule path (the worst case: the whole COPY is undone first).
        std::vector<qv::Map> with_duplicate = rows;
        with_duplicate.push_back(rows.front());

        std::vector<double> copy_s, batch_s, dup_s;
        for (int i = 0; i < repeats; ++i) {
            // Alternate which one goes first, so neither always meets the server's after-effects
            // of the other.
            for (int turn = 0; turn < 2; ++turn) {
                empty_table();
                const auto t0 = std::chrono::steady_clock::now();
                if ((turn + i) % 2 == 0) {
                    copy_rows(direct.get(), column_list, copy_text);
                    copy_s.push_back(seconds_since(t0));
                } else {
                    long submitted = db.execute_batch_insert("velmar_events", rows);
                    batch_s.push_back(seconds_since(t0));
                    if (submitted != static_cast<long>(count)) throw std::runtime_error("batch insert count mismatch");
                }
                if (stored_rows() != static_cast<long>(count))
                    throw std::runtime_error("stored " + std::to_string(stored_rows()) + " rows");
            }
            empty_table();
            const auto t0 = std::chrono::steady_clock::now();
            db.execute_batch_insert("velmar_events", with_duplicate);
            dup_s.push_back(seconds_since(t0));
            if (stored_rows() != static_cast<long>(count)) throw std::runtime_error("duplicate was stored");
        }
        db.close();

        const double copy_rate = static_cast<double>(count) / median(copy_s);
        const double batch_rate = static_cast<double>(count) / median(batch_s);
        std::printf("rows: %zu (%zu classified), raw_event_data %.0f bytes on average, COPY text %.1f MB\n", count,
                    classified, static_cast<double>(raw_bytes) / static_cast<double>(count),
                    static_cast<double>(copy_text.size()) / 1e6);
        std::printf("COPY (text) into velmar_events:   %10.0f records/s  (median of %d: %.3f s)\n", copy_rate, repeats,
                    median(copy_s));
        std::printf("execute_batch_insert (500/chunk): %10.0f records/s  (median of %d: %.3f s)\n", batch_rate, repeats,
                    median(batch_s));
        std::printf("ratio batch/COPY: %.0f%% (target at least 60%%)\n", 100.0 * batch_rate / copy_rate);
        std::printf("with one duplicate (conflict-rule path): %10.0f records/s  (median of %d: %.3f s)\n",
                    static_cast<double>(count + 1) / median(dup_s), repeats, median(dup_s));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_batch_insert: %s\n", e.what());
        return 1;
    }
}
