#pragma once
// `catalogue test-alert [--output NAME]`: one test finding through each configured alert output
// (or the one named), sent at once on this thread without filters, rate limits or queue, and one
// line per output with its outcome. Telegram sends its own test message.

#include <optional>
#include <ostream>
#include <string>

#include "quorvelmar/outputs/output_settings.h"

namespace qv::tools {

struct TestAlertOutcome {
    bool any_output = false;  // an output was configured (and matched the name)
    bool all_delivered = false;
};

// Deliveries are reported on `out` ("Test message delivered through NAME."), failures on `err`.
TestAlertOutcome send_test_alerts(const outputs::AlertingSettings& settings, const std::optional<std::string>& output,
                                  std::ostream& out, std::ostream& err);

}  // namespace qv::tools
