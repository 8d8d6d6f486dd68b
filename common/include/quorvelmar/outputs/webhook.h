#pragma once
// WebhookOutput: one HTTPS POST per finding.
//
// format json: the document "quorvelmar.finding/1" —
//   {"schema": "quorvelmar.finding/1", "rule", "severity", "type", "reason", "source", "svm",
//    "volume", "actor", "client_ip", "files": [...], "file_count", "event_count",
//    "first_event", "last_event" (ISO 8601 UTC, or null), "finding_id" (or null), "key",
//    "actions": [...], "details": {...}, "title"}
//   Fields are always present; unknown ones are "" (texts), null (times, ids) or [] (lists).
// format slack: an incoming-webhook message {"text": …} with mrkdwn.
// format teams: a connector MessageCard with the facts.
// With a secret, the header `signature_header` carries "sha256=" and the lower-case hex
// HMAC-SHA256 of the exact body under the secret. Custom headers are added as configured.
// Outcomes: any 2xx is a delivery (at most 64 KiB of the answer is read); 429 and 5xx are
// transient, honouring a Retry-After in seconds or as an HTTP date; other answers (3xx: no
// redirects are followed with a body) are rejections; a time-out after sending is unknown.

#include <memory>
#include <string>

#include "quorvelmar/http_client.h"
#include "quorvelmar/outputs/output.h"
#include "quorvelmar/outputs/output_settings.h"

namespace qv::outputs {

class WebhookOutput : public Output {
public:
    WebhookOutput(WebhookSettings settings, std::shared_ptr<HttpClient> http);

    std::string_view type() const override { return "webhook"; }
    SendResult send(const std::vector<Finding>& batch, const SendContext& context) override;

    // The body of one finding in the configured format.
    std::string render(const Finding& finding) const;
    // "sha256=<hex>" of `body` under `secret`.
    static std::string signature(const std::string& secret, const std::string& body);

private:
    SendResult post(const std::string& body, const SendContext& context) const;

    WebhookSettings settings_;
    std::shared_ptr<HttpClient> http_;
};

}  // namespace qv::outputs
