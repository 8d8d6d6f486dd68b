#pragma once
// What the server's backends of one database spend their time on while they run COPY: a thread
// that reads pg_stat_activity every `interval` and counts each COPY backend's wait event ("CPU"
// when it waits for none), and for a wait on a relation's extension lock, which relation. Shows
// where concurrent stores serialise on the server (WAL buffers, extension locks, buffer locks).
//
// The connection must see the backends' wait events: the same role as the store connections.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

#include "support/scratch_database.h"

namespace qv::bench {

class WaitSampler {
public:
    // Starts sampling the database `db` of `server`.
    WaitSampler(const Server& server, const std::string& db,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    ~WaitSampler();
    WaitSampler(const WaitSampler&) = delete;
    WaitSampler& operator=(const WaitSampler&) = delete;

    // Stops sampling (idempotent).
    void stop();
    // After stop(): one line per wait event, largest share first, those under 1% left out; the
    // average number of busy COPY backends over the samples in which at least one ran.
    std::string report() const;

private:
    void run(PgConn conn);

    std::chrono::milliseconds interval_;
    std::atomic<bool> stopping_{false};
    std::map<std::string, std::size_t> events_;     // "type:event" -> backend samples
    std::map<std::string, std::size_t> extending_;  // relation -> backend samples waiting to extend it
    std::size_t busy_samples_ = 0;                  // samples with at least one COPY backend
    std::size_t backend_samples_ = 0;
    std::thread thread_;
};

}  // namespace qv::bench
