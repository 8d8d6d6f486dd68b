#include "fpolicy_source.h"

#include "fpolicy_metrics.h"

#include <algorithm>

namespace qv::collector {

FpolicySource::FpolicySource(audit::fpolicy::FpolicySourceSettings settings, FpolicyMetrics* metrics)
    : settings_(std::move(settings)), buffer_(settings_.buffer_events), metrics_(metrics), listener_(settings_, buffer_, this) {}

FpolicySource::~FpolicySource() { listener_.stop(); }

bool FpolicySource::due(double now_steady) const {
    if (now_steady >= next_due_) return true;
    return failures_ == 0 && buffer_.half_full();
}

void FpolicySource::ran(double started) { next_due_ = std::max(next_due_, started + settings_.interval_seconds); }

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
