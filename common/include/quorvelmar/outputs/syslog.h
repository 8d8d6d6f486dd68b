#pragma once
// SyslogOutput: findings as syslog messages (RFC 5424) over UDP, TCP with octet-counting framing
// (RFC 6587) or TLS (RFC 5425: octet counting over TLS, the peer's certificate verified against
// `ca_file` or the system's CAs, and its name against `server_name`, unless verify_tls is false).
//
// format rfc5424: <PRI>1 TIMESTAMP HOST APP PROCID RULE [quorvelmar@32473 rule="…" severity="…"
//   type="…" source="…" svm="…" volume="…" actor="…" client_ip="…" file_count="…" finding_id="…"
//   first_event="…" last_event="…" files="…"] reason
// format cef: the same header without structured data, and as message
//   CEF:0|QuorVelmar|collector|<version>|<rule>|<reason>|<0–10>|rt=… src=… suser=… fname=…
//   cs1Label=svm cs1=… cs2Label=volume cs2=… cs3Label=source cs3=… cs4Label=type cs4=… cnt=… msg=…
// PRI: the facility and the finding's severity (critical 2, high 3, medium 4, low 5, info 6).
// A TCP or TLS connection is kept open and made again after a failure; a failed write is
// transient, a message on UDP is a delivery once the datagram is sent.

#include <memory>
#include <string>

#include "quorvelmar/outputs/output.h"
#include "quorvelmar/outputs/output_settings.h"

namespace qv::outputs {

class SyslogOutput : public Output {
public:
    explicit SyslogOutput(SyslogSettings settings);
    ~SyslogOutput() override;

    std::string_view type() const override { return "syslog"; }
    SendResult send(const std::vector<Finding>& batch, const SendContext& context) override;

    // One message as it goes on the wire, without framing.
    std::string render(const Finding& finding) const;
    // The CEF line of a finding (the message part of format cef).
    static std::string cef_line(const Finding& finding);
    // The structured data element of format rfc5424.
    static std::string structured_data(const Finding& finding);

private:
    struct Connection;
    SyslogSettings settings_;
    std::string hostname_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace qv::outputs
