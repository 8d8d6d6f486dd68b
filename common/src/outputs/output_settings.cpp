/*
 * Reads the "alerting" section of the configuration into AlertingSettings and answers questions
 * about the result. parse_alerting_settings() takes the single "telegram" map first, with lenient
 * rules, then walks the "outputs" list with strict ones: parse_common() for the shared keys, then
 * the parser for the entry's type. The small readers treat an absent or null key as "use the
 * fallback", and problems go through fail(), which throws with the full path of the key. Secret
 * and CA files are opened while parsing, so an unreadable one stops the load instead of a later
 * delivery.
 */
#include "quorvelmar/outputs/output_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "quorvelmar/text.h"

namespace qv::outputs {

namespace {

// Being marked as not returning, it can end a function that has to give a value, as in
// facility_of().
[[noreturn]] void fail(const std::string& key, std::string_view problem) {
    throw OutputSettingsError(fmt::format("{}: {}", key, problem));
}

// A key set to null counts as absent. The pointer leads into `map` and is valid only as long as
// that is.
const Json* member(const Json& map, const char* name) {
    auto it = map.find(name);
    return it == map.end() || it->is_null() ? nullptr : &*it;
}

// `at` is the path of the enclosing map and serves the error message only. An empty text that is
// present is returned as it is, not replaced by the fallback.
std::string text_of(const Json& map, const std::string& at, const char* name, std::string fallback = "") {
    const Json* v = member(map, name);
    if (!v) return fallback;
    if (!v->is_string()) fail(at + "." + name, "not a text");
    return v->get<std::string>();
}

// No conversion takes place: 1 or "yes" is an error here, whereas original_telegram() goes by
// is_truthy().
bool bool_of(const Json& map, const std::string& at, const char* name, bool fallback) {
    const Json* v = member(map, name);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(at + "." + name, "not true or false");
    return v->get<bool>();
}

double number_of(const Json& map, const std::string& at, const char* name, double fallback, double low, double high) {
    const Json* v = member(map, name);
    if (!v) return fallback;
    // Checked for being finite before the range, because NaN would pass both comparisons below.
    if (!v->is_number() || !std::isfinite(v->get<double>())) fail(at + "." + name, "not a number");
    const double d = v->get<double>();
    // Both bounds are allowed values.
    if (d < low || d > high) fail(at + "." + name, fmt::format("not between {} and {}", format_real(low), format_real(high)));
    return d;
}

std::vector<std::string> texts_of(const Json& map, const std::string& at, const char* name) {
    const Json* v = member(map, name);
    std::vector<std::string> out;
    if (!v) return out;
    // A single text counts as a list of one, so "rules": "r1" means the same as "rules": ["r1"].
    if (v->is_string()) return {v->get<std::string>()};
    if (!v->is_array()) fail(at + "." + name, "not a list of texts");
    for (std::size_t i = 0; i < v->size(); ++i) {
        // The index goes into the path, so the message points at the element:
        // "alerting.outputs[0].to[2]: not a text".
        if (!(*v)[i].is_string()) fail(fmt::format("{}.{}[{}]", at, name, i), "not a text");
        out.push_back((*v)[i].get<std::string>());
    }
    return out;
}

// A secret from `<name>_file`, or given in place as `<name>`.
std::string secret_of(const Json& map, const std::string& at, const char* name) {
    const std::string file_key = std::string(name) + "_file";
    const std::string path = text_of(map, at, file_key.c_str());
    // A path in `<name>_file` wins over a value given in place. With neither, the result is empty,
    // and the caller decides whether that is an error.
    if (path.empty()) return text_of(map, at, name);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(at + "." + file_key, "cannot be read");
    // Line breaks at the end are then removed, since editors tend to add one: "abc\r\n" becomes
    // "abc". Spaces are kept as part of the secret.
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) fail(at + "." + file_key, "is empty");
    return secret;
}

// Opens the file just to see that it can be read. An empty path means none was set and passes.
void readable_file(const std::string& key, const std::string& path) {
    if (path.empty()) return;
    std::ifstream in(path);
    if (!in) fail(key, "cannot be read");
}

// "host:port", "[v6]:port".
std::pair<std::string, int> host_port(const std::string& key, const std::string& address) {
    std::string host;
    std::string port;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        // Requires a ":" right after the bracket. For "[::1]:514" the bracket closes at 4, so the
        // host is the 3 characters from 1, "::1", and the port starts at 6.
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') fail(key, "not host:port");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        // The last colon separates the port, so colons before it stay in the host.
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) fail(key, "not host:port");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    // At most five digits means std::stoi() sees no more than 99999 and cannot overflow; the real
    // upper limit is checked after it.
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail(key, "not host:port");
    const int n = std::stoi(port);
    if (n < 1 || n > 65535) fail(key, "port not between 1 and 65535");
    return {host, n};
}

int facility_of(const Json& map, const std::string& at) {
    // A name's position is its syslog number, so the order must not change: auth is 4, local0 is
    // 16 and local7 is 23.
    static const std::array<const char*, 24> kNames = {
        "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv", "ftp",
        "ntp", "security", "console", "solaris-cron", "local0", "local1", "local2", "local3", "local4", "local5",
        "local6", "local7"};
    const Json* v = member(map, "facility");
    // The default is 4, auth.
    if (!v) return 4;
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n < 0 || n > 23) fail(at + ".facility", "not between 0 and 23");
        return static_cast<int>(n);
    }
    if (v->is_string()) {
        // Names are matched without regard to case.
        const std::string name = to_lower(v->get<std::string>());
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (name == kNames[i]) return static_cast<int>(i);
    }
    // Unknown names end here, and so do values of another kind, such as 4.5 or true.
    fail(at + ".facility", "not a syslog facility (auth, daemon, local0 … local7, or 0–23)");
}

void parse_common(const Json& entry, const std::string& at, OutputSettings& out) {
    if (const Json* v = member(entry, "min_severity")) {
        // A value that is not a text becomes nullopt, so it gets the same message as an unknown
        // name.
        std::optional<Severity> s = v->is_string() ? parse_severity(v->get<std::string>()) : std::nullopt;
        if (!s) fail(at + ".min_severity", "not one of info, low, medium, high, critical");
        out.filter.min_severity = *s;
    }
    // An empty list, which is also what a missing key gives, means no restriction in
    // OutputFilter::accepts().
    out.filter.rules = texts_of(entry, at, "rules");
    out.filter.types = texts_of(entry, at, "types");
    for (const std::string& t : out.filter.types)
        if (t != "ransomware" && t != "canary" && t != "suspicious_activity" && t != "health")
            fail(at + ".types", fmt::format("'{}' is not ransomware, canary, suspicious_activity or health", t));
    out.limits.window_minutes = number_of(entry, at, "rate_limit_minutes", 5, 0, 1440);
    out.limits.max_per_hour = number_of(entry, at, "max_alerts_per_hour", 20, 0, 1e9);
    // The bounds are checked before the conversion, so the cast stays in range; a fraction is cut
    // off, 2.5 giving 2.
    out.queue_size = static_cast<std::size_t>(number_of(entry, at, "queue_size", 1000, 1, 1e6));
}

// A disabled entry is checked like an enabled one: token and chat must be present even when
// "enabled" is false.
void parse_telegram(const Json& entry, const std::string& at, TelegramSettings& t) {
    t.enabled = bool_of(entry, at, "enabled", true);
    t.bot_token = secret_of(entry, at, "bot_token");
    if (t.bot_token.empty()) fail(at + ".bot_token", "missing");
    const Json* chat = member(entry, "chat_id");
    if (!chat || !(chat->is_string() || chat->is_number())) fail(at + ".chat_id", "missing");
    // Kept as JSON because a chat may be given as a text or as a number;
    // TelegramSettings::configured() handles both.
    t.chat_id = *chat;
    t.api_base_url = text_of(entry, at, "api_base_url", t.api_base_url);
    while (!t.api_base_url.empty() && t.api_base_url.back() == '/') t.api_base_url.pop_back();
    if (!starts_with(t.api_base_url, "https://") && !starts_with(t.api_base_url, "http://"))
        fail(at + ".api_base_url", "not an http(s) address");
}

void parse_syslog(const Json& entry, const std::string& at, SyslogSettings& s) {
    const std::string address = text_of(entry, at, "address");
    if (address.empty()) fail(at + ".address", "missing");
    // Must come before server_name is read below, which falls back to this host.
    std::tie(s.host, s.port) = host_port(at + ".address", address);
    const std::string transport = text_of(entry, at, "transport", "udp");
    if (transport == "udp") s.transport = SyslogTransport::udp;
    else if (transport == "tcp") s.transport = SyslogTransport::tcp;
    else if (transport == "tls") s.transport = SyslogTransport::tls;
    else fail(at + ".transport", "not udp, tcp or tls");
    const std::string format = text_of(entry, at, "format", "rfc5424");
    if (format == "rfc5424") s.format = SyslogFormat::rfc5424;
    else if (format == "cef") s.format = SyslogFormat::cef;
    else fail(at + ".format", "not rfc5424 or cef");
    s.facility = facility_of(entry, at);
    s.app_name = text_of(entry, at, "app_name", s.app_name);
    // A space would end the APP-NAME field of an RFC 5424 header, and 48 characters is that
    // field's limit.
    if (s.app_name.empty() || s.app_name.size() > 48 ||
        !std::all_of(s.app_name.begin(), s.app_name.end(), [](char c) { return c > 32 && c < 127; }))
        fail(at + ".app_name", "not 1 to 48 printable ASCII characters");
    s.ca_file = text_of(entry, at, "ca_file");
    readable_file(at + ".ca_file", s.ca_file);
    s.verify_tls = bool_of(entry, at, "verify_tls", true);
    // The name for TLS can differ from the address, for example when connecting by IP; without the
    // key the host is used.
    s.server_name = text_of(entry, at, "server_name", s.host);
}

void parse_webhook(const Json& entry, const std::string& at, WebhookSettings& w) {
    w.url = text_of(entry, at, "url");
    if (w.url.empty()) fail(at + ".url", "missing");
    if (!starts_with(w.url, "https://") && !starts_with(w.url, "http://")) fail(at + ".url", "not an http(s) address");
    const std::string format = text_of(entry, at, "format", "json");
    if (format == "json") w.format = WebhookFormat::json;
    else if (format == "slack") w.format = WebhookFormat::slack;
    else if (format == "teams") w.format = WebhookFormat::teams;
    else fail(at + ".format", "not json, slack or teams");
    // Optional here: with neither "secret" nor "secret_file" it stays empty, and no error is
    // raised.
    w.secret = secret_of(entry, at, "secret");
    w.signature_header = text_of(entry, at, "signature_header", w.signature_header);
    w.ca_file = text_of(entry, at, "ca_file");
    readable_file(at + ".ca_file", w.ca_file);
    if (const Json* h = member(entry, "headers")) {
        if (!h->is_object()) fail(at + ".headers", "not a map of texts");
        for (const auto& [name, value] : h->items()) {
            // The header's name becomes part of the path, so an error names the one header that is
            // wrong.
            const std::string key = at + ".headers." + name;
            if (!value.is_string()) fail(key, "not a text");
            const std::string v = value.get<std::string>();
            // A header line of our own making only: no line breaks, a token for the name.
            if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) fail(key, "not a header name");
            // A line break in the value would begin another header line in the request.
            if (v.find_first_of("\r\n") != std::string::npos) fail(key, "holds a line break");
            w.headers.emplace_back(name, v);
        }
    }
}

void parse_email(const Json& entry, const std::string& at, EmailSettings& e) {
    e.smtp_url = text_of(entry, at, "smtp_url");
    if (e.smtp_url.empty()) fail(at + ".smtp_url", "missing");
    if (!starts_with(e.smtp_url, "smtp://") && !starts_with(e.smtp_url, "smtps://"))
        fail(at + ".smtp_url", "not smtp://host:port or smtps://host:port");
    e.starttls = bool_of(entry, at, "starttls", true);
    e.from = text_of(entry, at, "from");
    if (e.from.empty()) fail(at + ".from", "missing");
    e.to = texts_of(entry, at, "to");
    // A missing "to" and an empty list look the same here, and both are errors.
    if (e.to.empty()) fail(at + ".to", "missing");
    for (const std::string& a : e.to)
        if (a.find('@') == std::string::npos || a.find_first_of("\r\n<>,") != std::string::npos)
            fail(at + ".to", fmt::format("'{}' is not an address", a));
    // The sender follows the rule for recipients. send() puts addresses in angle brackets and
    // render() joins recipients with commas and writes headers line by line, so these characters
    // would change the structure.
    if (e.from.find('@') == std::string::npos || e.from.find_first_of("\r\n<>,") != std::string::npos)
        fail(at + ".from", "not an address");
    e.username = text_of(entry, at, "username");
    // Not tied to the user name here; send() passes the password on only when a user name is set.
    e.password = secret_of(entry, at, "password");
    e.ca_file = text_of(entry, at, "ca_file");
    readable_file(at + ".ca_file", e.ca_file);
    // 0 is allowed and gives EmailOutput::batch_window() a window of 0 ms.
    e.batch_seconds = number_of(entry, at, "batch_seconds", 60, 0, 3600);
}

// The original section: every key optional, a value of the wrong kind keeps its default.
OutputSettings original_telegram(const Json& tg) {
    OutputSettings out;
    out.type = OutputType::telegram;
    out.name = "telegram";
    out.original_telegram = true;
    TelegramSettings& t = out.telegram;
    // A token written as a number is turned into text. Other kinds leave it empty, and the file is
    // tried next.
    if (auto it = tg.find("bot_token"); it != tg.end()) {
        if (it->is_string()) t.bot_token = it->get<std::string>();
        else if (it->is_number()) t.bot_token = format_json_number(*it);
    }
    // Here a token given in place wins and the file is a fallback, the reverse of secret_of(). A
    // file that is named but unreadable or empty still throws.
    if (t.bot_token.empty()) {
        if (auto it = tg.find("bot_token_file"); it != tg.end() && it->is_string() && !it->get<std::string>().empty())
            t.bot_token = secret_of(tg, "alerting.telegram", "bot_token");
    }
    if (auto it = tg.find("chat_id"); it != tg.end() && (it->is_string() || it->is_number())) t.chat_id = *it;
    if (auto it = tg.find("enabled"); it != tg.end()) t.enabled = is_truthy(*it);
    // Without a list the three default levels apply. A list that is present replaces them, even an
    // empty one, with which accepts() turns down each finding.
    std::vector<std::string> levels;
    if (auto it = tg.find("alert_levels"); it != tg.end() && it->is_array()) {
        for (const auto& level : *it)
            if (level.is_string()) levels.push_back(level.get<std::string>());
    } else {
        levels = {"error", "warning", "ransomware"};
    }
    out.filter.alert_levels = std::move(levels);
    // A value that read_number() cannot read keeps the default, unlike in the "outputs" list,
    // where it is an error.
    if (auto it = tg.find("rate_limit_minutes"); it != tg.end())
        if (auto n = read_number(*it)) out.limits.window_minutes = *n;
    if (auto it = tg.find("max_alerts_per_hour"); it != tg.end())
        if (auto n = read_number(*it)) out.limits.max_per_hour = *n;
    // Held between 1 and 1e9: 0.5 becomes 1 and 2e9 becomes 1e9. Infinity and NaN are skipped,
    // since converting them to an integer is undefined.
    if (auto it = tg.find("queue_size"); it != tg.end())
        if (auto n = read_number(*it); n && std::isfinite(*n))
            out.queue_size = *n < 1 ? 1 : *n > 1e9 ? std::size_t{1'000'000'000} : static_cast<std::size_t>(*n);
    std::string base = json_text_or(tg, {"api_base_url"}, "");
    // An empty or absent address keeps the default; slashes at the end are then dropped, as in
    // parse_telegram().
    if (!base.empty()) t.api_base_url = base;
    while (!t.api_base_url.empty() && t.api_base_url.back() == '/') t.api_base_url.pop_back();
    return out;
}

}  // namespace

std::string_view output_type_name(OutputType type) {
    switch (type) {
        case OutputType::telegram: return "telegram";
        case OutputType::syslog: return "syslog";
        case OutputType::webhook: return "webhook";
        case OutputType::email: return "email";
    }
    return "telegram";
}

// An empty text or the number 0 counts as no chat. The dispatcher creates no entry for a Telegram
// output that fails this.
bool TelegramSettings::configured() const {
    if (!enabled || bot_token.empty()) return false;
    if (chat_id.is_string()) return !chat_id.get_ref<const std::string&>().empty();
    if (chat_id.is_number()) return chat_id.get<double>() != 0;
    return false;
}

// The conditions are combined with "and": severity, rules, types and, if set, alert levels must
// all admit the finding.
bool OutputFilter::accepts(const Finding& f) const {
    if (f.severity < min_severity) return false;
    if (!rules.empty() && std::find(rules.begin(), rules.end(), f.rule) == rules.end()) return false;
    if (!types.empty() && std::find(types.begin(), types.end(), f.type) == types.end()) return false;
    // original_telegram() fills these levels, and parse_common() leaves them alone. An unset value
    // skips the test, which is not the same as an empty list.
    if (alert_levels) {
        // Canary findings go by the level "ransomware" too. Health at high or above is "error" and
        // below that "warning"; other types, such as suspicious_activity, have no level and are
        // refused.
        std::string_view level = "ransomware";
        if (f.type == "health") level = f.severity >= Severity::high ? "error" : "warning";
        else if (f.type != "ransomware" && f.type != "canary") return false;
        if (std::find(alert_levels->begin(), alert_levels->end(), level) == alert_levels->end()) return false;
    }
    return true;
}

std::vector<std::string> AlertingSettings::secrets() const {
    std::vector<std::string> out;
    // Looks at the three secret fields whatever the output's type and skips the empty ones, so
    // there is no need to switch on the type.
    for (const OutputSettings& o : outputs)
        for (const std::string* s : {&o.telegram.bot_token, &o.webhook.secret, &o.email.password})
            if (!s->empty()) out.push_back(*s);
    return out;
}

// Uses the condition of the AlertDispatcher constructor, so the count matches the entries it
// makes; change both together.
std::size_t AlertingSettings::active_outputs() const {
    return static_cast<std::size_t>(std::count_if(outputs.begin(), outputs.end(), [](const OutputSettings& o) {
        return o.type != OutputType::telegram || o.telegram.configured();
    }));
}

AlertingSettings parse_alerting_settings(const Json* alerting) {
    AlertingSettings s;
    // No section at all is valid and gives default settings without outputs.
    if (!alerting || alerting->is_null()) return s;
    if (!alerting->is_object()) fail("alerting", "not a map");
    s.rollup = bool_of(*alerting, "alerting", "rollup", true);
    std::set<std::string> names;
    // A "telegram" value that is not a map is passed over without an error, in keeping with the
    // lenient rules for this section.
    if (const Json* tg = member(*alerting, "telegram"); tg && tg->is_object()) {
        s.outputs.push_back(original_telegram(*tg));
        // Takes the name even if that output is not configured, so a Telegram entry in the list
        // then needs a name of its own.
        names.insert("telegram");
    }
    const Json* list = member(*alerting, "outputs");
    if (!list) return s;
    if (!list->is_array()) fail("alerting.outputs", "not a list");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string at = fmt::format("alerting.outputs[{}]", i);
        const Json& entry = (*list)[i];
        if (!entry.is_object()) fail(at, "not a map");
        OutputSettings out;
        const std::string type = text_of(entry, at, "type");
        if (type == "telegram") out.type = OutputType::telegram;
        else if (type == "syslog") out.type = OutputType::syslog;
        else if (type == "webhook") out.type = OutputType::webhook;
        else if (type == "email") out.type = OutputType::email;
        else fail(at + ".type", type.empty() ? "missing" : "not telegram, syslog, webhook or email");
        // The type is the default name, so of two webhooks without a name the second fails as a
        // duplicate.
        out.name = text_of(entry, at, "name", type);
        if (out.name.empty()) fail(at + ".name", "empty");
        // insert() reports false for a name already present, which checks and records it in one
        // step. Names have to differ because send_test() selects outputs by them.
        if (!names.insert(out.name).second) fail(at + ".name", fmt::format("'{}' is used by another output", out.name));
        // Runs before the parser for the type, so when both would fail, the shared key is the one
        // reported.
        parse_common(entry, at, out);
        switch (out.type) {
            case OutputType::telegram: parse_telegram(entry, at, out.telegram); break;
            case OutputType::syslog: parse_syslog(entry, at, out.syslog); break;
            case OutputType::webhook: parse_webhook(entry, at, out.webhook); break;
            case OutputType::email: parse_email(entry, at, out.email); break;
        }
        s.outputs.push_back(std::move(out));
    }
    return s;
}

}  // namespace qv::outputs
