#pragma once
// TelegramOutput: findings as Markdown messages to one chat through the Bot API's sendMessage.
//
// The message is built from the Finding: a title by type and severity, then its facts (rule,
// reason, source, SVM, volume, actor, client IP, files, finding id, actions) as inline code.
// Values from outside are written with control characters escaped and backticks replaced, and
// the longest are cut in the middle with "…" so that a message stays within the Bot API's 4,096
// characters (UTF-16 units).
//
// Outcomes: any 2xx is a delivery whatever its body (at most 64 KiB of it is read); a 429 is
// transient with the answer's parameters.retry_after; another 4xx is a rejection; a 5xx, a
// network failure or a time-out before the request went out are transient; a time-out after it
// went out is unknown. The bot token is a secret: no line or error shows it, plain or encoded.

#include <memory>
#include <string>

#include "quorvelmar/http_client.h"
#include "quorvelmar/outputs/output.h"
#include "quorvelmar/outputs/output_settings.h"

namespace qv::outputs {

class TelegramOutput : public Output {
public:
    TelegramOutput(TelegramSettings settings, std::shared_ptr<HttpClient> http);

    std::string_view type() const override { return "telegram"; }
    SendResult send(const std::vector<Finding>& batch, const SendContext& context) override;
    // The test message "✅ Telegram alerting is working!".
    SendResult send_test(const Finding& finding, const SendContext& context) override;

    // The message text for one finding.
    static std::string render(const Finding& finding);

private:
    SendResult post(const std::string& text, const SendContext& context) const;

    TelegramSettings settings_;
    std::shared_ptr<HttpClient> http_;
};

}  // namespace qv::outputs
