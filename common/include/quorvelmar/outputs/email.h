#pragma once
// EmailOutput: findings as plain-text mail through SMTP submission (libcurl).
//
// smtp://host:port with starttls (the default) requires STARTTLS before anything is sent;
// smtps:// is TLS from the start. The server's certificate is always verified (against ca_file
// when set). With a username, the password authenticates (SASL as the server offers).
// Findings are gathered for batch_seconds (a minute by default) so that a storm is one mail: the
// subject names the highest severity and the rules, the body lists every finding's facts. The
// body is quoted-printable and the subject shortened, so that no line passes SMTP's limit.
// Outcomes: accepted is a delivery; an SMTP 5xx answer a rejection; a 4xx answer, a refused or
// failed connection or TLS transient; a time-out after the message went out unknown.

#include <string>

#include "quorvelmar/outputs/output.h"
#include "quorvelmar/outputs/output_settings.h"

namespace qv::outputs {

class EmailOutput : public Output {
public:
    explicit EmailOutput(EmailSettings settings);

    std::string_view type() const override { return "email"; }
    SendResult send(const std::vector<Finding>& batch, const SendContext& context) override;
    std::chrono::milliseconds batch_window() const override;

    // The whole message, headers and body, lines ending in CRLF.
    std::string render(const std::vector<Finding>& batch) const;

private:
    EmailSettings settings_;
};

}  // namespace qv::outputs
