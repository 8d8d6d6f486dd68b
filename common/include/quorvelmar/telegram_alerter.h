#pragma once
// TelegramAlerter: error, warning and ransomware alerts to one Telegram chat through the Bot API,
// gated by alert levels, an hourly budget and a per-key repeat window. Never lets a failed send
// reach its caller. Thread-safe: one re-entrant lock spans check, request and bookkeeping.
//
// Settings under `alerting.telegram`: bot_token, chat_id (text or number, sent as configured),
// enabled, alert_levels, rate_limit_minutes, max_alerts_per_hour, api_base_url (default
// "https://api.telegram.org"). The bot token is a secret: no log line, error or status shows it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvelmar/http_client.h"
#include "quorvelmar/json.h"
#include "quorvelmar/value.h"

namespace qv {

class TelegramAlerter {
public:
    // `alerting_config`: the `alerting` section (keys under `telegram`).
    explicit TelegramAlerter(const Json& alerting_config, std::shared_ptr<HttpClient> http = make_http_client());

    void send_error_alert(const std::string& message, const std::string& source = "QuorVelmar",
                          const std::string& details = "");
    void send_warning_alert(const std::string& message, const std::string& source = "QuorVelmar",
                            const std::string& details = "");
    // Sent as a warning: the warning template, and the warning alerts' keys.
    void send_info_alert(const std::string& message, const std::string& source = "QuorVelmar",
                         const std::string& details = "");
    // `threat_data`: threat_type, file_path, user, host, detection_reason ("Unknown" where absent);
    // optional alert_key, the rate-limit key in place of file_path.
    void send_ransomware_alert(const Map& threat_data);
    // Sends the test message at once: no alert-level gate, rate limit or lock, not counted.
    bool test_connection();
    // enabled, bot_configured, chat_configured, alert_levels, hourly_count, rate_limit_minutes,
    // max_alerts_per_hour.
    Map get_status() const;
    // `enabled` is on and both the token and the chat id are set.
    bool is_configured() const;
    // The `enabled` switch as configured (callers skip connection tests and health alerts when off).
    bool enabled() const;

    // Internal steps, public for tests.
    void _send_alert(const std::string& alert_type, const Map& data);
    bool _check_rate_limit(const std::string& alert_type, const Map& data);
    void _update_rate_limit_tracking(const std::string& alert_type, const Map& data);
    bool _send_telegram_message(const std::string& text);
    // Local times of the successful sends per alert key (pruned only when a key is checked again).
    std::map<std::string, std::vector<LocalTime>> alert_history() const;

private:
    void send_basic_alert(const std::string& kind, const std::string& message, const std::string& source,
                          const std::string& details);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qv
