#include "quorvelmar/audit/unix_id_columns.h"

namespace qv::audit {

bool has_unix_id_columns(Connection& connection) {
    // to_regclass follows the search path as the inserts do; attisdropped hides dropped columns.
    Rows rows = connection.query(
        "SELECT count(*) AS n FROM pg_attribute WHERE attrelid = to_regclass('velmar_events') "
        "AND attname IN ('unix_uid', 'unix_gid') AND NOT attisdropped AND attnum > 0");
    return !rows.empty() && rows.front().get("n").as_int() == 2;
}

void drop_unix_ids(std::vector<AuditEventRecord>& records) {
    for (AuditEventRecord& record : records) {
        record.erase("unix_gid");
        record.erase("unix_uid");
    }
}

}  // namespace qv::audit
