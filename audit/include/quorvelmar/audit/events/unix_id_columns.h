#pragma once
// The NFS user columns of velmar_events (unix_uid, unix_gid) are newer than some databases. The
// collector asks once at start-up which of them the table has and, for a missing one, drops that
// field from the records before they are stored; the rules still see it.

#include <string>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"

namespace qv::audit {

struct UnixIdColumns {
    bool uid = true;  // velmar_events.unix_uid exists
    bool gid = true;  // velmar_events.unix_gid exists
    bool complete() const { return uid && gid; }
};

// Which of the two are among `columns` (velmar_events' columns, from qv::table_columns).
UnixIdColumns unix_id_columns_of(const std::vector<std::string>& columns);

// The one WARNING line for missing columns, saying how to add them; "" when none is missing.
std::string unix_id_columns_warning(const UnixIdColumns& columns);

// Removes from each record the fields whose columns are missing.
void drop_missing_unix_ids(std::vector<AuditEventRecord>& records, const UnixIdColumns& columns);

}  // namespace qv::audit
