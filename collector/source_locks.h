#pragma once
// One collector per source at a time: a session-level PostgreSQL advisory lock per source name,
// held on a connection of its own for as long as the collector reads the source. A second
// collector configured with the same source finds the lock taken and leaves the source alone
// until the first stops (its session ends and the lock with it): failover without coordination.
//
// Used by the collector's thread only.

#include <optional>
#include <set>
#include <string>

#include "quorvelmar/database.h"

namespace qv::collector {

class SourceLocks {
public:
    explicit SourceLocks(QuorVelmarDB& db) : db_(db) {}

    // True when this collector holds the lock of `source` (taken now if it was free). Throws
    // DatabaseError when the database cannot be asked; the locks held are then lost with their
    // connection and taken again at the next call.
    bool hold(const std::string& source);
    // At the start of a cycle: checks that the session holding the locks is still there; when it
    // is lost (a database restart), so are its locks, and they are taken again as sources ask.
    void begin_cycle();
    // Gives back the locks of sources not in `keep` (no longer configured).
    void keep_only(const std::set<std::string>& keep);

private:
    QuorVelmarDB& db_;
    std::optional<ConnectionLease> session_;
    std::set<std::string> held_;
};

}  // namespace qv::collector
