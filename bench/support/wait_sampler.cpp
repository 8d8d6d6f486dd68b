/*
 * Polls the server from a background thread and turns the counts into a text report. The
 * constructor connects and starts the thread, run() adds to the counters until stop() or a failed
 * query, and report() reads them. The counters have no lock, so stop() must have joined the thread
 * before report() is called.
 */
#include "support/wait_sampler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv::bench {

namespace {

// Each COPY backend of this database: its wait event, and the relation whose extension lock it
// waits for (empty otherwise).
constexpr const char* kSample =
    "SELECT coalesce(a.wait_event_type || ':' || a.wait_event, 'CPU'), "
    "coalesce((SELECT c.relname::text FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
    "          WHERE l.pid = a.pid AND l.locktype = 'extend' AND NOT l.granted LIMIT 1), '') "
    "FROM pg_stat_activity a WHERE a.datname = current_database() AND a.pid <> pg_backend_pid() "
    "AND a.state = 'active' AND a.query LIKE 'COPY %'";

std::vector<std::pair<std::string, std::size_t>> largest_first(const std::map<std::string, std::size_t>& counts) {
    std::vector<std::pair<std::string, std::size_t>> v(counts.begin(), counts.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return v;
}

}  // namespace

// Connecting happens on the caller's thread, so a failure throws from the constructor; the thread
// then owns the connection. thread_ is declared last, so the counters exist before run() touches
// them.
WaitSampler::WaitSampler(const Server& server, const std::string& db, std::chrono::milliseconds interval)
    : interval_(interval), thread_(&WaitSampler::run, this, pg_connect(server, db)) {}

WaitSampler::~WaitSampler() { stop(); }

// Waits for a query under way and up to one interval of sleep.
void WaitSampler::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void WaitSampler::run(PgConn conn) {
    while (!stopping_) {
        PgResult r(PQexec(conn.get(), kSample));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return;  // the database went: nothing more to see
        const int n = PQntuples(r.get());
        // Samples of 3, 0 and 5 backends give 2 busy samples and 8 backend samples, which report()
        // shows as 4.0 busy on average.
        if (n > 0) {
            ++busy_samples_;
            backend_samples_ += static_cast<std::size_t>(n);
        }
        for (int i = 0; i < n; ++i) {
            ++events_[PQgetvalue(r.get(), i, 0)];
            const std::string relation = PQgetvalue(r.get(), i, 1);
            if (!relation.empty()) ++extending_[relation];
        }
        std::this_thread::sleep_for(interval_);
    }
}

std::string WaitSampler::report() const {
    if (backend_samples_ == 0) return "   no COPY backend seen\n";
    const double all = static_cast<double>(backend_samples_);
    std::string out = fmt::format("   the server's COPY backends: {:.1f} busy on average over {} samples; their time:\n",
                                  all / static_cast<double>(busy_samples_), busy_samples_);
    for (const auto& [event, count] : largest_first(events_)) {
        const double share = 100.0 * static_cast<double>(count) / all;
        // The list is sorted largest first, so what follows is below 1% too.
        if (share < 1.0) break;
        out += fmt::format("     {:5.1f}%  {}\n", share, event);
    }
    // These backends are already counted under their wait event, so these shares overlap the lines
    // above and the total can exceed 100%.
    for (const auto& [relation, count] : largest_first(extending_)) {
        const double share = 100.0 * static_cast<double>(count) / all;
        if (share < 1.0) break;
        out += fmt::format("     {:5.1f}%  waiting to extend {}\n", share, relation);
    }
    return out;
}

}  // namespace qv::bench
