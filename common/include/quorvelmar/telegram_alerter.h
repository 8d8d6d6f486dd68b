#pragma once
// TelegramAlerter: error, warning and ransomware alerts to one Telegram chat through the Bot API.
//
// The send_* operations run the gates on the caller's thread — alert level, configuration, hourly
// cap and per-key repeat window (RateLimiter) — fill the template, queue the message and return at
// once: true when it was queued. A queued alert counts for the cap and its key's window from then
// on; an alert that is finally dropped gives both back. One delivery thread per alerter sends the
// queue in order: a network failure, a time-out or a 5xx answer is retried with back-off (2 s
// doubling, at most 5 minutes apart); a 429 waits the answer's `retry_after` (at most an hour);
// another 4xx is final for that alert. A full queue drops its oldest waiting alert, with one
// counted WARNING a minute at most. Destruction gives the thread up to 5 seconds to deliver what
// is queued (no back-off then, a request in progress is cut short), then logs one WARNING with the
// number left undelivered. No failed send ever reaches a caller. Thread-safe.
//
// Values from outside (paths, users, messages) are written with control characters escaped
// (`\r`, `\n`, `\xNN`) and backticks replaced, and cut in the middle with "…" so that a message
// stays within the Bot API's 4,096 characters (UTF-16 units); rate-limit keys use them unchanged.
//
// Settings under `alerting.telegram`: bot_token, chat_id (text or number, sent as configured),
// enabled, alert_levels, rate_limit_minutes, max_alerts_per_hour, queue_size (default 1000),
// api_base_url (default "https://api.telegram.org"). The bot token is a secret: no log line, error
// or status shows it, plain or percent-encoded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvelmar/http_client.h"
#include "quorvelmar/json.h"
#include "quorvelmar/value.h"

namespace qv {

// How an alerter's delivery thread paces itself. The defaults are the product's; tests shorten them.
struct TelegramDelivery {
    std::chrono::milliseconds first_retry{2'000};             // doubles per failed attempt. Default: 2 s
    std::chrono::milliseconds max_retry{300'000};             // Default: 5 min
    std::chrono::milliseconds max_retry_after{3'600'000};     // cap on a 429's retry_after. Default: 1 h
    std::chrono::milliseconds stop_grace{5'000};              // Default: 5 s
    std::chrono::milliseconds drop_report_interval{60'000};   // Default: 1 min
};

class TelegramAlerter {
public:
    using Delivery = TelegramDelivery;

    // `alerting_config`: the `alerting` section (keys under `telegram`). The delivery thread runs
    // only when the alerter is configured.
    explicit TelegramAlerter(const Json& alerting_config, std::shared_ptr<HttpClient> http = make_http_client(),
                             Delivery delivery = {});
    // Delivers what it can within the stop grace, then ends the thread (see above).
    ~TelegramAlerter();
    TelegramAlerter(const TelegramAlerter&) = delete;
    TelegramAlerter& operator=(const TelegramAlerter&) = delete;

    // Each gives true when the alert was queued, false when a gate or an error declined it (the
    // alerter has logged why).
    bool send_error_alert(const std::string& message, const std::string& source = "QuorVelmar",
                          const std::string& details = "");
    bool send_warning_alert(const std::string& message, const std::string& source = "QuorVelmar",
                            const std::string& details = "");
    // Sent as a warning: the warning template, and the warning alerts' keys.
    bool send_info_alert(const std::string& message, const std::string& source = "QuorVelmar",
                         const std::string& details = "");
    // `threat_data`: threat_type, file_path, user, host, detection_reason ("Unknown" where absent);
    // optional alert_key, the repeat-window key in place of file_path.
    bool send_ransomware_alert(const Map& threat_data);
    // Sends the test message at once on the caller's thread, with a 10-second time-out and no
    // retry: no alert-level gate, rate limit or queue, not counted.
    bool test_connection();
    // enabled, bot_configured, chat_configured, alert_levels, hourly_count, rate_limit_minutes,
    // max_alerts_per_hour.
    Map get_status() const;
    // `enabled` is on and both the token and the chat id are set.
    bool is_configured() const;
    // The `enabled` switch as configured (callers skip connection tests and health alerts when off).
    bool enabled() const;
    // Counts since construction, for the metrics: alerts queued; delivered; failed attempts that
    // will be tried again (one per attempt); dropped undelivered (pushed out of a full queue, a
    // final 4xx answer, or still queued when delivery stopped).
    struct Stats {
        std::uint64_t queued = 0, delivered = 0, retried = 0, dropped = 0;
    };
    Stats stats() const;
    // Waits until the queue is empty and no request is in progress; false when `timeout` passes first.
    bool wait_until_idle(std::chrono::milliseconds timeout) const;

    // The repeat-window key: "ransomware:" and the alert_key when given, else the full file_path
    // ("unknown" when absent); or the kind, ":" and the first 50 characters of the message.
    static std::string alert_key(const std::string& alert_type, const Map& data);

    // Extra methods (for testing) that are not in the public interface.
    // The gates, template and queue of one alert of any kind, as the send_* operations use them.
    bool TEST_send_alert(const std::string& alert_type, const Map& data);
    // Local times of the counted alerts per key (pruned only when a key is checked again).
    std::map<std::string, std::vector<LocalTime>> TEST_alert_history() const;

private:
    bool send_basic_alert(const std::string& kind, const std::string& message, const std::string& source,
                          const std::string& details);
    bool queue_alert(const std::string& alert_type, const Map& data);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv
