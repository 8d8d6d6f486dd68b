#pragma once
// AlertDispatcher: the FindingSink of the alert outputs. For each output, in turn, a finding must
// pass the output's filter (min_severity, rules, types) and its rate limits — the hourly cap and
// the per-key repeat window, both per severity band — and is then queued on the output's own
// DeliveryQueue. publish() never waits on a peer. A refusal counts per output and reason
// ("hourly_cap", "repeat"), as does every drop of the queues ("queue_full", "rejected",
// "unknown_outcome", "stopped"); a dropped finding gives back what it counted for the limits.
// Destruction flushes every queue within its stop grace. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvelmar/finding.h"
#include "quorvelmar/http_client.h"
#include "quorvelmar/outputs/delivery_queue.h"
#include "quorvelmar/outputs/output_settings.h"

namespace qv::outputs {

// The channel of one output's settings (the one registration of each channel).
std::unique_ptr<Output> make_output(const OutputSettings& settings, std::shared_ptr<HttpClient> http);

class AlertDispatcher : public FindingSink {
public:
    struct Options {
        std::shared_ptr<HttpClient> http;  // null: the libcurl client
        DeliveryTiming timing;
    };

    // Builds every output of `settings` that can deliver (the original Telegram section only
    // when enabled with token and chat id). Throws what an output's construction throws.
    explicit AlertDispatcher(const AlertingSettings& settings, Options options = {});
    ~AlertDispatcher() override;

    void publish(std::vector<Finding>& findings) override;

    struct OutputReport {
        std::string name;
        std::string type;
        QueueStats queue;
        std::map<std::string, std::uint64_t> refused;  // by reason, the queue's drops included
    };
    std::vector<OutputReport> report() const;
    std::vector<std::string> names() const;
    bool empty() const;
    bool wait_until_idle(std::chrono::milliseconds timeout) const;

    // One attempt of the test finding on each output (or the one named), on the caller's thread:
    // no filter, limit or queue. An unknown name gives an empty list.
    std::vector<std::pair<std::string, SendResult>> send_test(const Finding& finding,
                                                              const std::optional<std::string>& only = std::nullopt);

    // A finding for testing an output: rule "test_alert", severity info, type "health".
    static Finding test_finding();

private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> entries_;
    DeliveryTiming timing_;
};

}  // namespace qv::outputs
