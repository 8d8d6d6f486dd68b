/*
 * Parses the body of a SCREEN_REQ into a Notification and picks the one path to show from a path
 * list. The root element, ReqId and ReqType are required and their absence throws MessageError;
 * other values stay empty when missing. Known values are looked up by name at any depth below the
 * operation element, which is also kept whole as JSON in `fields`, so elements without a member of
 * their own still reach the record.
 */
#include "quorvelmar/audit/fpolicy/notification.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvelmar/audit/fpolicy/message.h"
#include "quorvelmar/text.h"
#include "safe_xml.h"

namespace qv::audit::fpolicy {

namespace {

// A missing element and one holding only whitespace both give nullopt, so callers have one case to
// test. If the name occurs more than once, the first in document order counts.
std::optional<std::string> text_below(const xmlNode* node, std::string_view local) {
    const xmlNode* found = xml::descendant(node, local);
    if (!found) return std::nullopt;
    std::string value(trim(xml::text(found)));
    if (value.empty()) return std::nullopt;
    return value;
}

// The Path entries of an AccessPath or TargetAccessPath element; a bare PathName counts as one.
std::vector<NotificationPath> paths_of(const xmlNode* access) {
    std::vector<NotificationPath> out;
    if (!access) return out;
    std::vector<const xmlNode*> entries = xml::children(access, "Path");
    if (entries.empty()) entries.push_back(access);
    for (const xmlNode* e : entries) {
        std::optional<std::string> name = xml::child_text(e, "PathName");
        if (!name || name->empty()) continue;
        // An entry without PathNameType is kept with an empty type, since preferred_path can still
        // fall back on it.
        out.push_back({xml::child_text(e, "PathNameType").value_or(""), std::move(*name)});
    }
    return out;
}

}  // namespace

Notification parse_notification(std::string_view body) {
    const xml::Document doc(body, "the SCREEN_REQ body");
    const xmlNode* root = doc.root();
    if (xml::name(root) != "FscreenReq") throw MessageError("the SCREEN_REQ body is not an FscreenReq");
    Notification n;
    n.req_id = xml::child_text(root, "ReqId").value_or("");
    n.req_type = xml::child_text(root, "ReqType").value_or("");
    if (n.req_id.empty() || n.req_type.empty()) throw MessageError("an FscreenReq without ReqId or ReqType");
    // Splits at the first underscore only: "NFS_REN_DIR" gives "NFS" and "REN_DIR". Without an
    // underscore the whole ReqType becomes the protocol and the operation stays empty.
    const std::size_t underscore = n.req_type.find('_');
    n.protocol = n.req_type.substr(0, underscore);
    n.operation = underscore == std::string::npos ? std::string() : n.req_type.substr(underscore + 1);

    // The operation is the first element in NotfInfo, whatever its name. An empty NotfInfo stands
    // in for it, and only a missing one leaves `op` null.
    const xmlNode* info = xml::child(root, "NotfInfo");
    const std::vector<const xmlNode*> operations = xml::element_children(info);
    const xmlNode* op = operations.empty() ? info : operations.front();
    if (!op) {
        n.fields = Json::object();
        return n;
    }
    n.client_ip = text_below(op, "ClientIp");
    n.generation_time = text_below(op, "GenerationTime");
    n.user_id_type = text_below(op, "UsrIdType");
    // The ids are searched below UsrContext alone, so a Uid elsewhere in the operation is not
    // taken for the user's.
    if (const xmlNode* context = xml::descendant(op, "UsrContext")) {
        n.unix_uid = text_below(context, "UnixUid");
        if (!n.unix_uid) n.unix_uid = text_below(context, "Uid");
        n.win_sid = text_below(context, "WinSid");
    }
    n.file_owner = text_below(op, "FileOwner");
    n.vol_msid = text_below(op, "VolMsid");
    n.file_size = text_below(op, "FileSize");
    n.file_type = text_below(op, "FileType");
    n.display_path = text_below(op, "DisplayPath");
    n.wr_bytes = text_below(op, "WrBytes");
    n.access_path = paths_of(xml::descendant(op, "AccessPath"));
    n.target_path = paths_of(xml::descendant(op, "TargetAccessPath"));
    n.fields = Json::object();
    n.fields[std::string(xml::name(op))] = xml::to_json(op);
    return n;
}

// A UNIX_NAME wins wherever it stands in the list. Next comes the first WIN_NAME with its
// separators turned, so \dir\a.txt gives /dir/a.txt, and last the first entry unchanged.
std::optional<std::string> preferred_path(const std::vector<NotificationPath>& paths) {
    if (paths.empty()) return std::nullopt;
    for (const NotificationPath& p : paths)
        if (p.type == "UNIX_NAME") return p.name;
    for (const NotificationPath& p : paths) {
        if (p.type != "WIN_NAME") continue;
        std::string name = p.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    }
    return paths.front().name;
}

}  // namespace qv::audit::fpolicy
