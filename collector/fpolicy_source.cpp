#include "fpolicy_source.h"

#include "fpolicy_metrics.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "quorvelmar/audit/fpolicy/tls_context.h"

namespace qv::collector {

FpolicySource::FpolicySource(audit::fpolicy::FpolicySourceSettings settings, FpolicyMetrics* metrics,
                             audit::fpolicy::FpolicyListener::RecordHook on_record)
    : settings_(std::move(settings)),
      buffer_(settings_.buffer_events),
      metrics_(metrics),
      listener_(settings_, buffer_, this, std::move(on_record)) {}

FpolicySource::~FpolicySource() { listener_.stop(); }

namespace {

// The modification times of the TLS files (0 for one that cannot be read), in a fixed order.
std::vector<std::int64_t> tls_stamps(const audit::fpolicy::FpolicySourceSettings& s) {
    std::vector<std::int64_t> out;
    if (!s.tls) return out;
    for (const std::string* path : {&s.tls->certificate, &s.tls->key, &s.tls->client_ca}) {
        std::error_code ec;
        const auto t = path->empty() ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(*path, ec);
        out.push_back(ec ? 0 : static_cast<std::int64_t>(t.time_since_epoch().count()));
    }
    return out;
}

// Settings that the listener does not read.
bool same_but_cycle(audit::fpolicy::FpolicySourceSettings a, const audit::fpolicy::FpolicySourceSettings& b) {
    a.interval_seconds = b.interval_seconds;
    a.buffer_events = b.buffer_events;
    return a == b;
}

// The port of a `listen` value ("HOST:PORT", "[IPv6]:PORT").
std::string listen_port(const std::string& listen) { return listen.substr(listen.rfind(':') + 1); }

}  // namespace

void FpolicySource::start(audit::fpolicy::ListenSocket bound) {
    tls_stamps_ = tls_stamps(settings_);
    listener_.start(std::move(bound));
}

bool FpolicySource::tls_files_changed(double now_steady) {
    if (!settings_.tls || !listener_.listening() || now_steady < next_tls_check_) return false;
    next_tls_check_ = now_steady + 10;
    return tls_stamps(settings_) != tls_stamps_;
}

void FpolicySource::restart() {
    // Refused before the running listener is touched: files that do not load, or a key of
    // another certificate (said once per change of the files).
    tls_stamps_ = tls_stamps(settings_);
    if (settings_.tls) audit::fpolicy::TlsContext check(*settings_.tls);
    start(listener_.stop_keeping_socket());
}

bool FpolicySource::reconfigure(audit::fpolicy::FpolicySourceSettings next) {
    retired_ = false;
    // A new interval counts from the last run, not from when the old one would have ended
    // (unless a failed store's back-off is being waited out).
    if (next.interval_seconds != settings_.interval_seconds && failures_ == 0)
        next_due_ = last_run_ + next.interval_seconds;
    if (next == settings_ && listener_.listening()) return false;
    if (same_but_cycle(next, settings_) && listener_.listening()) {
        settings_.interval_seconds = next.interval_seconds;
        settings_.buffer_events = next.buffer_events;
        buffer_.set_capacity(next.buffer_events);
        return false;
    }
    // Refused before the running listener is touched. The same port cannot be bound twice: the
    // same `listen` keeps the listener's socket, another host on the same port binds once the old
    // listener has let it go.
    audit::fpolicy::ListenSocket bound;
    try {
        if (next.tls) audit::fpolicy::TlsContext check(*next.tls);
        if (listen_port(next.listen) != listen_port(settings_.listen)) bound = audit::fpolicy::ListenSocket::open(next);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "; the previous settings stay in force");
    }
    audit::fpolicy::FpolicySourceSettings previous = settings_;
    // The listener and its connections read the settings: they are replaced while it is stopped.
    if (next.listen == settings_.listen) bound = listener_.stop_keeping_socket();
    else listener_.stop();
    settings_ = std::move(next);
    buffer_.set_capacity(settings_.buffer_events);
    try {
        start(std::move(bound));
        return true;
    } catch (const std::exception& e) {
        const std::string why = e.what();
        settings_ = std::move(previous);
        buffer_.set_capacity(settings_.buffer_events);
        try {
            start();
        } catch (const std::exception& again) {
            throw std::runtime_error(why + "; the previous settings cannot start either (" + again.what() +
                                     "): the source has no listener until the next reload");
        }
        throw std::runtime_error(why + "; the previous settings stay in force");
    }
}

bool FpolicySource::due(double now_steady) const {
    if (now_steady >= next_due_) return true;
    if (retired_ && failures_ == 0) return true;  // removed: what it holds is stored at once
    return failures_ == 0 && buffer_.half_full();
}

void FpolicySource::ran(double started) {
    last_run_ = started;
    next_due_ = std::max(next_due_, started + settings_.interval_seconds);
}

void FpolicySource::store_ended(bool committed, double now) {
    if (committed) {
        failures_ = 0;
        return;
    }
    failures_ = std::min(failures_ + 1, 16);
    double wait = settings_.interval_seconds;
    for (int i = 0; i < failures_ && wait < 30; ++i) wait *= 2;
    next_due_ = now + std::min(wait, std::max(30.0, settings_.interval_seconds));
}

void FpolicySource::keep_unstored(std::shared_ptr<FpolicyBatch> batch) {
    auto at = std::upper_bound(unstored_.begin(), unstored_.end(), batch->seq,
                               [](std::uint64_t seq, const std::shared_ptr<FpolicyBatch>& b) { return seq < b->seq; });
    unstored_.insert(at, std::move(batch));
}

std::shared_ptr<FpolicyBatch> FpolicySource::take_unstored() {
    if (unstored_.empty()) return nullptr;
    std::shared_ptr<FpolicyBatch> first = std::move(unstored_.front());
    unstored_.pop_front();
    return first;
}

void FpolicySource::message_received(std::string_view type, std::string_view node) {
    if (metrics_) metrics_->message_received(settings_.name, type, node);
}

}  // namespace qv::collector
