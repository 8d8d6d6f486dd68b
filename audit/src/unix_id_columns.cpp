/*
 * Finds out which of two optional id columns velmar_events has, words a warning about those it
 * lacks, and strips the matching fields from event records. The UnixIdColumns found first steers
 * the other two functions.
 */
#include "quorvelmar/audit/unix_id_columns.h"

#include <fmt/format.h>

namespace qv::audit {

UnixIdColumns find_unix_id_columns(Connection& connection) {
    // to_regclass follows the search path as the inserts do; dropped columns stay in pg_attribute.
    Rows rows = connection.query(
        "SELECT attname::text AS name FROM pg_attribute WHERE attrelid = to_regclass('velmar_events') "
        "AND attname IN ('unix_uid', 'unix_gid') AND attnum > 0 AND NOT attisdropped");
    // A missing table ends here as well: to_regclass gives NULL, no row matches and both stay
    // false.
    UnixIdColumns found{false, false};
    for (const Map& row : rows) {
        const Value& name = row.get("name");
        if (name == Value("unix_uid")) found.uid = true;
        if (name == Value("unix_gid")) found.gid = true;
    }
    return found;
}

std::string unix_id_columns_warning(const UnixIdColumns& columns) {
    // Empty text means there is nothing to warn about.
    if (columns.complete()) return "";
    if (!columns.uid && !columns.gid)
        return "velmar_events has no unix_uid/unix_gid columns: NFS user ids are not stored. Add them with "
               "ALTER TABLE velmar_events ADD COLUMN IF NOT EXISTS unix_uid integer, ADD COLUMN IF NOT EXISTS "
               "unix_gid integer";
    // Exactly one column is missing at this point, so having uid means that gid is the one to
    // name, with "group" in the message.
    const char* missing = columns.uid ? "unix_gid" : "unix_uid";
    return fmt::format("velmar_events has no {0} column: NFS {1} ids are not stored. Add it with ALTER TABLE "
                       "velmar_events ADD COLUMN IF NOT EXISTS {0} integer",
                       missing, columns.uid ? "group" : "user");
}

// Changes the records in place, erasing just the fields whose column is absent.
void drop_missing_unix_ids(std::vector<AuditEventRecord>& records, const UnixIdColumns& columns) {
    if (columns.complete()) return;
    for (AuditEventRecord& record : records) {
        if (!columns.gid) record.erase("unix_gid");
        if (!columns.uid) record.erase("unix_uid");
    }
}

}  // namespace qv::audit
