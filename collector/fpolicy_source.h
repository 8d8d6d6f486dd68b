#pragma once
// FpolicySource: one `audit_sources[]` entry of type "fpolicy" while the collector runs: its
// settings (kept here, so a reload does not pull them from under the listener), its bounded
// buffer and its listener, when its next batch is due, and its batches that were judged by the
// rules but not stored yet (a store that failed is tried again with the same batch, so the rules
// see each notification once and in order).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/audit/fpolicy/fpolicy_listener.h"
#include "quorvelmar/audit/fpolicy/fpolicy_settings.h"
#include "quorvelmar/audit/fpolicy/notification_buffer.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/value.h"

namespace qv::collector {

class FpolicyMetrics;

// Notifications taken from the buffer as one batch: judged once, then classified and stored
// (again after a failure). They count against the buffer until the batch commits.
struct FpolicyBatch {
    std::uint64_t seq = 0;  // the source's order of batches
    std::vector<Map> events;
    std::vector<Map> threats;
    std::vector<std::int64_t> arrivals_ns;  // per event: its arrival (steady clock)
    bool classified = false;
    long stored = 0;
    std::vector<std::int64_t> finding_ids;
};

class FpolicySource : public audit::fpolicy::ListenerObserver {
public:
    // `metrics` may be null and must outlive the source; `on_record` runs on the connections'
    // threads (see FpolicyListener).
    FpolicySource(audit::fpolicy::FpolicySourceSettings settings, FpolicyMetrics* metrics,
                  audit::fpolicy::FpolicyListener::RecordHook on_record = {});
    ~FpolicySource() override;

    // Binds (unless `bound` is given) and accepts (throws std::runtime_error, see FpolicyListener::start).
    void start(audit::fpolicy::ListenSocket bound = {});
    void stop() { listener_.stop(); }

    // A reload's settings for this source; what the buffer holds stays, and so does the memory
    // of first arrivals (a notification ONTAP sends again keeps its time_created). A change of
    // interval_seconds or buffer_events alone applies in place; any other restarts the listener
    // (the nodes reconnect). Throws std::runtime_error when the listener cannot start with them:
    // TLS files that do not load and a new port that cannot be bound are found before the running
    // listener is touched (its connections stay); otherwise the previous settings are back in
    // force, or, if they cannot start either, the source is left without a listener (its buffer
    // still stored) and the error says so. Returns true when the listener restarted.
    bool reconfigure(audit::fpolicy::FpolicySourceSettings next);
    // The TLS files changed on disk since the listener started (a renewed certificate); looked
    // at once per 10 s of `now_steady` at most.
    bool tls_files_changed(double now_steady);
    // Stops and starts the listener with the files as they are now, on the socket it listens on;
    // the old listener is left running when they cannot be used. Throws std::runtime_error naming
    // the file.
    void restart();

    // A source removed by a reload: its listener is stopped, and it goes once its buffer is stored.
    void retire() {
        stop();
        retired_ = true;
    }
    bool retired() const { return retired_; }

    const audit::fpolicy::FpolicySourceSettings& settings() const { return settings_; }
    const std::string& name() const { return settings_.name; }
    audit::fpolicy::NotificationBuffer& buffer() { return buffer_; }
    const audit::fpolicy::FpolicyListener& listener() const { return listener_; }

    // Due once its interval has passed since the last run, or earlier when the buffer is half
    // full (unless the last store failed: then the back-off is waited out).
    bool due(double now_steady) const;
    // A run of its batches started at `started`: the next is due an interval later.
    void ran(double started);
    // A store ended at `now`: a failure pushes the next run back (twice the interval per failure
    // in a row, up to 30 s).
    void store_ended(bool committed, double now);
    bool last_store_failed() const { return failures_ > 0; }

    std::uint64_t next_seq() { return ++seq_; }
    // A batch whose classification or store failed, kept in the source's order to be tried again.
    void keep_unstored(std::shared_ptr<FpolicyBatch> batch);
    // The oldest such batch, or null.
    std::shared_ptr<FpolicyBatch> take_unstored();

    // The newest time_created of what the source stored, for its lag.
    const std::optional<Instant>& newest_stored() const { return newest_stored_; }
    void saw_stored(Instant t) {
        if (!newest_stored_ || t.micros > newest_stored_->micros) newest_stored_ = t;
    }

    void message_received(std::string_view type, std::string_view node) override;
    void connection_opened() override {}
    void connection_closed() override {}

private:
    audit::fpolicy::FpolicySourceSettings settings_;
    audit::fpolicy::NotificationBuffer buffer_;
    FpolicyMetrics* metrics_;
    audit::fpolicy::FpolicyListener listener_;
    double next_due_ = 0;
    double last_run_ = 0;  // when the last run started
    int failures_ = 0;  // stores failed in a row
    std::uint64_t seq_ = 0;
    std::deque<std::shared_ptr<FpolicyBatch>> unstored_;  // by seq
    std::optional<Instant> newest_stored_;
    std::vector<std::int64_t> tls_stamps_;  // the TLS files' times when the listener started
    double next_tls_check_ = 0;
    bool retired_ = false;
};

}  // namespace qv::collector
