/*
 * Turns the bodies of three notices from the node into values and writes the back-pressure body.
 * The parsers share one path: parse the XML, have one helper check the root element's name, then
 * read below that root. A wrong root throws MessageError, but a missing child just becomes an
 * empty string, so callers must expect empty fields.
 */
#include "quorvelmar/audit/fpolicy/control_messages.h"

#include <fmt/format.h>

#include "quorvelmar/audit/fpolicy/message.h"
#include "safe_xml.h"

namespace qv::audit::fpolicy {

namespace {

// The returned node belongs to doc, so the caller has to keep the document alive while reading
// from it.
const xmlNode* root_named(const xml::Document& doc, std::string_view expected, std::string_view what) {
    if (xml::name(doc.root()) != expected)
        throw MessageError(fmt::format("the {} body's root is {}, not {}", what, xml::name(doc.root()), expected));
    return doc.root();
}

}  // namespace

Alert parse_alert(std::string_view body) {
    const xml::Document doc(body, "the ALERT_MSG body");
    const xmlNode* root = root_named(doc, "Alert", "ALERT_MSG");
    return Alert{xml::child_text(root, "SessionId").value_or(""), xml::child_text(root, "Severity").value_or(""),
                 xml::child_text(root, "AlertMsg").value_or("")};
}

VolumeNotice parse_volume_notice(std::string_view body) {
    const xml::Document doc(body, "the VOL_NOTFICATION body");
    const xmlNode* root = root_named(doc, "VolNotf", "VOL_NOTFICATION");
    return VolumeNotice{xml::child_text(root, "VolMsid").value_or(""), xml::child_text(root, "Action").value_or(""),
                        xml::child_text(root, "IsActive").value_or("")};
}

Json parse_outage(std::string_view body) {
    const xml::Document doc(body, "the OUTAGE_MSG body");
    return xml::to_json(root_named(doc, "Outage", "OUTAGE_MSG"));
}

// The session id is text the node supplied, hence the escaping; apply true writes 1, false writes
// 0.
std::string back_pressure_body(std::string_view session_id, bool apply) {
    return fmt::format("<?xml version=\"1.0\"?><BackPressure><SessionId>{}</SessionId><Apply>{}</Apply></BackPressure>",
                       xml_escape(session_id), apply ? 1 : 0);
}

}  // namespace qv::audit::fpolicy
