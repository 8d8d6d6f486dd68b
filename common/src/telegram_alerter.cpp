/*
 * Turns alerts into Telegram messages and delivers them from a background thread, so that callers
 * only wait for queueing. An alert passes the configuration check, the rate limiter and its
 * template, then joins a bounded queue with the limiter ticket it was counted under. The thread
 * sends the front entry, keeps it there through retries, and gives the ticket back when an alert
 * is dropped undelivered. One mutex guards the queue, the limiter and the counters, and is
 * released during an HTTP request. Destruction allows a limited grace for what is still queued,
 * then joins the thread.
 */
#include "quorvelmar/telegram_alerter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/rate_limiter.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

const log::Logger& logger() { return log::get_logger("TG"); }

using SteadyClock = std::chrono::steady_clock;

// Error and warning keys use this many characters of the message, so two messages that differ only
// after the 50th count as the same alert. Log lines shorten keys to it too.
constexpr std::size_t kKeyChars = 50;
constexpr double kRequestTimeoutSeconds = 10;
constexpr std::size_t kDefaultQueueSize = 1000;
constexpr std::size_t kMaxMessageUnits = 4096;  // the Bot API's limit on a message's text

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

// An unknown type throws; queue_alert catches that and returns false before the alert has been
// counted by the limiter.
const std::vector<std::string_view>& template_for(const std::string& alert_type) {
    if (alert_type == "error") return kErrorTemplate;
    if (alert_type == "warning") return kWarningTemplate;
    if (alert_type == "ransomware") return kRansomwareTemplate;
    throw std::invalid_argument("no template for alert type '" + alert_type + "'");
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    // decode_utf8 moves pos past a whole code point, so the cut never falls inside a multi-byte
    // character. A shorter text comes back complete.
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) decode_utf8(text, pos);
    return text.substr(0, pos);
}

std::string value_text(const Value& v) { return v.is_null() ? "" : to_display_string(v); }

// The values sit inside Markdown inline code: a backtick would end the code span and can make
// Telegram refuse the whole message, so it becomes the look-alike U+02CB.
std::string mend_backticks(const std::string& text) {
    // The substitute is one UTF-16 unit like the backtick, so the message does not grow by
    // Telegram's count, though it takes one byte more in UTF-8.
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

// Telegram's limit counts characters as UTF-16 code units.
std::size_t utf16_units(std::string_view text) {
    // Code points from 0x10000 up need a surrogate pair: a letter followed by an emoji such as
    // U+1F6A8 counts as 3 units.
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += decode_utf8(text, pos) >= 0x10000 ? 2 : 1;
    return units;
}

// `text` in at most `units` UTF-16 units: its start and its end around "…" (a path keeps its
// share and its file name).
std::string cut_middle(const std::string& text, std::size_t units) {
    // For "abcdefghij" in 6 units, room is 5: the head takes 3, the tail the remaining 2, and the
    // result is "abc…ij".
    if (utf16_units(text) <= units) return text;
    if (units == 0) return "";
    std::vector<std::pair<std::size_t, std::size_t>> points;  // byte offset, units of each code point
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        points.emplace_back(at, decode_utf8(text, pos) >= 0x10000 ? 2 : 1);
    }
    const std::size_t room = units - 1;  // "…" is one unit
    // The head may take the larger half. A two-unit character that does not fit ends the head, and
    // the unit it leaves unused goes to the tail, whose limit is whatever the head did not take.
    // Stopping the tail at head keeps the two parts from overlapping.
    std::size_t head_units = 0, head = 0;
    while (head < points.size() && head_units + points[head].second <= (room + 1) / 2) head_units += points[head++].second;
    std::size_t tail_units = 0, tail = points.size();
    while (tail > head && tail_units + points[tail - 1].second <= room - head_units) tail_units += points[--tail].second;
    const std::size_t head_end = head < points.size() ? points[head].first : text.size();
    // With no room for a tail this is the end of the text, and substr from there gives an empty
    // string.
    const std::size_t tail_start = tail < points.size() ? points[tail].first : text.size();
    return text.substr(0, head_end) + "\u2026" + text.substr(tail_start);
}

// The template's lines joined by "\n", each {name} taking the alert data's value of that name:
// escaped, without backticks, and cut so that the message stays within `max_units`.
std::string fill_template(const std::vector<std::string_view>& lines, const Map& data, std::size_t max_units) {
    // There is always one literal more than there are values, so the final assembly can read
    // literals[i + 1] without a check.
    std::vector<std::string> literals(1), values;  // literals[i] precedes values[i]
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) literals.back() += '\n';
        std::string_view line = lines[i];
        while (!line.empty()) {
            const auto open = line.find('{');
            const auto close = open == std::string_view::npos ? open : line.find('}', open);
            // A brace without its partner is plain text, and the rest of the line is taken as it
            // stands.
            if (close == std::string_view::npos) {
                literals.back() += line;
                break;
            }
            literals.back() += line.substr(0, open);
            const std::string name(line.substr(open + 1, close - open - 1));
            const Value* v = data.find(name);
            // A missing name is an error, whereas a null value is shown as empty text.
            if (!v) throw std::invalid_argument("alert data lacks '" + name + "'");
            // Outside text: no lines of its own.
            values.push_back(mend_backticks(escape_controls(value_text(*v))));
            literals.emplace_back();
            line.remove_prefix(close + 1);
        }
    }

    std::size_t fixed = 0, total = 0;
    for (const auto& l : literals) fixed += utf16_units(l);
    std::vector<std::size_t> units;
    for (const auto& v : values) total += units.emplace_back(utf16_units(v));
    if (fixed + total > max_units) {
        // Shortest first: each value keeps all it has up to an equal share of what is left, so
        // only the long ones are cut.
        std::vector<std::size_t> order(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Suppose 100 units are left for values of 10, 80 and 60. The 10 is below its share of 33
        // and stays whole, leaving 90; the 60 is cut to 45, and the 80 gets the last 45. Going
        // from short to long lets the unused part of a small share pass on to the longer values.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return units[a] < units[b]; });
        // The template's own text is not cut. If it alone filled the limit, every value would
        // shrink to nothing.
        std::size_t left = max_units > fixed ? max_units - fixed : 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t share = left / (order.size() - k);
            std::string& v = values[order[k]];
            if (units[order[k]] > share) v = cut_middle(v, share);
            // What the value really takes is subtracted, as a cut can end below its share when a
            // two-unit character does not fit.
            left -= std::min(left, utf16_units(v));
        }
    }

    std::string out = literals[0];
    for (std::size_t i = 0; i < values.size(); ++i) out += values[i] + literals[i + 1];
    return out;
}

// A setting as the status and the log lines show it: whole numbers without a fraction.
Value number_value(double d) {
    // 5.0 is shown as 5 and 2.5 stays 2.5. The bound keeps the cast well inside the 64-bit range
    // and within the whole numbers a double holds exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return Value(static_cast<std::int64_t>(d));
    return Value(d);
}

// The outcome of one request to the Bot API.
struct Attempt {
    // The kind decides the fate of the queue's front: retry keeps it there for another attempt,
    // the other two remove it.
    enum Kind { delivered, retry, final_failure } kind = final_failure;
    std::optional<double> retry_after;  // seconds, from a 429's parameters.retry_after
};

// A 429's parameters.retry_after, when the body says it.
std::optional<double> retry_after_of(const std::string& body) {
    try {
        const Json answer = parse_json(body);
        const Json* after = answer.is_object() ? json_find(answer, {"parameters", "retry_after"}) : nullptr;
        if (after && after->is_number()) {
            // A negative or non-finite number is ignored, and the caller falls back to its own
            // back-off.
            const double seconds = after->get<double>();
            if (std::isfinite(seconds) && seconds >= 0) return seconds;
        }
    } catch (const std::exception&) {
        // Not JSON: treated like any failed attempt.
    }
    return std::nullopt;
}

std::chrono::milliseconds seconds_to_millis(double seconds, std::chrono::milliseconds cap) {
    // Written as a negation so that NaN also yields the cap. Testing before the conversion keeps a
    // huge number from overflowing llround. With a cap of 60000 ms, 2.5 seconds gives 2500 ms and
    // 90 seconds gives 60000 ms.
    if (!(seconds < static_cast<double>(cap.count()) / 1000)) return cap;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

// Holds the settings together with everything the callers and the delivery thread share. It lives
// on the heap because the thread keeps a reference to it, so it must stay at its address until the
// thread is joined.
struct TelegramAlerter::State {
    // Configuration, fixed at construction.
    std::string bot_token;
    Json chat_id;  // a number or a text, sent as configured
    // The configured value is kept as given for the status and log lines, while enabled holds its
    // truth value for decisions.
    Value enabled_value = false;
    bool enabled = false;
    List alert_levels;
    std::size_t queue_size = kDefaultQueueSize;
    std::string api_base_url;
    std::shared_ptr<HttpClient> http;
    Delivery delivery;

    // One alert waiting for delivery, with what it counted for the rate limits.
    struct Pending {
        std::string alert_type;
        std::string text;
        // Needed to undo the limiter's count if the alert is never delivered.
        RateLimiter::Ticket ticket;
    };

    // Shared by the callers and the delivery thread, under `lock`.
    mutable std::mutex lock;
    // The delivery thread, wait_until_idle and the destructor all wait on this with different
    // conditions, so changes are announced with notify_all.
    mutable std::condition_variable changed;
    // Empty until the constructor has read the limits; later code dereferences it without a check.
    std::optional<RateLimiter> limiter;
    std::deque<Pending> queue;  // oldest first; the front is the one being delivered
    // While this is set the front entry belongs to the delivery thread, and no one else may remove
    // it.
    bool sending = false;       // a request for the front is in progress
    bool stopping = false;
    // Has a meaning only once stopping is set.
    SteadyClock::time_point stop_deadline;
    SteadyClock::time_point next_attempt;  // the front waits for its back-off until then
    std::chrono::milliseconds backoff{0};  // the wait after the next failed attempt; 0: first_retry
    std::size_t unreported_drops = 0;
    Stats stats;  // since construction
    // Set whenever unreported_drops is above zero once report_drops has run, because the first
    // drop is reported at once. The timed waits in deliver dereference it on that ground.
    std::optional<SteadyClock::time_point> last_drop_report;
    // Atomic because the running request watches it without holding the lock.
    std::atomic<bool> cancel{false};  // cuts a request short at the end of the stop grace

    std::thread delivery_thread;

    bool bot_configured() const { return !bot_token.empty(); }
    // An empty text or the number 0 counts as no chat.
    bool chat_configured() const {
        if (chat_id.is_string()) return !chat_id.get_ref<const std::string&>().empty();
        if (chat_id.is_number()) return chat_id.get<double>() != 0;
        return false;
    }
    bool configured() const { return enabled && bot_configured() && chat_configured(); }
    bool level_on(std::string_view level) const {
        // The comparison is exact, so a level written as "Error" does not switch on "error".
        return std::any_of(alert_levels.begin(), alert_levels.end(),
                           [&](const Value& v) { return v.is_text() && v.as_text() == level; });
    }
    // The token must never leave through outside text either (an echoing server, an error text),
    // plain or percent-encoded. The log itself escapes and bounds what it writes.
    std::string redact(std::string text) const { return redact_secret(std::move(text), bot_token); }

    // One request with the test message or an alert, and its lines.
    Attempt attempt(const std::string& text, double timeout_seconds) const {
        // Reads only the fixed settings and the cancel flag, so it needs no lock, and a connection
        // test can run beside the delivery thread.
        try {
            logger().info("📤 Sending message to Telegram API");
            Json body = Json::object();
            body["chat_id"] = chat_id;
            body["text"] = text;
            body["parse_mode"] = "Markdown";
            body["disable_web_page_preview"] = true;
            HttpOptions options;
            options.connect_timeout_seconds = timeout_seconds;
            options.timeout_seconds = timeout_seconds;
            options.cancel = &cancel;
            // The token is part of the URL, so an error text may quote it; that is why response
            // bodies and exception texts pass through redact before they are logged.
            const HttpResponse r =
                http->post_json(api_base_url + "/bot" + bot_token + "/sendMessage", to_json_text(body), options);
            if (r.status == 200) {
                logger().info("✅ Telegram API response: {}", r.status);
                return {Attempt::delivered, std::nullopt};
            }
            logger().error("❌ Telegram API error: {} - {}", r.status, redact(r.body));
            // Has to precede the general 4xx test, which would otherwise discard an alert that
            // merely came too fast.
            if (r.status == 429) return {Attempt::retry, retry_after_of(r.body)};
            // The request itself is wrong (token, chat, Markdown): sending it again cannot help.
            if (r.status >= 400 && r.status < 500) return {Attempt::final_failure, std::nullopt};
            // Anything else that is not 200, such as a 502, may pass with time.
            return {Attempt::retry, std::nullopt};
        } catch (const HttpError& e) {
            logger().error("❌ Network error sending to Telegram: {}", redact(e.what()));
            return {Attempt::retry, std::nullopt};
        } catch (const std::exception& e) {
            logger().error("❌ Unexpected error sending to Telegram: {}", redact(e.what()));
        }
        // Unlike a network failure this is final: kept at the front, such an alert would hold up
        // all those behind it.
        return {Attempt::final_failure, std::nullopt};
    }

    // Waiting alerts exclude the one in a request, which cannot be taken back.
    std::size_t waiting() const { return queue.size() - (sending ? 1 : 0); }

    // REQUIRES: lock held.
    void report_drops(SteadyClock::time_point now, bool force) {
        // The first drop is logged immediately; later ones are added up and logged at most once
        // per interval unless forced.
        if (unreported_drops == 0) return;
        if (!force && last_drop_report && now - *last_drop_report < delivery.drop_report_interval) return;
        logger().warning("⚠️ Telegram alert queue full ({}): dropped the {} oldest alerts", queue_size,
                         unreported_drops);
        unreported_drops = 0;
        last_drop_report = now;
    }

    // REQUIRES: lock held.
    void push(Pending pending) {
        // The entry in a request is not counted, so with a queue_size of 1000 the deque can
        // briefly hold 1001. A new alert is never refused for lack of room; the oldest waiting one
        // makes way. Since queue_size is at least 1, reaching the limit means such an entry
        // exists.
        if (waiting() >= queue_size) {
            auto oldest = queue.begin() + (sending ? 1 : 0);
            // Returned before the erase, which destroys the ticket along with its entry.
            limiter->give_back(oldest->ticket);
            queue.erase(oldest);
            ++unreported_drops;
            ++stats.dropped;
            report_drops(SteadyClock::now(), false);
        }
        queue.push_back(std::move(pending));
        ++stats.queued;
        changed.notify_all();
    }

    // The thread's boundary: whatever escapes the loop ends delivery with a line, and what is
    // queued is given back, so that a stop does not wait for it.
    void run_delivery() {
        try {
            deliver();
        } catch (const std::exception& e) {
            logger().error("❌ Telegram alert delivery ended: {}", redact(e.what()));
            // Leaving deliver by an exception has already released its lock, so taking it here
            // cannot deadlock.
            std::lock_guard guard(lock);
            sending = false;
            drop_queue();
        }
    }

    void deliver() {
        // The lock is held for the whole loop except while waiting and during the request. After a
        // wait the loop starts over and checks every condition afresh, so a spurious wake-up does
        // no harm.
        std::unique_lock guard(lock);
        for (;;) {
            const auto now = SteadyClock::now();
            report_drops(now, false);
            // A stop with alerts left does not end the loop at once; they are still tried until
            // the deadline.
            if (stopping && (queue.empty() || now >= stop_deadline)) break;
            if (queue.empty()) {
                // Without the time limit, drops held back by the report interval would stay
                // unlogged until the next alert arrived.
                if (unreported_drops)
                    changed.wait_until(guard, *last_drop_report + delivery.drop_report_interval);
                else
                    changed.wait(guard);
                continue;
            }
            // A stop ignores the back-off, as sleeping would use up the grace without a try.
            if (!stopping && now < next_attempt) {
                auto until = next_attempt;
                if (unreported_drops) until = std::min(until, *last_drop_report + delivery.drop_report_interval);
                changed.wait_until(guard, until);
                continue;
            }

            // Copied because callers can push and evict while the lock is released, and erasing
            // inside a deque invalidates references to its elements.
            const std::string alert_type = queue.front().alert_type;
            const std::string text = queue.front().text;
            double timeout = kRequestTimeoutSeconds;
            // Taken before the lock is released: an attempt already running when the stop arrives
            // does not count as the last, so its alert can be tried again within the grace.
            const bool last_try = stopping;  // an attempt begun during the stop is the last one that fails
            if (stopping)
                timeout = std::min(timeout, std::chrono::duration<double>(stop_deadline - now).count());
            sending = true;
            guard.unlock();
            // The lower bound keeps the timeout above zero when the grace is almost used up.
            const Attempt result = attempt(text, std::max(timeout, 0.001));
            guard.lock();
            sending = false;

            if (result.kind == Attempt::delivered) {
                logger().info("✅ Sent {} alert to Telegram", alert_type);
                // Still the alert that was sent, since push evicts only behind the front while
                // sending is set. Its ticket is not given back: a delivered alert goes on counting
                // against the limits.
                queue.pop_front();
                ++stats.delivered;
                backoff = std::chrono::milliseconds(0);
                next_attempt = SteadyClock::now();
            } else {
                logger().error("❌ Failed to send {} alert to Telegram", alert_type);
                if (result.kind == Attempt::final_failure) {
                    // Without this, an alert nobody received would still suppress its repeats and
                    // use up the hourly allowance.
                    limiter->give_back(queue.front().ticket);
                    queue.pop_front();
                    ++stats.dropped;
                } else if (last_try) {
                    break;  // still unreachable: the rest of the grace would only repeat that
                } else if (result.retry_after) {
                    ++stats.retried;
                    // The server's wait replaces the back-off for this round and leaves the
                    // doubling sequence where it was. The cap keeps an extreme answer from
                    // stalling the queue for longer.
                    next_attempt = SteadyClock::now() + seconds_to_millis(*result.retry_after, delivery.max_retry_after);
                } else {
                    ++stats.retried;
                    // With a first_retry of 1 s and a max_retry of 8 s, failures in a row wait 1,
                    // 2, 4, 8 and again 8 s. A delivery starts the sequence over.
                    backoff = backoff.count() == 0 ? delivery.first_retry : std::min(backoff * 2, delivery.max_retry);
                    next_attempt = SteadyClock::now() + backoff;
                }
            }
            changed.notify_all();
        }
        // Forced, so that drops held back by the interval are logged before the thread ends.
        report_drops(SteadyClock::now(), true);
        if (!queue.empty())
            logger().warning("⚠️ Telegram alerter stopped with {} undelivered alerts", queue.size());
        // Comes after the warning, which needs the queue's size. The notification inside also ends
        // the destructor's wait early when the last try has failed.
        drop_queue();
    }

    // Drops every queued alert undelivered, giving back what it counted. REQUIRES: lock held.
    void drop_queue() {
        // Each ticket goes back before the clear destroys it.
        for (const Pending& p : queue) limiter->give_back(p.ticket);
        stats.dropped += queue.size();
        queue.clear();
        changed.notify_all();
    }
};

TelegramAlerter::TelegramAlerter(const Json& alerting_config, std::shared_ptr<HttpClient> http, Delivery delivery)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.http = std::move(http);
    s.delivery = delivery;
    // Stands in for a missing or malformed telegram section, so the lookups below need no special
    // case and fall back to their defaults.
    static const Json kEmpty = Json::object();
    const Json* found = alerting_config.is_object() ? json_find(alerting_config, {"telegram"}) : nullptr;
    const Json& tg = found && found->is_object() ? *found : kEmpty;

    // A token given as a JSON number is turned into text; any other type leaves it empty, which
    // counts as missing.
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
    // An empty array is a valid setting that turns every level off, while a missing or non-array
    // value turns on the three defaults. Entries that are not texts are skipped.
    if (auto it = tg.find("alert_levels"); it != tg.end() && it->is_array()) {
        for (const auto& level : *it)
            if (level.is_string()) s.alert_levels.emplace_back(level.get<std::string>());
    } else {
        s.alert_levels = {"error", "warning", "ransomware"};
    }
    double rate_limit_minutes = 5, max_alerts_per_hour = 20;
    if (auto it = tg.find("rate_limit_minutes"); it != tg.end())
        if (auto n = read_number(*it)) rate_limit_minutes = *n;
    if (auto it = tg.find("max_alerts_per_hour"); it != tg.end())
        if (auto n = read_number(*it)) max_alerts_per_hour = *n;
    // At least one; a value that is no number keeps the default.
    if (auto it = tg.find("queue_size"); it != tg.end())
        if (auto n = read_number(*it); n && std::isfinite(*n))
            s.queue_size = *n < 1 ? 1 : *n > 1e9 ? std::size_t{1'000'000'000} : static_cast<std::size_t>(*n);
    s.api_base_url = json_text_or(tg, {"api_base_url"}, "");
    // An empty setting means the public Bot API. Trailing slashes are removed below because the
    // request path begins with one.
    if (s.api_base_url.empty()) s.api_base_url = "https://api.telegram.org";
    while (!s.api_base_url.empty() && s.api_base_url.back() == '/') s.api_base_url.pop_back();
    s.limiter.emplace(rate_limit_minutes, max_alerts_per_hour);

    if (s.configured())
        logger().info("✅ Telegram alerter initialized");
    else if (s.enabled)
        logger().warning("⚠️ Telegram alerter enabled but missing bot_token or chat_id");
    else
        logger().info("🔇 Telegram alerter disabled");

    // Started last, when everything the thread reads has been set. Without a complete
    // configuration there is no thread, and queue_alert refuses alerts, so none pile up.
    if (s.configured()) s.delivery_thread = std::thread([&s] { s.run_delivery(); });
}

TelegramAlerter::~TelegramAlerter() {
    State& s = *state_;
    // No thread means nothing was ever queued for delivery, so there is nothing to wait for.
    if (!s.delivery_thread.joinable()) return;
    {
        // This scope must end before the join, because the thread needs the lock to finish.
        std::unique_lock guard(s.lock);
        s.stopping = true;
        // Set under the lock together with stopping, so the thread never sees a stop without its
        // deadline.
        s.stop_deadline = SteadyClock::now() + s.delivery.stop_grace;
        s.changed.notify_all();
        // A request in progress past the grace is cut short; the thread then ends by itself.
        if (!s.changed.wait_until(guard, s.stop_deadline, [&] { return s.queue.empty(); })) s.cancel = true;
    }
    s.delivery_thread.join();
}

bool TelegramAlerter::is_configured() const { return state_->configured(); }

bool TelegramAlerter::enabled() const { return state_->enabled; }

// Returns false on timeout. True means that nothing is queued or being sent, not that everything
// was delivered, because dropped alerts empty the queue too. An alert waiting out its back-off
// still counts as work.
bool TelegramAlerter::wait_until_idle(std::chrono::milliseconds timeout) const {
    const State& s = *state_;
    std::unique_lock guard(s.lock);
    return s.changed.wait_for(guard, timeout, [&] { return s.queue.empty() && !s.sending; });
}

bool TelegramAlerter::send_error_alert(const std::string& message, const std::string& source,
                                       const std::string& details) {
    return send_basic_alert("error", message, source, details);
}

bool TelegramAlerter::send_warning_alert(const std::string& message, const std::string& source,
                                         const std::string& details) {
    return send_basic_alert("warning", message, source, details);
}

bool TelegramAlerter::send_info_alert(const std::string& message, const std::string& source,
                                      const std::string& details) {
    // Information goes out as a warning: it follows the warning level and template, and shares its
    // rate-limit key with a warning of the same text.
    return send_basic_alert("warning", message, source, details);
}

bool TelegramAlerter::send_basic_alert(const std::string& kind, const std::string& message, const std::string& source,
                                       const std::string& details) {
    // A level that is switched off is no error and leaves no log line.
    if (!state_->level_on(kind)) return false;
    try {
        Map data{{"timestamp", format_local_seconds(now_local())},
                 {"message", message},
                 {"source", source},
                 {"details", details}};
        return queue_alert(kind, data);
    } catch (const std::exception& e) {
        logger().error("❌ Error sending {} alert: {}", kind, state_->redact(e.what()));
    }
    return false;
}

bool TelegramAlerter::send_ransomware_alert(const Map& threat_data) {
    const State& s = *state_;
    try {
        const std::string timestamp = format_local_seconds(now_local());
        // A missing or null field shows as "Unknown", so a partial finding still fills the
        // template instead of being rejected for an absent name.
        auto field = [&](std::string_view key) {
            const Value* v = threat_data.find(key);
            return v && !v->is_null() ? to_display_string(*v) : std::string("Unknown");
        };
        logger().info("🔍 Attempting to send ransomware alert: {}", field("detection_reason"));
        if (!s.level_on("ransomware")) {
            logger().warning("⚠️ Ransomware not in alert_levels: {}", to_display_string(Value(s.alert_levels)));
            return false;
        }
        Map data{{"timestamp", timestamp},
                 {"threat_type", field("threat_type")},
                 {"file_path", field("file_path")},
                 {"user", field("user")},
                 {"host", field("host")},
                 {"reason", field("detection_reason")}};
        // The template does not show this value; it only decides which alerts the limiter treats
        // as repeats.
        if (const Value* key = threat_data.find("alert_key"); key && key->is_text()) data.set("alert_key", *key);
        logger().info("📊 Alert data prepared: {}", to_display_string(Value(data)));
        return queue_alert("ransomware", data);
    } catch (const std::exception& e) {
        logger().error("❌ Error sending ransomware alert: {}", s.redact(e.what()));
    }
    return false;
}

TelegramAlerter::Stats TelegramAlerter::stats() const {
    std::lock_guard guard(state_->lock);
    return state_->stats;
}

// True means the alert was accepted into the queue, not that it was delivered. It can still be
// dropped later, which shows in the log and in the stats.
bool TelegramAlerter::queue_alert(const std::string& alert_type, const Map& data) {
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
            return false;
        }

        // Held from the check through the record and the push, so two callers with the same key
        // cannot both pass the limiter.
        std::lock_guard guard(s.lock);
        const std::string key = alert_key(alert_type, data);
        const std::string key_start = first_chars(key, kKeyChars);
        switch (s.limiter->check(key)) {
            case RateLimiter::Verdict::hourly_cap:
                logger().warning("⚠️ Hourly alert limit reached ({})", to_display_string(number_value(s.limiter->max_per_hour())));
                return false;
            case RateLimiter::Verdict::repeat:
                logger().debug("🔇 Rate limited: {} alert sent recently (key: {}...)", alert_type, key_start);
                return false;
            case RateLimiter::Verdict::allowed:
                break;
        }
        logger().debug("✅ Rate limit check passed for: {}...", key_start);
        // Filled before record is called, so an alert whose text cannot be built leaves the limits
        // untouched.
        std::string text = fill_template(template_for(alert_type), data, kMaxMessageUnits);
        s.push(State::Pending{alert_type, std::move(text), s.limiter->record(key)});
        return true;
    } catch (const std::exception& e) {
        // Nothing about a failed alert may reach the caller.
        logger().error("❌ Error sending {} alert: {}", alert_type, s.redact(e.what()));
    }
    return false;
}

std::string TelegramAlerter::alert_key(const std::string& alert_type, const Map& data) {
    // Ransomware keys keep the whole path, so long paths with the same beginning stay apart. Other
    // types use the type and the start of the message, as in "error:Disk full".
    if (alert_type == "ransomware") {
        // A behavioural finding names its own key (rule and actor): one episode, one alert.
        if (const Value* key = data.find("alert_key")) return "ransomware:" + value_text(*key);
        // send_ransomware_alert has already replaced a missing path by "Unknown", so its findings
        // with neither a path nor a key of their own share one key and limit each other.
        const Value* path = data.find("file_path");
        return "ransomware:" + (path ? value_text(*path) : std::string("unknown"));
    }
    const Value* message = data.find("message");
    return alert_type + ":" + first_chars(message ? value_text(*message) : std::string(), kKeyChars);
}

// Sends directly on the caller's thread and blocks until the request ends. It passes by the queue,
// the levels and the limiter, so a test neither counts against the limits nor is held back by
// them.
bool TelegramAlerter::test_connection() {
    const State& s = *state_;
    try {
        if (!s.configured()) {
            logger().warning("⚠️ Telegram not configured");
            return false;
        }
        const std::string text = "🧪 *QUORVELMAR NOTIFICATION*\n\n🕐 Time: `" + format_local_seconds(now_local()) +
                                 "`\n✅ Telegram alerting is working!";
        if (s.attempt(text, kRequestTimeoutSeconds).kind == Attempt::delivered) {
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
    std::int64_t hourly_count;
    {
        // The count changes as alerts are recorded or given back, so it is read under the lock and
        // kept in a local for the map below.
        std::lock_guard guard(s.lock);
        hourly_count = s.limiter->hourly_count();
    }
    return Map{{"enabled", s.enabled_value},
               {"bot_configured", s.bot_configured()},
               {"chat_configured", s.chat_configured()},
               {"alert_levels", s.alert_levels},
               {"hourly_count", Value(static_cast<long long>(hourly_count))},
               {"rate_limit_minutes", number_value(s.limiter->window_minutes())},
               {"max_alerts_per_hour", number_value(s.limiter->max_per_hour())}};
}

bool TelegramAlerter::TEST_send_alert(const std::string& alert_type, const Map& data) {
    // Goes past the alert_levels check, which is made by the public send methods and not by
    // queue_alert.
    return queue_alert(alert_type, data);
}

std::map<std::string, std::vector<LocalTime>> TelegramAlerter::TEST_alert_history() const {
    // The history is returned by value, so the caller can read it after the lock is released.
    std::lock_guard guard(state_->lock);
    return state_->limiter->history();
}

}  // namespace qv
