#include "quorvelmar/telegram_alerter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/rate_limiter.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

const log::Logger& logger() { return log::get_logger("TG"); }

constexpr std::size_t kKeyChars = 50;
constexpr double kRequestTimeoutSeconds = 10;

// Lines joined by "\n"; each {name} takes the alert data's value of that name.
const std::vector<std::string_view> kErrorTemplate = {
    "🚨 *QUORVELMAR ERROR*",
    "",
    "🕐 Time: `{timestamp}`",
    "💥 Error: `{message}`",
    "📂 Source: `{source}`",
    "🔍 Details: `{details}`",
};
const std::vector<std::string_view> kWarningTemplate = {
    "⚠️ *QUORVELMAR WARNING*",
    "",
    "🕐 Time: `{timestamp}`",
    "⚠️ Warning: `{message}`",
    "📂 Source: `{source}`",
    "🔍 Details: `{details}`",
};
const std::vector<std::string_view> kRansomwareTemplate = {
    "🛡️ *RANSOMWARE DETECTED!*",
    "",
    "🕐 Time: `{timestamp}`",
    "🦠 Threat: `{threat_type}`",
    "📁 File: `{file_path}`",
    "👤 User: `{user}`",
    "🖥️ Host: `{host}`",
    "🔍 Extension: `{reason}`",
};

const std::vector<std::string_view>& template_for(const std::string& alert_type) {
    if (alert_type == "error") return kErrorTemplate;
    if (alert_type == "warning") return kWarningTemplate;
    if (alert_type == "ransomware") return kRansomwareTemplate;
    throw std::invalid_argument("no template for alert type '" + alert_type + "'");
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) decode_utf8(text, pos);
    return text.substr(0, pos);
}

std::string value_text(const Value& v) { return v.is_null() ? "" : to_display_string(v); }

// The values sit inside Markdown inline code: a backtick would end the code span and can make
// Telegram refuse the whole message, so it becomes the look-alike U+02CB.
std::string mend_backticks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '`')
            out += "\u02CB";
        else
            out += c;
    }
    return out;
}

std::string fill_template(const std::vector<std::string_view>& lines, const Map& data) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        std::string_view line = lines[i];
        while (!line.empty()) {
            const auto open = line.find('{');
            const auto close = open == std::string_view::npos ? open : line.find('}', open);
            if (close == std::string_view::npos) {
                out += line;
                break;
            }
            out += line.substr(0, open);
            const std::string name(line.substr(open + 1, close - open - 1));
            const Value* v = data.find(name);
            if (!v) throw std::invalid_argument("alert data lacks '" + name + "'");
            out += mend_backticks(value_text(*v));
            line.remove_prefix(close + 1);
        }
    }
    return out;
}

std::string display_number(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
    return format_real(d);
}

Value number_value(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return Value(static_cast<std::int64_t>(d));
    return Value(d);
}

}  // namespace

struct TelegramAlerter::State {
    // Configuration, fixed at construction.
    std::string bot_token;
    Json chat_id;  // a number or a text, sent as configured
    Value enabled_value = false;
    bool enabled = false;
    List alert_levels;
    double rate_limit_minutes = 5;
    double max_alerts_per_hour = 20;
    std::string api_base_url;
    std::shared_ptr<HttpClient> http;

    // Rate-limit state, under `lock`; hourly_count mirrors the limiter's for get_status, which
    // does not wait for a send in progress.
    std::recursive_mutex lock;
    std::optional<RateLimiter> limiter;
    std::atomic<std::int64_t> hourly_count{0};

    bool bot_configured() const { return !bot_token.empty(); }
    bool chat_configured() const {
        if (chat_id.is_string()) return !chat_id.get_ref<const std::string&>().empty();
        if (chat_id.is_number()) return chat_id.get<double>() != 0;
        return false;
    }
    bool configured() const { return enabled && bot_configured() && chat_configured(); }
    bool level_on(std::string_view level) const {
        return std::any_of(alert_levels.begin(), alert_levels.end(),
                           [&](const Value& v) { return v.is_text() && v.as_text() == level; });
    }
    // The token must never leave through outside text either (an echoing server, an error text).
    std::string redact(std::string text) const {
        if (bot_token.empty()) return text;
        for (auto at = text.find(bot_token); at != std::string::npos; at = text.find(bot_token, at + 3))
            text.replace(at, bot_token.size(), "***");
        return text;
    }
    std::string alert_key(const std::string& alert_type, const Map& data) const {
        if (alert_type == "ransomware") {
            // A behavioural finding names its own key (rule and actor): one episode, one alert.
            if (const Value* key = data.find("alert_key")) return "ransomware:" + value_text(*key);
            const Value* path = data.find("file_path");
            return "ransomware:" + (path ? value_text(*path) : std::string("unknown"));
        }
        const Value* message = data.find("message");
        return alert_type + ":" + first_chars(message ? value_text(*message) : std::string(), kKeyChars);
    }
};

TelegramAlerter::TelegramAlerter(const Json& alerting_config, std::shared_ptr<HttpClient> http)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.http = std::move(http);
    static const Json kEmpty = Json::object();
    const Json* found = alerting_config.is_object() ? json_find(alerting_config, {"telegram"}) : nullptr;
    const Json& tg = found && found->is_object() ? *found : kEmpty;

    if (auto it = tg.find("bot_token"); it != tg.end()) {
        if (it->is_string())
            s.bot_token = it->get<std::string>();
        else if (it->is_number())
            s.bot_token = format_json_number(*it);
    }
    if (auto it = tg.find("chat_id"); it != tg.end() && (it->is_string() || it->is_number())) s.chat_id = *it;
    else s.chat_id = "";
    if (auto it = tg.find("enabled"); it != tg.end()) {
        s.enabled_value = from_json(*it);
        s.enabled = is_truthy(*it);
    }
    if (auto it = tg.find("alert_levels"); it != tg.end() && it->is_array()) {
        for (const auto& level : *it)
            if (level.is_string()) s.alert_levels.emplace_back(level.get<std::string>());
    } else {
        s.alert_levels = {"error", "warning", "ransomware"};
    }
    if (auto it = tg.find("rate_limit_minutes"); it != tg.end())
        if (auto n = read_number(*it)) s.rate_limit_minutes = *n;
    if (auto it = tg.find("max_alerts_per_hour"); it != tg.end())
        if (auto n = read_number(*it)) s.max_alerts_per_hour = *n;
    s.api_base_url = json_text_or(tg, {"api_base_url"}, "");
    if (s.api_base_url.empty()) s.api_base_url = "https://api.telegram.org";
    while (!s.api_base_url.empty() && s.api_base_url.back() == '/') s.api_base_url.pop_back();
    s.limiter.emplace(s.rate_limit_minutes, s.max_alerts_per_hour);

    if (s.configured())
        logger().info("✅ Telegram alerter initialized");
    else if (s.enabled)
        logger().warning("⚠️ Telegram alerter enabled but missing bot_token or chat_id");
    else
        logger().info("🔇 Telegram alerter disabled");
}

bool TelegramAlerter::is_configured() const { return state_->configured(); }

bool TelegramAlerter::enabled() const { return state_->enabled; }

void TelegramAlerter::send_error_alert(const std::string& message, const std::string& source,
                                       const std::string& details) {
    send_basic_alert("error", message, source, details);
}

void TelegramAlerter::send_warning_alert(const std::string& message, const std::string& source,
                                         const std::string& details) {
    send_basic_alert("warning", message, source, details);
}

void TelegramAlerter::send_info_alert(const std::string& message, const std::string& source,
                                      const std::string& details) {
    send_basic_alert("warning", message, source, details);
}

void TelegramAlerter::send_basic_alert(const std::string& kind, const std::string& message, const std::string& source,
                                       const std::string& details) {
    if (!state_->level_on(kind)) return;
    try {
        Map data{{"timestamp", format_local_seconds(now_local())},
                 {"message", message},
                 {"source", source},
                 {"details", details}};
        _send_alert(kind, data);
    } catch (const std::exception& e) {
        logger().error("❌ Error sending {} alert: {}", kind, state_->redact(e.what()));
    }
}

void TelegramAlerter::send_ransomware_alert(const Map& threat_data) {
    const State& s = *state_;
    try {
        const std::string timestamp = format_local_seconds(now_local());
        auto field = [&](std::string_view key) {
            const Value* v = threat_data.find(key);
            return v && !v->is_null() ? to_display_string(*v) : std::string("Unknown");
        };
        logger().info("🔍 Attempting to send ransomware alert: {}", field("detection_reason"));
        if (!s.level_on("ransomware")) {
            logger().warning("⚠️ Ransomware not in alert_levels: {}", to_display_string(Value(s.alert_levels)));
            return;
        }
        Map data{{"timestamp", timestamp},
                 {"threat_type", field("threat_type")},
                 {"file_path", field("file_path")},
                 {"user", field("user")},
                 {"host", field("host")},
                 {"reason", field("detection_reason")}};
        if (const Value* key = threat_data.find("alert_key"); key && key->is_text()) data.set("alert_key", *key);
        logger().info("📊 Alert data prepared: {}", to_display_string(Value(data)));
        _send_alert("ransomware", data);
    } catch (const std::exception& e) {
        logger().error("❌ Error sending ransomware alert: {}", s.redact(e.what()));
    }
}

void TelegramAlerter::_send_alert(const std::string& alert_type, const Map& data) {
    State& s = *state_;
    try {
        const char* token_state = s.bot_configured() ? "set" : "missing";
        const char* chat_state = s.chat_configured() ? "set" : "missing";
        const std::string enabled = to_display_string(s.enabled_value);
        logger().info("📨 Sending {} alert - enabled: {}, bot_token: {}, chat_id: {}", alert_type, enabled,
                      token_state, chat_state);
        if (!s.configured()) {
            logger().warning("⚠️ Alert not sent - enabled: {}, bot_token: {}, chat_id: {}", enabled, token_state,
                             chat_state);
            return;
        }

        std::lock_guard guard(s.lock);
        if (!_check_rate_limit(alert_type, data)) return;
        try {
            const std::string text = fill_template(template_for(alert_type), data);
            if (_send_telegram_message(text)) {
                _update_rate_limit_tracking(alert_type, data);
                logger().info("✅ Sent {} alert to Telegram", alert_type);
            } else {
                logger().error("❌ Failed to send {} alert to Telegram", alert_type);
            }
        } catch (const std::exception& e) {
            logger().error("❌ Error sending {} alert: {}", alert_type, s.redact(e.what()));
        }
    } catch (const std::exception& e) {
        // Nothing about a failed alert may reach the caller.
        logger().error("❌ Error sending {} alert: {}", alert_type, s.redact(e.what()));
    }
}

bool TelegramAlerter::_check_rate_limit(const std::string& alert_type, const Map& data) {
    State& s = *state_;
    std::lock_guard guard(s.lock);
    const std::string key = s.alert_key(alert_type, data);
    const RateLimiter::Verdict verdict = s.limiter->check(key);
    s.hourly_count = s.limiter->hourly_count();
    const std::string key_start = first_chars(key, kKeyChars);
    switch (verdict) {
        case RateLimiter::Verdict::hourly_cap:
            logger().warning("⚠️ Hourly alert limit reached ({})", display_number(s.max_alerts_per_hour));
            return false;
        case RateLimiter::Verdict::repeat:
            logger().debug("🔇 Rate limited: {} alert sent recently (key: {}...)", alert_type, key_start);
            return false;
        case RateLimiter::Verdict::allowed:
            break;
    }
    logger().debug("✅ Rate limit check passed for: {}...", key_start);
    return true;
}

void TelegramAlerter::_update_rate_limit_tracking(const std::string& alert_type, const Map& data) {
    State& s = *state_;
    std::lock_guard guard(s.lock);
    s.limiter->record(s.alert_key(alert_type, data));
    s.hourly_count = s.limiter->hourly_count();
}

bool TelegramAlerter::_send_telegram_message(const std::string& text) {
    const State& s = *state_;
    try {
        logger().info("📤 Sending message to Telegram API");
        Json body = Json::object();
        body["chat_id"] = s.chat_id;
        body["text"] = text;
        body["parse_mode"] = "Markdown";
        body["disable_web_page_preview"] = true;
        HttpOptions options;
        options.connect_timeout_seconds = kRequestTimeoutSeconds;
        options.timeout_seconds = kRequestTimeoutSeconds;
        const HttpResponse r =
            s.http->post_json(s.api_base_url + "/bot" + s.bot_token + "/sendMessage", to_json_text(body), options);
        if (r.status == 200) {
            logger().info("✅ Telegram API response: {}", r.status);
            return true;
        }
        logger().error("❌ Telegram API error: {} - {}", r.status, s.redact(r.body));
        return false;
    } catch (const HttpError& e) {
        logger().error("❌ Network error sending to Telegram: {}", s.redact(e.what()));
    } catch (const std::exception& e) {
        logger().error("❌ Unexpected error sending to Telegram: {}", s.redact(e.what()));
    }
    return false;
}

bool TelegramAlerter::test_connection() {
    const State& s = *state_;
    try {
        if (!s.configured()) {
            logger().warning("⚠️ Telegram not configured");
            return false;
        }
        const std::string text = "🧪 *QUORVELMAR NOTIFICATION*\n\n🕐 Time: `" + format_local_seconds(now_local()) +
                                 "`\n✅ Telegram alerting is working!";
        if (_send_telegram_message(text)) {
            logger().info("✅ Telegram test message sent successfully");
            return true;
        }
        logger().error("❌ Telegram test message failed");
    } catch (const std::exception& e) {
        logger().error("❌ Error testing Telegram connection: {}", s.redact(e.what()));
    }
    return false;
}

Map TelegramAlerter::get_status() const {
    const State& s = *state_;
    return Map{{"enabled", s.enabled_value},
               {"bot_configured", s.bot_configured()},
               {"chat_configured", s.chat_configured()},
               {"alert_levels", s.alert_levels},
               {"hourly_count", Value(static_cast<long long>(s.hourly_count.load()))},
               {"rate_limit_minutes", number_value(s.rate_limit_minutes)},
               {"max_alerts_per_hour", number_value(s.max_alerts_per_hour)}};
}

std::map<std::string, std::vector<LocalTime>> TelegramAlerter::alert_history() const {
    std::lock_guard guard(state_->lock);
    return state_->limiter->history();
}

}  // namespace qv
