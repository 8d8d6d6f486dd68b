#pragma once
// One FPolicy message: the payload of a frame split into its header (NotfType, ContentLen) and its
// body, and the payloads the server sends. Pure: no I/O, no logging.
//
// Reading is lenient where ONTAP's format is not pinned down: the blank line between header and
// body may be "\n\n" or "\r\n\r\n", trailing NULs are ignored, and a header without ContentLen is
// accepted for a message with no body (KEEP_ALIVE). Everything else that is not as documented
// throws MessageError: the connection it came on cannot be trusted further.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::audit::fpolicy {

class MessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message types by their NotfType texts.
namespace notf {
inline constexpr std::string_view kNegoReq = "NEGO_REQ";
inline constexpr std::string_view kNegoResp = "NEGO_RESP";
inline constexpr std::string_view kScreenReq = "SCREEN_REQ";
inline constexpr std::string_view kScreenCancel = "SCREEN_CANCEL";
inline constexpr std::string_view kStatusQueryReq = "STATUS_QUERY_REQ";
inline constexpr std::string_view kKeepAlive = "KEEP_ALIVE";
inline constexpr std::string_view kAlert = "ALERT_MSG";
inline constexpr std::string_view kVolNotification = "VOL_NOTFICATION";  // spelled so by ONTAP
inline constexpr std::string_view kOutage = "OUTAGE_MSG";
inline constexpr std::string_view kBackPressureApply = "BACK_PRESSURE_APPLY";
inline constexpr std::string_view kBackPressureRem = "BACK_PRESSURE_REM";
}  // namespace notf

struct Message {
    std::string type;  // NotfType as sent
    std::string body;  // exactly ContentLen bytes; empty for a message without a body
};

// Throws MessageError for a payload without "</Header>", a header that is not well-formed XML or
// lacks NotfType, a ContentLen that is no number or exceeds what follows the header, or a body
// present without ContentLen.
Message parse_message(std::string_view payload);

// The payload of a message of `type` with `body` (empty: no body): the header, the blank line and
// the body, then one NUL.
std::string build_payload(std::string_view type, std::string_view body);

// `text` with &, <, >, " and ' escaped, for values echoed into a reply.
std::string xml_escape(std::string_view text);

}  // namespace qv::audit::fpolicy
