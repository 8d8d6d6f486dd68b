#include "source_locks.h"

namespace qv::collector {

namespace {

// The first key of the two-key advisory lock: "QVSRC"; the second is the hash of the name.
constexpr int kSourceLockClass = 0x51565352;

}  // namespace

bool SourceLocks::hold(const std::string& source) {
    if (held_.contains(source)) return true;
    try {
        if (!session_) session_.emplace(db_.get_connection());
        Rows rows = (*session_)->query("SELECT pg_try_advisory_lock($1, hashtext($2)) AS taken",
                                       {Value(kSourceLockClass), Value(source)});
        // The lease's transaction ends here; the session's lock outlives it.
        (*session_)->commit();
        const bool taken = !rows.empty() && rows.front().get("taken") == Value(true);
        if (taken) held_.insert(source);
        return taken;
    } catch (...) {
        held_.clear();
        session_.reset();
        throw;
    }
}

void SourceLocks::begin_cycle() {
    if (!session_) return;
    try {
        (*session_)->query("SELECT 1");
        (*session_)->commit();
    } catch (const std::exception&) {
        held_.clear();
        session_.reset();
    }
}

void SourceLocks::keep_only(const std::set<std::string>& keep) {
    if (!session_) return;
    for (auto it = held_.begin(); it != held_.end();) {
        if (keep.contains(*it)) {
            ++it;
            continue;
        }
        try {
            (*session_)->query("SELECT pg_advisory_unlock($1, hashtext($2))", {Value(kSourceLockClass), Value(*it)});
            (*session_)->commit();
        } catch (const std::exception&) {
            held_.clear();
            session_.reset();
            return;
        }
        it = held_.erase(it);
    }
}

}  // namespace qv::collector
