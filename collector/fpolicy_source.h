#pragma once
// FpolicySource: one `audit_sources[]` entry of type "fpolicy" while the collector runs: its
// settings (kept here, so a reload does not pull them from under the listener), its bounded
// buffer and its listener, and when its next batch is due.

#include <memory>
#include <string>
#include <string_view>

#include "quorvelmar/audit/fpolicy/fpolicy_listener.h"
#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"
#include "quorvelmar/audit/fpolicy/notification_buffer.h"

namespace qv::collector {

class FpolicyMetrics;

class FpolicySource : public audit::fpolicy::ListenerObserver {
public:
    // `metrics` may be null and must outlive the source.
    FpolicySource(audit::fpolicy::FpolicySourceSettings settings, FpolicyMetrics* metrics);
    ~FpolicySource() override;

    // Binds and accepts (throws std::runtime_error, see FpolicyListener::start).
    void start() { listener_.start(); }
    void stop() { listener_.stop(); }

    const audit::fpolicy::FpolicySourceSettings& settings() const { return settings_; }
    const std::string& name() const { return settings_.name; }
    audit::fpolicy::NotificationBuffer& buffer() { return buffer_; }
    const audit::fpolicy::FpolicyListener& listener() const { return listener_; }

    // Due once its interval has passed since the last batch, or earlier when the buffer is half
    // full (unless the last batch could not be stored: then the interval is waited out).
    bool due(double now_steady) const;
    void ran(double now_steady, bool stored);

    void message_received(std::string_view type, std::string_view node) override;
    void connection_opened() override {}
    void connection_closed() override {}

private:
    audit::fpolicy::FpolicySourceSettings settings_;
    audit::fpolicy::NotificationBuffer buffer_;
    FpolicyMetrics* metrics_;
    audit::fpolicy::FpolicyListener listener_;
    double next_due_ = 0;
    bool last_failed_ = false;
    int failures_ = 0;  // batches not stored in a row
};

}  // namespace qv::collector
