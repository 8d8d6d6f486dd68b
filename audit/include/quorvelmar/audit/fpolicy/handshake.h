#pragma once
// The handshake: ONTAP's NEGO_REQ body (<Handshake>) and the server's NEGO_RESP (<HandshakeResp>).
// Pure functions; parse_handshake throws MessageError for a body that is not a Handshake.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::audit::fpolicy {

struct Handshake {
    std::string vs_uuid;
    std::string policy_name;
    std::string session_id;
    std::vector<std::string> versions;  // the ProtVersion/Vers texts offered, as sent
};

Handshake parse_handshake(std::string_view body);

// The versions this server speaks: 1.2 is the least (it carries GenerationTime), 2.0 adds OUTAGE_MSG.
inline constexpr std::string_view kSupportedVersions[] = {"1.2", "2.0"};

// The highest offered version this server speaks, compared as numbers ("2.0" above "1.10" above
// "1.2"); nullopt when none is.
std::optional<std::string> choose_version(const std::vector<std::string>& offered);

// The NEGO_RESP body: the handshake's VsUUID, PolicyName and SessionId (escaped) and `version`.
std::string handshake_response(const Handshake& handshake, std::string_view version);

}  // namespace qv::audit::fpolicy
