/*
 * Fans findings out to the configured outputs. An entry holds one output's settings, delivery
 * queue and rate limits, so a refusal for one output leaves the others alone. publish() puts a
 * finding through the entry's filter, then through the limiter band for its severity, and hands
 * what is left to the queue in one batch. A hook travels with the queued finding and can give its
 * rate-limit ticket back later, which is why the limits are shared and locked. report() adds up
 * refusals from both stages, while send_test() goes straight to the output, past filter, limits
 * and queue.
 */
#include "quorvelmar/outputs/dispatcher.h"

#include <mutex>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/outputs/email.h"
#include "quorvelmar/outputs/syslog.h"
#include "quorvelmar/outputs/telegram.h"
#include "quorvelmar/outputs/webhook.h"
#include "quorvelmar/rate_limiter.h"
#include "quorvelmar/text.h"

namespace qv::outputs {

namespace {

const log::Logger& logger() { return log::get_logger("AL"); }

// A setting as the lines show it: whole numbers without a fraction.
std::string number_text(double d) {
    // The round trip through an integer detects a fraction: 20.0 comes out as "20", while 2.5
    // fails the comparison and goes to format_real().
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return format_real(d);
}

}  // namespace

std::unique_ptr<Output> make_output(const OutputSettings& settings, std::shared_ptr<HttpClient> http) {
    // Telegram and webhook outputs take over this client; syslog and e-mail do without one.
    if (!http) http = make_http_client();
    switch (settings.type) {
        case OutputType::telegram: return std::make_unique<TelegramOutput>(settings.telegram, std::move(http));
        case OutputType::syslog: return std::make_unique<SyslogOutput>(settings.syslog);
        case OutputType::webhook: return std::make_unique<WebhookOutput>(settings.webhook, std::move(http));
        case OutputType::email: return std::make_unique<EmailOutput>(settings.email);
    }
    // The cases above return for the four known types, so this is reached only by a value outside
    // the enumeration.
    return nullptr;
}

struct AlertDispatcher::Entry {
    OutputSettings settings;
    // Shared with the drop hooks, which may run after publish() returned.
    struct Limits {
        // Guards both the limiter and the counts, which publish(), report() and the hooks touch.
        std::mutex lock;
        BandedRateLimiter limiter;
        // Refusals made in publish(), keyed "hourly_cap" or "repeat". Drops counted by the queue
        // are added in report().
        std::map<std::string, std::uint64_t> refused;
        Limits(double window, double cap) : limiter(window, cap) {}
    };
    std::shared_ptr<Limits> limits;
    std::unique_ptr<DeliveryQueue> queue;
};

AlertDispatcher::AlertDispatcher(const AlertingSettings& settings, Options options) : timing_(options.timing) {
    // Made once before the loop, so that the outputs share one client instead of make_output()
    // creating one for each.
    if (!options.http) options.http = make_http_client();
    for (const OutputSettings& o : settings.outputs) {
        // An output left out here has no entry, so positions in entries_ need not match those in
        // settings.outputs. AlertingSettings::active_outputs() applies the same test.
        if (o.type == OutputType::telegram && !o.telegram.configured()) continue;
        auto entry = std::make_unique<Entry>();
        entry->settings = o;
        entry->limits = std::make_shared<Entry::Limits>(o.limits.window_minutes, o.limits.max_per_hour);
        entry->queue = std::make_unique<DeliveryQueue>(o.name, make_output(o, options.http), o.queue_size, options.timing);
        entries_.push_back(std::move(entry));
    }
}

AlertDispatcher::~AlertDispatcher() = default;

void AlertDispatcher::publish(std::vector<Finding>& findings) {
    // pending[i] belongs to entries_[i]; the two must keep the same order until the push at the
    // end.
    std::vector<std::vector<DeliveryQueue::Pending>> pending(entries_.size());
    for (const Finding& f : findings) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            auto& entry = entries_[i];
            if (!entry->settings.filter.accepts(f)) continue;
            // A copy of the shared pointer, which the hook captures: the limits stay alive even if
            // the entry is gone when the hook runs.
            auto limits = entry->limits;
            std::unique_lock guard(limits->lock);
            RateLimiter& band = limits->limiter.band(f.severity);
            // Without a key of its own, a finding repeats only when rule and reason both match:
            // rule "r1" with reason "disk full" becomes "r1:disk full".
            const std::string key = f.key.empty() ? f.rule + ":" + f.reason : f.key;
            switch (band.check(key)) {
                case RateLimiter::Verdict::hourly_cap:
                    ++limits->refused["hourly_cap"];
                    logger().warning("⚠️ Hourly alert limit reached ({}) for {} alerts on {}",
                                     number_text(band.max_per_hour()), severity_name(f.severity), entry->settings.name);
                    // Moves on to the next output, not the next finding; leaving the scope
                    // releases the lock.
                    continue;
                case RateLimiter::Verdict::repeat:
                    ++limits->refused["repeat"];
                    logger().debug("🔇 Rate limited on {}: {} alert sent recently (key: {})", entry->settings.name,
                                   f.rule, key);
                    continue;
                case RateLimiter::Verdict::allowed:
                    break;
            }
            // Recorded under the same lock as the check. Released in between, two callers could
            // both pass with the same key.
            RateLimiter::Ticket ticket = band.record(key);
            guard.unlock();
            logger().info("📨 {} alert queued for {}: {}", f.rule, entry->settings.name, f.reason);
            const Severity severity = f.severity;
            pending[i].push_back({f, [limits, severity, ticket] {
                                      std::lock_guard hook_guard(limits->lock);
                                      // The band is looked up by the severity used for record(),
                                      // so the ticket returns to the limiter that issued it.
                                      limits->limiter.band(severity).give_back(ticket);
                                  }});
        }
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i]->queue->push_all(std::move(pending[i]));
}

std::vector<AlertDispatcher::OutputReport> AlertDispatcher::report() const {
    std::vector<OutputReport> out;
    for (const auto& entry : entries_) {
        OutputReport r;
        r.name = entry->settings.name;
        r.type = std::string(output_type_name(entry->settings.type));
        r.queue = entry->queue->stats();
        {
            std::lock_guard guard(entry->limits->lock);
            r.refused = entry->limits->refused;
        }
        // Adds instead of assigning, so a reason counted both here and by the queue shows the sum.
        for (const auto& [reason, n] : r.queue.dropped_by_reason) r.refused[reason] += n;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> AlertDispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry->settings.name);
    return out;
}

bool AlertDispatcher::empty() const { return entries_.empty(); }

bool AlertDispatcher::wait_until_idle(std::chrono::milliseconds timeout) const {
    // One deadline for all the queues together: with 1000 ms, if the first needs 700, about 300
    // are left for the second.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& entry : entries_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the wait is zero instead of negative, so a queue that is already idle
        // can still pass.
        if (!entry->queue->wait_until_idle(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

std::vector<std::pair<std::string, SendResult>> AlertDispatcher::send_test(const Finding& finding,
                                                                           const std::optional<std::string>& only) {
    std::vector<std::pair<std::string, SendResult>> out;
    for (auto& entry : entries_) {
        // A name that matches no entry leaves the result empty; it is not an error.
        if (only && entry->settings.name != *only) continue;
        SendContext context;
        context.timeout = timing_.request_timeout;
        out.emplace_back(entry->settings.name, entry->queue->output().send_test(finding, context));
    }
    return out;
}

Finding AlertDispatcher::test_finding() {
    Finding f;
    f.rule = "test_alert";
    f.severity = Severity::info;
    f.type = "health";
    f.reason = "QuorVelmar test alert: this output is working";
    f.source = "catalogue";
    f.key = "test_alert";
    f.last_event = now_utc();
    return f;
}

}  // namespace qv::outputs
