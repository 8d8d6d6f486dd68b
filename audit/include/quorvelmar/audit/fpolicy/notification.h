#pragma once
// A SCREEN_REQ body (<FscreenReq>): one file operation as ONTAP reports it. Pure; throws
// MessageError for a body that is not XML, is not an FscreenReq, or lacks ReqId or ReqType.
//
// Fields are looked for anywhere below the operation element (CommonInfo/ProtCommonInfo in the
// documented layout), so that a nesting ONTAP changes does not lose them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/json.h"

namespace qv::audit::fpolicy {

struct NotificationPath {
    std::string type;  // PathNameType: WIN_NAME, WIN_8_3_NAME, UNIX_NAME
    std::string name;  // PathName
};

struct Notification {
    std::string req_id;
    std::string req_type;   // e.g. SMB_REN, NFS_WR
    std::string protocol;   // "SMB", "NFS" or what precedes the first "_" of req_type
    std::string operation;  // what follows it: REN, WR, CREAT_DIR, ...
    std::optional<std::string> client_ip;
    std::optional<std::string> generation_time;
    std::optional<std::string> user_id_type;  // UsrIdType
    std::optional<std::string> unix_uid;      // UsrContext UnixUid, or MappedId/Uid
    std::optional<std::string> win_sid;       // UsrContext WinSid, or MappedId/WinSid
    std::optional<std::string> file_owner;
    std::optional<std::string> vol_msid;
    std::optional<std::string> file_size;
    std::optional<std::string> file_type;  // FILE, DIR, STREAM, SYMLINK
    std::optional<std::string> display_path;
    std::optional<std::string> wr_bytes;  // SMB close (1.2+)
    std::vector<NotificationPath> access_path;
    std::vector<NotificationPath> target_path;  // renames and links
    Json fields;  // the operation element as JSON (see xml::to_json), for raw_event_data
};

Notification parse_notification(std::string_view body);

// The path a record names: UNIX_NAME when sent, else WIN_NAME with "\" as "/", else the first;
// nullopt for no path.
std::optional<std::string> preferred_path(const std::vector<NotificationPath>& paths);

}  // namespace qv::audit::fpolicy
