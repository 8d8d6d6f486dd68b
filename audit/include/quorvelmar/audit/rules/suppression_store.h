#pragma once
// The detection's rows in PostgreSQL (migration 0006): suppressions (velmar_suppressions) and the
// first collector start (velmar_detection_state). Each function works on a connection the caller
// holds and does not commit; each throws DatabaseError on failure.

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvelmar/audit/rules/detection_policy.h"
#include "quorvelmar/database.h"

namespace qv::audit {

// The suppressions in force now (not expired), oldest first.
std::vector<Suppression> active_suppressions(Connection& conn);
// Every suppression, expired ones included, oldest first.
std::vector<Suppression> all_suppressions(Connection& conn);
// Stores `s` (its id and created_at are the database's) and returns its id.
std::int64_t add_suppression(Connection& conn, const Suppression& s);
// False when there was no such suppression.
bool remove_suppression(Connection& conn, std::int64_t id);
// Records the first start (now) unless one is recorded, and returns the recorded one.
Instant record_first_start(Connection& conn);

}  // namespace qv::audit
