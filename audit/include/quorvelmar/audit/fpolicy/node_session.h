#pragma once
// What one node connection's messages mean, apart from its socket: the handshake first (policy
// and VsUUID checked, the version chosen, SessionId recorded), then notifications as event
// records, keep-alives, alerts, volume and outage notices. Pure apart from the first-arrival
// memory it is given; it writes no line itself but returns them.
//
// Used by the connection's own thread only.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"
#include "quorvelmar/audit/fpolicy/message.h"
#include "quorvelmar/value.h"

namespace qv::audit::fpolicy {

class NodeSession {
public:
    // The time to give a notification without a plausible GenerationTime: (unique_id, arrival).
    using FirstArrival = std::function<Instant(const std::string& key, Instant arrival)>;

    // `node`: how lines name the peer ("10.0.0.5:40112"). The settings must outlive the session.
    NodeSession(const FpolicySourceSettings& settings, std::string node, FirstArrival first_arrival);

    struct Line {
        int level;
        std::string text;
    };
    struct Outcome {
        std::optional<std::string> reply;     // a payload to send back
        std::optional<AuditEventRecord> record;  // a notification
        std::vector<Line> lines;
        bool close = false;  // the connection must end (after the lines are written)
    };
    // One message that arrived at `arrival`. Never throws: a body that cannot be read closes the
    // connection with a warning when it is a handshake or a notification.
    Outcome handle(const Message& message, Instant arrival);

    bool negotiated() const { return !session_id_.empty(); }
    const std::string& session_id() const { return session_id_; }
    const std::string& vs_uuid() const { return vs_uuid_; }
    const std::string& version() const { return version_; }
    const std::string& node() const { return node_; }

private:
    Outcome handshake(const Message& message);
    Outcome notification(const Message& message, Instant arrival);

    const FpolicySourceSettings& settings_;
    std::string node_;
    FirstArrival first_arrival_;
    std::string session_id_;
    std::string vs_uuid_;
    std::string svm_;
    std::string version_;
    std::set<std::string> warned_types_;
};

}  // namespace qv::audit::fpolicy
