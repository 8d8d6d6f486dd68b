/*
 * Turns each message of one node's connection into an Outcome: a reply, a record, log lines and
 * whether to close. A handshake has to succeed first. It fixes the session id, VsUUID and SVM that
 * later notifications are stamped with, and until then another message type closes the connection.
 * Notifications become records, while the remaining types lead to log lines at most. Sending,
 * logging and closing are left to the caller, who reads them from the Outcome.
 */
#include "quorvelmar/audit/fpolicy/node_session.h"

#include <fmt/format.h>

#include "quorvelmar/audit/fpolicy/control_messages.h"
#include "quorvelmar/audit/fpolicy/handshake.h"
#include "quorvelmar/audit/fpolicy/notification.h"
#include "quorvelmar/audit/fpolicy/notification_record.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"

namespace qv::audit::fpolicy {

namespace {

// The separator depends on whether `out` is still empty, so {"1.0", "1.1"} gives "1.0, 1.1". An
// empty list reads "none", which keeps the refusal message readable when a node offers no version.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
    return out.empty() ? "none" : out;
}

// The form of every refusal in this session: one warning and the close flag, with neither reply
// nor record filled in.
NodeSession::Outcome closing(std::string text) {
    NodeSession::Outcome o;
    o.lines.push_back({log::WARNING, std::move(text)});
    o.close = true;
    return o;
}

}  // namespace

NodeSession::NodeSession(const FpolicySourceSettings& settings, std::string node, FirstArrival first_arrival)
    : settings_(settings), node_(std::move(node)), first_arrival_(std::move(first_arrival)) {}

// The order of the tests matters. A handshake is taken at any time, so a node may renegotiate on
// an open connection; everything else needs negotiated(). Notifications are dispatched before the
// try block because they have their own rule for errors: an unreadable one closes the connection,
// while the other types only cost a warning.
NodeSession::Outcome NodeSession::handle(const Message& message, Instant arrival) {
    const std::string& type = message.type;
    if (type == notf::kNegoReq) return handshake(message);
    if (!negotiated())
        return closing(fmt::format("⚠️ FPolicy {} {}: {} before the handshake; connection closed", settings_.name, node_, type));
    if (type == notf::kScreenReq) return notification(message, arrival);
    Outcome o;
    try {
        if (type == notf::kKeepAlive) {
            o.lines.push_back({log::DEBUG, fmt::format("FPolicy {} {}: keep-alive", settings_.name, node_)});
        } else if (type == notf::kAlert) {
            const Alert a = parse_alert(message.body);
            o.lines.push_back({log::WARNING, fmt::format("⚠️ FPolicy {} {}: ONTAP alert (severity {}): {}", settings_.name,
                                                         node_, a.severity.empty() ? "?" : a.severity, a.message)});
        } else if (type == notf::kVolNotification) {
            const VolumeNotice v = parse_volume_notice(message.body);
            o.lines.push_back({log::INFO, fmt::format("📦 FPolicy {} {}: volume {} {} (active: {})", settings_.name, node_,
                                                      v.vol_msid, v.action, v.is_active)});
        } else if (type == notf::kOutage) {
            o.lines.push_back({log::INFO, fmt::format("📦 FPolicy {} {}: outage notice {}", settings_.name, node_,
                                                      to_json_text(parse_outage(message.body)))});
        } else if (type == notf::kScreenCancel || type == notf::kStatusQueryReq) {
            // ONTAP sends these about requests it waits an answer for: an engine set up as
            // synchronous. This server answers no SCREEN_REQ (the status answer's body is not
            // public either), so the node's file operations would wait out its time-outs: said
            // once per connection, as a warning.
            if (warned_types_.insert(type).second)
                o.lines.push_back({log::WARNING,
                                   fmt::format("⚠️ FPolicy {} {}: {} received: ONTAP waits for answers as from a "
                                               "synchronous engine; this server is asynchronous only "
                                               "(-extern-engine-type asynchronous), nothing is answered",
                                               settings_.name, node_, type)});
            else
                o.lines.push_back({log::DEBUG, fmt::format("FPolicy {} {}: {} not answered", settings_.name, node_, type)});
        } else if (warned_types_.insert(type).second) {
            // insert().second is true only for the first message of this type in the session, so
            // later ones of an unknown type leave an empty Outcome and no log line.
            o.lines.push_back({log::WARNING, fmt::format("⚠️ FPolicy {} {}: message type \"{}\" not understood; ignored",
                                                         settings_.name, node_, type)});
        }
    } catch (const std::exception& e) {
        // The close flag is not touched here: an unreadable alert, volume or outage notice is
        // dropped and the session goes on.
        o.lines.push_back({log::WARNING, fmt::format("⚠️ FPolicy {} {}: {} unreadable: {}", settings_.name, node_, type, e.what())});
    }
    return o;
}

// Every check comes before the first member is assigned, so a refused renegotiation leaves the
// values of the earlier session whole. The first check that fails gives the reason in the log:
// body, policy name, VsUUID, then version.
NodeSession::Outcome NodeSession::handshake(const Message& message) {
    Handshake h;
    try {
        h = parse_handshake(message.body);
    } catch (const std::exception& e) {
        return closing(fmt::format("⚠️ FPolicy {} {}: handshake refused: {}", settings_.name, node_, e.what()));
    }
    if (h.policy_name != settings_.policy_name)
        return closing(fmt::format("⚠️ FPolicy {} {}: handshake refused: policy \"{}\" is not \"{}\"", settings_.name, node_,
                                   h.policy_name, settings_.policy_name));
    // The SVM name configured for this VsUUID becomes the origin of the session's records, so a
    // VsUUID without an entry can't be served.
    const std::optional<std::string> svm = settings_.svm_of(h.vs_uuid);
    if (!svm)
        return closing(fmt::format("⚠️ FPolicy {} {}: handshake refused: VsUUID {} is not in svm_by_vsuuid", settings_.name,
                                   node_, h.vs_uuid));
    const std::optional<std::string> version = choose_version(h.versions);
    if (!version)
        return closing(fmt::format("⚠️ FPolicy {} {}: handshake refused: no version this server speaks among {} (1.2 or later "
                                   "needed)",
                                   settings_.name, node_, joined(h.versions)));
    // Has to be read before session_id_ is overwritten below: an id already present marks an
    // earlier handshake on this connection. It changes the log wording only.
    const bool again = !session_id_.empty();
    session_id_ = h.session_id;
    vs_uuid_ = h.vs_uuid;
    svm_ = *svm;
    version_ = *version;
    Outcome o;
    o.reply = build_payload(notf::kNegoResp, handshake_response(h, *version));
    o.lines.push_back({log::INFO, fmt::format("🤝 FPolicy {} {}: {}session {} of SVM {} (VsUUID {}), protocol {}",
                                              settings_.name, node_, again ? "renegotiated " : "", session_id_, svm_,
                                              vs_uuid_, version_)});
    return o;
}

// Relies on svm_, vs_uuid_ and session_id_ from the handshake, which handle() has checked for.
NodeSession::Outcome NodeSession::notification(const Message& message, Instant arrival) {
    Notification n;
    try {
        n = parse_notification(message.body);
    } catch (const std::exception& e) {
        return closing(fmt::format("⚠️ FPolicy {} {}: notification unreadable, connection closed: {}", settings_.name, node_,
                                   e.what()));
    }
    // Points at the string inside settings_.volumes, not at a copy. It stays null when the message
    // has no VolMsid or the id is not configured, and the record's paths then carry no volume
    // prefix.
    const std::string* volume = nullptr;
    if (n.vol_msid)
        if (auto it = settings_.volumes.find(*n.vol_msid); it != settings_.volumes.end()) volume = &it->second;
    const RecordOrigin origin{svm_, vs_uuid_, session_id_, volume};
    // The node's own time is used only if it lies close enough to the arrival. Otherwise
    // first_arrival_ is asked with the same unique id the record will carry, so a notification
    // sent again can be given the time of its first arrival.
    std::optional<Instant> t;
    if (n.generation_time) t = plausible_generation_time(*n.generation_time, arrival);
    if (!t) t = first_arrival_(notification_unique_id(vs_uuid_, session_id_, n.req_id), arrival);
    Outcome o;
    o.record = notification_record(n, origin, *t);
    return o;
}

}  // namespace qv::audit::fpolicy
