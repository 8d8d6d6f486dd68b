#include "fpolicy_source.h"

#include "fpolicy_metrics.h"

#include <algorithm>

namespace qv::collector {

FpolicySource::FpolicySource(audit::fpolicy::FpolicySourceSettings settings, FpolicyMetrics* metrics)
    : settings_(std::move(settings)), buffer_(settings_.buffer_events), metrics_(metrics), listener_(settings_, buffer_, this) {}

FpolicySource::~FpolicySource() { listener_.stop(); }

bool FpolicySource::due(double now_steady) const {
    if (now_steady >= next_due_) return true;
    return !last_failed_ && buffer_.half_full();
}

void FpolicySource::ran(double now_steady, bool stored) {
    // While the store fails, tries come at twice the interval each time, up to 30 s apart.
    failures_ = stored ? 0 : std::min(failures_ + 1, 16);
    double wait = settings_.interval_seconds;
    for (int i = 0; i < failures_ && wait < 30; ++i) wait *= 2;
    next_due_ = now_steady + (failures_ ? std::min(wait, std::max(30.0, settings_.interval_seconds)) : wait);
    last_failed_ = !stored;
}

void FpolicySource::message_received(std::string_view type, std::string_view node) {
    if (metrics_) metrics_->message_received(settings_.name, type, node);
}

}  // namespace qv::collector
