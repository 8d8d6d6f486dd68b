#pragma once
// One collector per source at a time: a session-level PostgreSQL advisory lock per source name,
// held on a connection of its own for as long as the collector reads the source. A second
// collector configured with the same source finds the lock taken and leaves the source alone
// until the first stops (its session ends and the lock with it): failover without coordination.
//
// The lock's key is the source's own number from velmar_source_locks (given to a name once, by
// the first collector that asks), so two names never share a lock. Beside it the collector takes
// the key older collectors use (a hash of the name) when that is free, so that an older collector
// on the same source leaves it alone; and when an older collector holds that key (a session that
// holds no numbered key), the source is left to it. A database without the table (older than
// migration 0007) has the hashed key alone, as before: two names whose hashes meet block each
// other there.
//
// Used by the collector's thread only.

#include <map>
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
    struct Held {
        std::optional<int> number;  // the numbered key, when the database has them
        bool hashed = false;        // the older collectors' key is held too
    };
    bool take(const std::string& source, Held& held);
    void lose_session();

    QuorVelmarDB& db_;
    std::optional<ConnectionLease> session_;
    std::optional<bool> numbered_;  // the session's database has velmar_source_locks
    std::map<std::string, Held> held_;
};

}  // namespace qv::collector
