#include "quorvelmar/outputs/telegram.h"

#include <algorithm>
#include <cmath>

#include "quorvelmar/clock.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/finding_text.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::outputs {

namespace {

const log::Logger& logger() { return log::get_logger("TG"); }

constexpr std::size_t kMaxMessageUnits = 4096;  // the Bot API's limit on a message's text
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// The values sit inside Markdown inline code: a backtick would end the code span and can make
// Telegram refuse the whole message, so it becomes the look-alike U+02CB. Bytes that are not
// UTF-8 (a name from a damaged file) would make the request's JSON unreadable: they become U+FFFD.
std::string code_span_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        append_utf8(out, c == U'`' ? U'\u02CB' : c);
    }
    return out;
}

// Telegram's limit counts characters as UTF-16 code units.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += decode_utf8(text, pos) >= 0x10000 ? 2 : 1;
    return units;
}

// `text` in at most `units` UTF-16 units: its start and its end around "…" (a path keeps its
// share and its file name).
std::string cut_middle(const std::string& text, std::size_t units) {
    if (utf16_units(text) <= units) return text;
    if (units == 0) return "";
    std::vector<std::pair<std::size_t, std::size_t>> points;  // byte offset, units of each code point
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        points.emplace_back(at, decode_utf8(text, pos) >= 0x10000 ? 2 : 1);
    }
    const std::size_t room = units - 1;  // "…" is one unit
    std::size_t head_units = 0, head = 0;
    while (head < points.size() && head_units + points[head].second <= (room + 1) / 2) head_units += points[head++].second;
    std::size_t tail_units = 0, tail = points.size();
    while (tail > head && tail_units + points[tail - 1].second <= room - head_units) tail_units += points[--tail].second;
    const std::size_t head_end = head < points.size() ? points[head].first : text.size();
    const std::size_t tail_start = tail < points.size() ? points[tail].first : text.size();
    return text.substr(0, head_end) + "\u2026" + text.substr(tail_start);
}

// literals[i] precedes values[i]; values are cut, shortest first each keeping up to an equal
// share of what is left, so that only the long ones are cut.
std::string assemble(const std::vector<std::string>& literals, std::vector<std::string> values, std::size_t max_units) {
    std::size_t fixed = 0, total = 0;
    for (const auto& l : literals) fixed += utf16_units(l);
    std::vector<std::size_t> units;
    for (const auto& v : values) total += units.emplace_back(utf16_units(v));
    if (fixed + total > max_units) {
        std::vector<std::size_t> order(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return units[a] < units[b]; });
        std::size_t left = max_units > fixed ? max_units - fixed : 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t share = left / (order.size() - k);
            std::string& v = values[order[k]];
            if (units[order[k]] > share) v = cut_middle(v, share);
            left -= std::min(left, utf16_units(v));
        }
    }
    std::string out = literals[0];
    for (std::size_t i = 0; i < values.size(); ++i) out += values[i] + literals[i + 1];
    return out;
}

std::optional<double> retry_after_of(const std::string& body) {
    try {
        const Json answer = parse_json(body);
        const Json* after = answer.is_object() ? json_find(answer, {"parameters", "retry_after"}) : nullptr;
        if (after && after->is_number()) {
            const double seconds = after->get<double>();
            // 0 is no wait at all: the queue's own back-off then, not a retry at once, over and over.
            if (std::isfinite(seconds) && seconds > 0) return seconds;
        }
    } catch (const std::exception&) {
        // Not JSON: an ordinary back-off.
    }
    return std::nullopt;
}

}  // namespace

TelegramOutput::TelegramOutput(TelegramSettings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {}

std::string TelegramOutput::render(const Finding& f) {
    std::vector<std::string> literals{finding_emoji(f) + " *" + finding_title(f) + "*\n"};
    std::vector<std::string> values;
    for (const FactLine& line : finding_facts(f)) {
        literals.back() += "\n" + line.emoji + " " + line.label + ": `";
        values.push_back(code_span_text(escape_controls(line.value)));
        literals.emplace_back("`");
    }
    return assemble(literals, std::move(values), kMaxMessageUnits);
}

SendResult TelegramOutput::send(const std::vector<Finding>& batch, const SendContext& context) {
    SendResult last;
    for (const Finding& f : batch) {
        last = post(render(f), context);
        if (last.kind != SendResult::delivered) return last;
    }
    return last;
}

SendResult TelegramOutput::send_test(const Finding&, const SendContext& context) {
    const std::string text = "🧪 *QUORVELMAR NOTIFICATION*\n\n🕐 Time: `" + format_local_seconds(now_local()) +
                             "`\n✅ Telegram alerting is working!";
    return post(text, context);
}

SendResult TelegramOutput::post(const std::string& text, const SendContext& context) const {
    auto redact = [&](std::string s) { return redact_secret(std::move(s), settings_.bot_token); };
    try {
        logger().info("📤 Sending message to Telegram API");
        Json body = Json::object();
        body["chat_id"] = settings_.chat_id;
        body["text"] = text;
        body["parse_mode"] = "Markdown";
        body["disable_web_page_preview"] = true;
        HttpOptions options;
        const double seconds = std::chrono::duration<double>(context.timeout).count();
        options.connect_timeout_seconds = seconds;
        options.timeout_seconds = seconds;
        options.cancel = context.cancel;
        options.max_response_bytes = kMaxAnswerBytes;
        options.truncate_long_body = true;
        const HttpResponse r = http_->post_json(settings_.api_base_url + "/bot" + settings_.bot_token + "/sendMessage",
                                                to_json_text(body), options);
        if (r.status >= 200 && r.status < 300) {
            logger().info("✅ Telegram API response: {}", r.status);
            return SendResult::ok();
        }
        const std::string error = redact(std::to_string(r.status) + " - " + r.body);
        logger().error("❌ Telegram API error: {}", error);
        if (r.status == 429) {
            std::optional<std::chrono::milliseconds> after;
            if (auto s = retry_after_of(r.body)) after = std::chrono::milliseconds(std::llround(std::min(*s, 1e9) * 1000));
            return SendResult::fail(SendResult::transient, error, after);
        }
        // The request itself is wrong (token, chat, Markdown): sending it again cannot help.
        if (r.status >= 400 && r.status < 500) return SendResult::fail(SendResult::rejected, error);
        return SendResult::fail(SendResult::transient, error);
    } catch (const HttpError& e) {
        const std::string error = redact(e.what());
        logger().error("❌ Network error sending to Telegram: {}", error);
        return SendResult::fail(e.request_sent() ? SendResult::unknown : SendResult::transient, error);
    } catch (const std::exception& e) {
        const std::string error = redact(e.what());
        logger().error("❌ Unexpected error sending to Telegram: {}", error);
        return SendResult::fail(SendResult::rejected, error);
    }
}

}  // namespace qv::outputs
