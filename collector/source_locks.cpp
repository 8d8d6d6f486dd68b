#include "source_locks.h"

namespace qv::collector {

namespace {

// The first key of the two-key advisory locks: "QVSR" for the hashed key older collectors take,
// "QVSS" for the numbered one.
constexpr int kHashedLockClass = 0x51565352;
constexpr int kNumberedLockClass = 0x51565353;

bool truth(const Rows& rows, const char* column) { return !rows.empty() && rows.front().get(column) == Value(true); }

}  // namespace

bool SourceLocks::hold(const std::string& source) {
    if (held_.contains(source)) return true;
    try {
        if (!session_) {
            session_.emplace(db_.get_connection());
            numbered_ = truth((*session_)->query("SELECT to_regclass('velmar_source_locks') IS NOT NULL AS present"),
                              "present");
        }
        Held held;
        const bool taken = take(source, held);
        // The lease's transaction ends here; the session's locks outlive it.
        (*session_)->commit();
        if (taken) held_.emplace(source, held);
        return taken;
    } catch (...) {
        lose_session();
        throw;
    }
}

bool SourceLocks::take(const std::string& source, Held& held) {
    Connection& conn = **session_;
    if (!*numbered_) {
        held.hashed = truth(conn.query("SELECT pg_try_advisory_lock($1, hashtext($2)) AS taken",
                                       {Value(kHashedLockClass), Value(source)}),
                            "taken");
        return held.hashed;
    }
    // The name's number: given once (a name asked for by two collectors at once gets one).
    Rows rows = conn.query("SELECT lock_id FROM velmar_source_locks WHERE source = $1", {Value(source)});
    if (rows.empty()) {
        conn.execute("INSERT INTO velmar_source_locks (source) VALUES ($1) ON CONFLICT (source) DO NOTHING", {Value(source)});
        conn.commit();
        rows = conn.query("SELECT lock_id FROM velmar_source_locks WHERE source = $1", {Value(source)});
    }
    if (rows.empty()) throw DatabaseError("no lock number for source " + source);
    const int number = static_cast<int>(rows.front().get("lock_id").as_int());
    if (!truth(conn.query("SELECT pg_try_advisory_lock($1, $2) AS taken", {Value(kNumberedLockClass), Value(number)}),
               "taken"))
        return false;
    held.number = number;
    held.hashed = truth(conn.query("SELECT pg_try_advisory_lock($1, hashtext($2)) AS taken",
                                   {Value(kHashedLockClass), Value(source)}),
                        "taken");
    if (held.hashed) return true;
    // The hashed key is held elsewhere: by a collector of this kind whose source's name hashes
    // alike (it holds a numbered key too), or by an older collector reading this source.
    const bool older = truth(
        conn.query("SELECT EXISTS (SELECT 1 FROM pg_locks h WHERE h.locktype = 'advisory' AND h.granted "
                   "AND h.objsubid = 2 AND h.classid = $1::int::oid AND h.objid = hashtext($2)::oid "
                   "AND h.pid <> pg_backend_pid() AND NOT EXISTS (SELECT 1 FROM pg_locks n WHERE n.pid = h.pid "
                   "AND n.locktype = 'advisory' AND n.objsubid = 2 AND n.classid = $3::int::oid)) AS older",
                   {Value(kHashedLockClass), Value(source), Value(kNumberedLockClass)}),
        "older");
    if (!older) return true;
    conn.query("SELECT pg_advisory_unlock($1, $2)", {Value(kNumberedLockClass), Value(number)});
    held.number.reset();
    return false;
}

void SourceLocks::lose_session() {
    held_.clear();
    session_.reset();
    numbered_.reset();
}

void SourceLocks::begin_cycle() {
    if (!session_) return;
    try {
        (*session_)->query("SELECT 1");
        (*session_)->commit();
    } catch (const std::exception&) {
        lose_session();
    }
}

void SourceLocks::keep_only(const std::set<std::string>& keep) {
    if (!session_) return;
    for (auto it = held_.begin(); it != held_.end();) {
        if (keep.contains(it->first)) {
            ++it;
            continue;
        }
        try {
            if (it->second.number)
                (*session_)->query("SELECT pg_advisory_unlock($1, $2)", {Value(kNumberedLockClass), Value(*it->second.number)});
            if (it->second.hashed)
                (*session_)->query("SELECT pg_advisory_unlock($1, hashtext($2))", {Value(kHashedLockClass), Value(it->first)});
            (*session_)->commit();
        } catch (const std::exception&) {
            lose_session();
            return;
        }
        it = held_.erase(it);
    }
}

}  // namespace qv::collector
