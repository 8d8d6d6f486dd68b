#pragma once
// The bodies of ONTAP's messages about the channel rather than a file operation (ALERT_MSG,
// VOL_NOTFICATION, OUTAGE_MSG), and the server's back-pressure messages. Pure functions; the
// parsers throw MessageError for a body that is not XML or has another root.

#include <string>
#include <string_view>

#include "quorvelmar/json.h"

namespace qv::audit::fpolicy {

struct Alert {
    std::string session_id;
    std::string severity;
    std::string message;  // AlertMsg
};
Alert parse_alert(std::string_view body);

struct VolumeNotice {
    std::string vol_msid;
    std::string action;     // MOUNT, UNMOUNT, MODIFY
    std::string is_active;  // as sent
};
VolumeNotice parse_volume_notice(std::string_view body);

// An OUTAGE_MSG body as one JSON object of its fields (FilePath, PolicyName, Status), for its line.
Json parse_outage(std::string_view body);

// The BACK_PRESSURE_APPLY (apply) or BACK_PRESSURE_REM body for a session.
std::string back_pressure_body(std::string_view session_id, bool apply);

}  // namespace qv::audit::fpolicy
