#pragma once
// The `alerting` section, typed: the outputs findings are sent to and what each accepts.
//
//   alerting.rollup     true: a cycle's catalogue matches of one actor make one alert. Default: true
//   alerting.telegram   the original Telegram section; kept working as one output named "telegram"
//                       (lenient as it always was: a bad value keeps that key's default)
//   alerting.outputs    a list of maps, each one output:
//     type          "telegram", "syslog", "webhook", "email" (required)
//     name          unique among the outputs. Default: the type
//     min_severity  "info" … "critical". Default: "low"
//     rules, types  lists of texts; when given, a finding must be among them. Default: any
//     rate_limit_minutes  per-key repeat window, per severity band. Default: 5
//     max_alerts_per_hour cap per severity band. Default: 20
//     queue_size    findings waiting for delivery, at least 1. Default: 1000
//     and the keys of its type (see the structs below).
// Secrets (bot_token, HMAC secret, SMTP password) may be given as `*_file`: the file's content
// without its trailing line break. They are read here, once, and never logged.
//
// parse_alerting_settings() is the one parse used by start, reload and --check. It throws
// OutputSettingsError naming the key ("alerting.outputs[1].address: not host:port").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvelmar/finding.h"
#include "quorvelmar/json.h"

namespace qv::outputs {

class OutputSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class OutputType { telegram, syslog, webhook, email };
std::string_view output_type_name(OutputType type);

// Which findings an output takes.
struct OutputFilter {
    Severity min_severity = Severity::low;  // Default: low
    std::vector<std::string> rules;         // empty: any rule
    std::vector<std::string> types;         // empty: any type
    // The original Telegram section's alert_levels ("error", "warning", "ransomware"): health
    // findings of high or critical severity are "error", other health findings "warning",
    // ransomware and canary findings "ransomware". Unset for the entries of alerting.outputs.
    std::optional<std::vector<std::string>> alert_levels;

    bool accepts(const Finding& finding) const;
};

struct RateLimitSettings {
    double window_minutes = 5;  // Default: 5
    double max_per_hour = 20;   // Default: 20
};

struct TelegramSettings {
    bool enabled = false;          // the original section's switch; entries of the list: true
    std::string bot_token;         // `bot_token` or `bot_token_file`
    Json chat_id = "";             // text or number, sent as configured
    std::string api_base_url = "https://api.telegram.org";  // Default: https://api.telegram.org
    bool configured() const;       // enabled, token and chat id set
};

enum class SyslogTransport { udp, tcp, tls };
enum class SyslogFormat { rfc5424, cef };

struct SyslogSettings {
    std::string host;              // from `address` "host:port" (required)
    int port = 514;
    SyslogTransport transport = SyslogTransport::udp;  // `transport`. Default: udp
    SyslogFormat format = SyslogFormat::rfc5424;       // `format`. Default: rfc5424
    int facility = 4;              // `facility`: a name (auth, authpriv, daemon, local0…7, …) or 0–23. Default: auth
    std::string app_name = "quorvelmar";  // `app_name`: printable ASCII, at most 48. Default: quorvelmar
    std::string ca_file;           // `ca_file`: CA bundle for tls. Default: the system's
    bool verify_tls = true;        // `verify_tls`. Default: true
    std::string server_name;       // `server_name`: the name the certificate must carry. Default: host
};

enum class WebhookFormat { json, slack, teams };

struct WebhookSettings {
    std::string url;               // `url`: http:// or https:// (required)
    WebhookFormat format = WebhookFormat::json;  // `format`. Default: json
    std::string secret;            // from `secret_file`: HMAC-SHA256 key; empty: no signature
    std::string signature_header = "X-QuorVelmar-Signature";  // `signature_header`
    std::vector<std::pair<std::string, std::string>> headers;  // `headers`: a map of texts
    std::string ca_file;           // `ca_file`: CA bundle for https. Default: the system's
};

struct EmailSettings {
    std::string smtp_url;          // `smtp_url`: smtp://host:port or smtps://host:port (required)
    bool starttls = true;          // `starttls`: required STARTTLS on smtp://. Default: true
    std::string from;              // `from` (required)
    std::vector<std::string> to;   // `to`: at least one (required)
    std::string username;          // `username`. Default: none (no authentication)
    std::string password;          // `password_file`
    std::string ca_file;           // `ca_file`. Default: the system's
    double batch_seconds = 60;     // `batch_seconds`: findings gathered into one mail. Default: 60
};

struct OutputSettings {
    OutputType type = OutputType::telegram;
    std::string name;
    OutputFilter filter;
    RateLimitSettings limits;
    std::size_t queue_size = 1000;
    bool original_telegram = false;  // built from alerting.telegram
    TelegramSettings telegram;
    SyslogSettings syslog;
    WebhookSettings webhook;
    EmailSettings email;
};

struct AlertingSettings {
    bool rollup = true;
    std::vector<OutputSettings> outputs;  // the original Telegram section first, when present
    // The secrets of every output, for redaction.
    std::vector<std::string> secrets() const;
    // Outputs that will deliver (the original Telegram section counts only when configured).
    std::size_t active_outputs() const;
};

// `alerting`: the section, or null when absent.
AlertingSettings parse_alerting_settings(const Json* alerting);

}  // namespace qv::outputs
