/*
 * Reads a node's handshake request, picks the protocol version and writes the answer. The request
 * lists the versions on offer, choose_version finds the highest one that is also supported, and
 * the response repeats the request's ids next to the chosen version.
 */
#include "quorvelmar/audit/fpolicy/handshake.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvelmar/audit/fpolicy/message.h"
#include "quorvelmar/audit/events/event_values.h"
#include "quorvelmar/text.h"
#include "safe_xml.h"

namespace qv::audit::fpolicy {

namespace {

// "major.minor" as two numbers; nullopt for anything else.
std::optional<std::pair<std::int64_t, std::int64_t>> version_number(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto major = parse_digits_int32(text.substr(0, dot));
    const auto minor = parse_digits_int32(text.substr(dot + 1));
    if (!major || !minor) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{*major, *minor};
}

}  // namespace

Handshake parse_handshake(std::string_view body) {
    const xml::Document doc(body, "the NEGO_REQ body");
    const xmlNode* root = doc.root();
    if (xml::name(root) != "Handshake") throw MessageError("the NEGO_REQ body is not a Handshake");
    Handshake h;
    h.vs_uuid = xml::child_text(root, "VsUUID").value_or("");
    h.policy_name = xml::child_text(root, "PolicyName").value_or("");
    h.session_id = xml::child_text(root, "SessionId").value_or("");
    // The session id is mandatory because the response and the back-pressure messages carry it.
    // The other two fields may be empty here.
    if (h.session_id.empty()) throw MessageError("a Handshake without SessionId");
    for (const xmlNode* v : xml::children(xml::child(root, "ProtVersion"), "Vers"))
        h.versions.emplace_back(trim(xml::text(v)));
    return h;
}

// Versions are compared as number pairs, not as text, so 1.10 ranks above 1.9. The start value of
// -1, -1 lies below any version made of digits. Unreadable offers are skipped, and nullopt means
// that no offer is supported.
std::optional<std::string> choose_version(const std::vector<std::string>& offered) {
    std::optional<std::string> best;
    std::pair<std::int64_t, std::int64_t> best_number{-1, -1};
    for (const std::string& v : offered) {
        const auto number = version_number(v);
        if (!number) continue;
        const bool supported = std::any_of(std::begin(kSupportedVersions), std::end(kSupportedVersions),
                                           [&](std::string_view s) { return version_number(s) == number; });
        if (supported && *number > best_number) {
            best_number = *number;
            // Keeps the node's own spelling, so the response can repeat the version as it was
            // offered.
            best = v;
        }
    }
    return best;
}

// The ids come from the node's message, so they are escaped before they go back into XML.
std::string handshake_response(const Handshake& handshake, std::string_view version) {
    return fmt::format(
        "<?xml version=\"1.0\"?><HandshakeResp><VsUUID>{}</VsUUID><PolicyName>{}</PolicyName>"
        "<SessionId>{}</SessionId><ProtVersion>{}</ProtVersion></HandshakeResp>",
        xml_escape(handshake.vs_uuid), xml_escape(handshake.policy_name), xml_escape(handshake.session_id),
        xml_escape(version));
}

}  // namespace qv::audit::fpolicy
