/*
 * Handles a velmar_events table that may lack the unix_uid or unix_gid column. The list of column
 * names is reduced to two flags, which then select the warning text and the fields to erase from
 * the records.
 */
#include "quorvelmar/audit/events/unix_id_columns.h"

#include <fmt/format.h>

namespace qv::audit {

UnixIdColumns unix_id_columns_of(const std::vector<std::string>& columns) {
    UnixIdColumns found{false, false};
    for (const std::string& name : columns) {
        if (name == "unix_uid") found.uid = true;
        if (name == "unix_gid") found.gid = true;
    }
    return found;
}

std::string unix_id_columns_warning(const UnixIdColumns& columns) {
    if (columns.complete()) return "";
    if (!columns.uid && !columns.gid)
        return "velmar_events has no unix_uid/unix_gid columns: NFS user ids are not stored. Add them with "
               "ALTER TABLE velmar_events ADD COLUMN IF NOT EXISTS unix_uid integer, ADD COLUMN IF NOT EXISTS "
               "unix_gid integer";
    // Both columns missing was handled above, so one flag is enough to tell which is absent.
    const char* missing = columns.uid ? "unix_gid" : "unix_uid";
    return fmt::format("velmar_events has no {0} column: NFS {1} ids are not stored. Add it with ALTER TABLE "
                       "velmar_events ADD COLUMN IF NOT EXISTS {0} integer",
                       missing, columns.uid ? "group" : "user");
}

// Edits the records in place, erasing only fields whose column is missing; with both columns
// present they stay untouched.
void drop_missing_unix_ids(std::vector<AuditEventRecord>& records, const UnixIdColumns& columns) {
    if (columns.complete()) return;
    for (AuditEventRecord& record : records) {
        if (!columns.gid) record.erase("unix_gid");
        if (!columns.uid) record.erase("unix_uid");
    }
}

}  // namespace qv::audit
