// The database's batch insert (TEST_execute_batch_insert) of realistic velmar_events records into an empty table on one connection,
// beside COPY (text format) of the same rows into the same empty table as the reference, and the
// same call with one duplicate key, which goes through the staging table after the direct COPY.
// Each is measured on the table of sql/schema.sql (partitioned by day) and on the unpartitioned
// table of an installation before the partitioning migration, turn about.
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

#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/schema_migrations.h"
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

        Conn admin = connect("postgres");
        struct DropAtExit {
            PGconn* admin;
            std::vector<std::string> dbs;
            ~DropAtExit() {
                for (const auto& db : dbs) {
                    try {
                        exec(admin, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "could not drop %s: %s\n", db.c_str(), e.what());
                    }
                }
            }
        } drop{admin.get(), {}};

        // Untimed: the records, and the same rows as COPY text.
        qv::bench::EventRowOptions options;
        options.count = count;
        // Today (UTC), so that the rows go to a partition made ahead rather than the default one.
        constexpr std::int64_t kDayMicros = 86'400'000'000LL;
        options.time_base = qv::Instant{qv::now_utc().micros / kDayMicros * kDayMicros + 60'000'000LL};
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
        // The same rows and one more that repeats the first one's key: the duplicate sends the call
        // down the staged path (the worst case: the whole direct COPY is undone first).
        std::vector<qv::Map> with_duplicate = rows;
        with_duplicate.push_back(rows.front());

        struct Layout {
            std::string label, db_name;
            std::unique_ptr<qv::QuorVelmarDB> db;
            Conn direct;
            std::vector<double> copy_s, batch_s, dup_s;
        };
        std::vector<Layout> layouts;
        for (const char* label : {"partitioned", "unpartitioned"}) {
            Layout l;
            l.label = label;
            l.db_name = fmt::format("qv_bench_{}_{}", ::getpid(), label);
            exec(admin.get(), "DROP DATABASE IF EXISTS " + l.db_name);
            exec(admin.get(), "CREATE DATABASE " + l.db_name + " TEMPLATE " + env("QV_PG_TEMPLATE", "qv_template"));
            drop.dbs.push_back(l.db_name);
            l.direct = connect(l.db_name);
            if (l.label == "unpartitioned") {
                exec(l.direct.get(), "DROP TABLE velmar_events");
                exec(l.direct.get(), qv::schema_migrations()[0].sql);
                exec(l.direct.get(), qv::schema_migrations()[1].sql);
            }
            const qv::Json config = {{"database",
                                      {{"host", env("QV_PG_HOST")},
                                       {"port", env("QV_PG_PORT")},
                                       {"database", l.db_name},
                                       {"user", env("QV_PG_USER")},
                                       {"password", env("QV_PG_PASSWORD")}}}};
            l.db = std::make_unique<qv::QuorVelmarDB>(qv::DatabaseSettings::parse(config));
            layouts.push_back(std::move(l));
        }

        for (int i = 0; i < repeats; ++i) {
            for (Layout& l : layouts) {
                auto empty_table = [&] { exec(l.direct.get(), "TRUNCATE velmar_events RESTART IDENTITY"); };
                auto stored_rows = [&] {
                    PGresult* r = PQexec(l.direct.get(), "SELECT count(*) FROM velmar_events");
                    const long stored = std::atol(PQgetvalue(r, 0, 0));
                    PQclear(r);
                    return stored;
                };
                // Alternate which one goes first, so neither always meets the server's after-effects
                // of the other.
                for (int turn = 0; turn < 2; ++turn) {
                    empty_table();
                    const auto t0 = std::chrono::steady_clock::now();
                    if ((turn + i) % 2 == 0) {
                        copy_rows(l.direct.get(), column_list, copy_text);
                        l.copy_s.push_back(seconds_since(t0));
                    } else {
                        long submitted = l.db->TEST_execute_batch_insert("velmar_events", rows);
                        l.batch_s.push_back(seconds_since(t0));
                        if (submitted != static_cast<long>(count)) throw std::runtime_error("batch insert count mismatch");
                    }
                    if (stored_rows() != static_cast<long>(count))
                        throw std::runtime_error("stored " + std::to_string(stored_rows()) + " rows");
                }
                empty_table();
                const auto t0 = std::chrono::steady_clock::now();
                l.db->TEST_execute_batch_insert("velmar_events", with_duplicate);
                l.dup_s.push_back(seconds_since(t0));
                if (stored_rows() != static_cast<long>(count)) throw std::runtime_error("duplicate was stored");
            }
        }

        std::printf("rows: %zu (%zu classified), raw_event_data %.0f bytes on average, COPY text %.1f MB\n", count,
                    classified, static_cast<double>(raw_bytes) / static_cast<double>(count),
                    static_cast<double>(copy_text.size()) / 1e6);
        std::vector<double> batch_rates;
        for (Layout& l : layouts) {
            l.db->close();
            const double copy_rate = static_cast<double>(count) / median(l.copy_s);
            const double batch_rate = static_cast<double>(count) / median(l.batch_s);
            batch_rates.push_back(batch_rate);
            std::printf("[%s]\n", l.label.c_str());
            std::printf("COPY (text) into velmar_events:   %10.0f records/s  (median of %d: %.3f s)\n", copy_rate,
                        repeats, median(l.copy_s));
            std::printf("execute_batch_insert:             %10.0f records/s  (median of %d: %.3f s)\n", batch_rate,
                        repeats, median(l.batch_s));
            std::printf("ratio batch/COPY: %.0f%% (target at least 60%%)\n", 100.0 * batch_rate / copy_rate);
            std::printf("with one duplicate (staged path):         %10.0f records/s  (median of %d: %.3f s)\n",
                        static_cast<double>(count + 1) / median(l.dup_s), repeats, median(l.dup_s));
        }
        std::printf("batch insert, partitioned/unpartitioned: %.0f%% (target at least 95%%)\n",
                    100.0 * batch_rates[0] / batch_rates[1]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_batch_insert: %s\n", e.what());
        return 1;
    }
}
