#pragma once
// Output: one alert channel (Telegram, syslog, webhook, e-mail). It renders findings in its own
// form and sends them to its peer; it does not queue, retry or rate-limit — its DeliveryQueue
// does that, on the outcome send() reports. A new channel is one Output and one line in
// make_output() (dispatcher.cpp).

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/finding.h"

namespace qv::outputs {

// How one send went.
struct SendResult {
    enum Kind {
        delivered,  // the peer took it (any 2xx, a syslog line written, a mail accepted)
        transient,  // not taken, worth trying again after a back-off (network, 5xx, 429)
        unknown,    // sent, but no answer came: the peer may have it (tried again a few times only)
        rejected,   // the peer refused it for good (a 4xx, a bad address): dropped
    };
    Kind kind = delivered;
    std::optional<std::chrono::milliseconds> retry_after;  // the peer's own wait (429 Retry-After)
    std::string error;  // for the log; never holds a secret

    static SendResult ok() { return {}; }
    static SendResult fail(Kind kind, std::string error, std::optional<std::chrono::milliseconds> after = std::nullopt) {
        return {kind, after, std::move(error)};
    }
};

struct SendContext {
    std::chrono::milliseconds timeout{10'000};    // the whole attempt. Default: 10 s
    const std::atomic<bool>* cancel = nullptr;    // cuts an attempt short when it turns true
};

class Output {
public:
    virtual ~Output() = default;
    virtual std::string_view type() const = 0;
    // Sends `batch`: one finding, or those gathered over batch_window(). Called by one thread at
    // a time; never throws. May block up to the context's time-out.
    virtual SendResult send(const std::vector<Finding>& batch, const SendContext& context) = 0;
    // How long findings are gathered before one send (e-mail: a minute); zero: one at a time.
    virtual std::chrono::milliseconds batch_window() const { return std::chrono::milliseconds(0); }
    // The check at start and by `catalogue test-alert`: one attempt, no queue. The default sends
    // the test finding like any other; Telegram sends its own test message.
    virtual SendResult send_test(const Finding& finding, const SendContext& context) { return send({finding}, context); }
};

}  // namespace qv::outputs
