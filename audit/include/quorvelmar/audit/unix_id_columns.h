#pragma once
// The NFS user columns of velmar_events (unix_uid, unix_gid) are newer than some databases. The
// collector asks once at start-up whether the table has them and, where it does not, drops the two
// fields from the records before they are stored; the rules still see them.

#include <string_view>
#include <vector>

#include "quorvelmar/audit/event_fields.h"
#include "quorvelmar/database.h"

namespace qv::audit {

// The one line the collector writes when the columns are missing.
inline constexpr std::string_view kUnixIdColumnsMissing =
    "velmar_events has no unix_uid/unix_gid columns: NFS user ids are not stored. Add them with "
    "ALTER TABLE velmar_events ADD COLUMN IF NOT EXISTS unix_uid integer, ADD COLUMN IF NOT EXISTS unix_gid integer";

// True when velmar_events (in the search path) has both columns. Throws DatabaseError.
bool has_unix_id_columns(Connection& connection);

// Removes unix_uid and unix_gid from each record.
void drop_unix_ids(std::vector<AuditEventRecord>& records);

}  // namespace qv::audit
