#pragma once
// TelegramAlerter: error, warning and ransomware alerts to one Telegram chat through the Bot API,
// gated by alert levels, an hourly budget and a per-key repeat window. Never lets a failed send
// reach its caller. Thread-safe: one re-entrant lock spans check, request and bookkeeping.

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
    void send_info_alert(const std::string& message, const std::string& source = "QuorVelmar",
                         const std::string& details = "");
    // `threat_data`: threat_type, file_path, user, host, detection_reason ("Unknown" where absent).
    void send_ransomware_alert(const Map& threat_data);
    bool test_connection();
    Map get_status() const;
    bool is_configured() const;

    // Internal steps, public for tests.
    void _send_alert(const std::string& alert_type, const Map& data);
    bool _check_rate_limit(const std::string& alert_type, const Map& data);
    void _update_rate_limit_tracking(const std::string& alert_type, const Map& data);
    bool _send_telegram_message(const std::string& text);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qv
