/*
 * Posts findings to an HTTP endpoint as JSON. Each finding of a batch is rendered in the
 * configured format (the full document, a Slack text or a Teams card) and sent as a request of its
 * own. When a secret is set, the signature is computed over the very string that is posted. The
 * HTTP status or network failure is then mapped to a send result: delivered, rejected, transient
 * or unknown. The first result other than delivered ends the batch.
 */
#include "quorvelmar/outputs/webhook.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/finding_text.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::outputs {

namespace {

const log::Logger& logger() { return log::get_logger("AL"); }

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// A missing time becomes JSON null, so the key stays in the document and a receiver can count on
// it being there.
Json time_or_null(const std::optional<Instant>& t) { return t ? Json(format_iso_utc(*t)) : Json(nullptr); }

Json finding_document(const Finding& f) {
    Json doc = Json::object();
    doc["schema"] = "quorvelmar.finding/1";
    doc["title"] = finding_title(f);
    doc["rule"] = f.rule;
    doc["severity"] = std::string(severity_name(f.severity));
    doc["type"] = f.type;
    doc["reason"] = f.reason;
    doc["source"] = f.source;
    doc["svm"] = f.svm;
    doc["volume"] = f.volume;
    doc["actor"] = f.actor;
    doc["client_ip"] = f.client_ip;
    doc["files"] = f.files;
    doc["file_count"] = f.file_count;
    doc["event_count"] = f.event_count;
    doc["first_event"] = time_or_null(f.first_event);
    doc["last_event"] = time_or_null(f.last_event);
    doc["finding_id"] = f.finding_id ? Json(*f.finding_id) : Json(nullptr);
    doc["key"] = f.key;
    doc["actions"] = f.actions;
    doc["details"] = to_json(Value(f.details));
    return doc;
}

// Slack's mrkdwn: &, < and > are its only special characters in text.
std::string slack_escape(std::string_view text) {
    // One pass over the bytes, so the '&' of an entity just written is not escaped again: "a<b"
    // gives "a&lt;b". Going byte by byte cannot split a UTF-8 character, whose multi-byte
    // sequences hold no ASCII bytes.
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The peer's Retry-After, in seconds or as an HTTP date. No wait at all (0, a date gone by) is no
// wait of the peer's: the queue's own back-off applies, so a peer answering so cannot be hammered.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& r) {
    const std::optional<std::string> value = r.header("Retry-After");
    if (!value) return std::nullopt;
    const std::string v(trim(*value));
    double wait = 0;
    // At most 11 digits are read as seconds, which std::stod can always represent; other text goes
    // to the date parser. "120" gives 120 s, returned as 120000 ms.
    if (!v.empty() && v.size() < 12 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        wait = std::stod(v);
    } else {
        const time_t at = curl_getdate(v.c_str(), nullptr);  // an HTTP date
        // curl_getdate answers -1 for text it cannot read as a date, and then there is no wait to
        // honour.
        if (at < 0) return std::nullopt;
        wait = std::difftime(at, std::time(nullptr));
    }
    if (!(wait > 0)) return std::nullopt;
    // The cap of 1e9 seconds is applied before the conversion, so the product is at most 1e12 and
    // fits the integer.
    return std::chrono::milliseconds(static_cast<long long>(std::min(wait, 1e9) * 1000));
}

}  // namespace

WebhookOutput::WebhookOutput(WebhookSettings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {}

// HMAC-SHA256 of the body, written as "sha256=" and two lower-case hex digits per byte: 32 bytes
// give 64 digits. The width in "{:02x}" keeps the leading zero, so byte 10 is "0a" and not "a".
std::string WebhookOutput::signature(const std::string& secret, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), digest, &length);
    std::string out = "sha256=";
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string WebhookOutput::render(const Finding& f) const {
    switch (settings_.format) {
        case WebhookFormat::json: return to_json_text(finding_document(f));
        case WebhookFormat::slack: {
            std::string text = finding_emoji(f) + " *" + slack_escape(finding_title(f)) + "*";
            for (const FactLine& line : finding_facts(f)) text += "\n*" + line.label + ":* " + slack_escape(line.value);
            return to_json_text(Json{{"text", text}});
        }
        case WebhookFormat::teams: {
            Json facts = Json::array();
            for (const FactLine& line : finding_facts(f)) facts.push_back(Json{{"name", line.label}, {"value", line.value}});
            Json card = {{"@type", "MessageCard"},
                         {"@context", "https://schema.org/extensions"},
                         {"summary", finding_title(f)},
                         {"themeColor", f.severity >= Severity::high ? "D00000" : "FFA500"},
                         {"title", finding_emoji(f) + " " + finding_title(f)},
                         {"sections", Json::array({Json{{"facts", facts}}})}};
            return to_json_text(card);
        }
    }
    // Reached only when the setting holds a value outside the three cases above.
    return "{}";
}

SendResult WebhookOutput::send(const std::vector<Finding>& batch, const SendContext& context) {
    // An empty batch posts nothing and returns the default-constructed result.
    SendResult last;
    for (const Finding& f : batch) {
        last = post(render(f), context);
        if (last.kind != SendResult::delivered) return last;
    }
    return last;
}

SendResult WebhookOutput::post(const std::string& body, const SendContext& context) const {
    HttpOptions options;
    const double seconds = std::chrono::duration<double>(context.timeout).count();
    options.connect_timeout_seconds = seconds;
    options.timeout_seconds = seconds;
    options.cancel = context.cancel;
    // With redirects off, a 3xx answer comes back as it is and ends as rejected below; the signed
    // body is not sent on to another URL.
    options.follow_redirects = false;
    options.max_response_bytes = kMaxAnswerBytes;
    options.truncate_long_body = true;
    options.ca_file = settings_.ca_file;
    for (const auto& [name, value] : settings_.headers) options.headers.push_back(name + ": " + value);
    // Signs `body` exactly as it is passed to post_json below; any change to the text between the
    // two would make the receiver's check fail.
    if (!settings_.secret.empty()) options.headers.push_back(settings_.signature_header + ": " + signature(settings_.secret, body));
    auto redact = [&](std::string s) { return redact_secret(std::move(s), settings_.secret); };
    try {
        const HttpResponse r = http_->post_json(settings_.url, body, options);
        if (r.status >= 200 && r.status < 300) return SendResult::ok();
        const std::string error = redact(fmt::format("HTTP {}: {}", r.status, log_safe_text(r.body.substr(0, 200))));
        // A refusal is logged once, as an ERROR, by the queue that drops it; an attempt that will
        // be retried is a warning.
        if (r.status != 429 && r.status < 500) return SendResult::fail(SendResult::rejected, error);
        logger().warning("⚠️ Webhook answered {}", error);
        return SendResult::fail(SendResult::transient, error, retry_after(r));
    } catch (const HttpError& e) {
        const std::string error = redact(e.what());
        logger().warning("⚠️ Webhook request failed: {}", error);
        // Once the request has gone out, the peer may have acted on it although no answer came, so
        // the outcome is unknown; before that, nothing arrived and another try cannot duplicate
        // it.
        return SendResult::fail(e.request_sent() ? SendResult::unknown : SendResult::transient, error);
    }
}

}  // namespace qv::outputs
