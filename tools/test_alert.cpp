/*
 * Sends a test finding through an AlertDispatcher built for this call, reports each output's
 * result on `out` or `err` and sums them up for the caller.
 */
#include "test_alert.h"

#include "quorvelmar/outputs/dispatcher.h"

namespace qv::tools {

TestAlertOutcome send_test_alerts(const outputs::AlertingSettings& settings, const std::optional<std::string>& output,
                                  std::ostream& out, std::ostream& err) {
    outputs::AlertDispatcher dispatcher(settings);
    const auto results = dispatcher.send_test(outputs::AlertDispatcher::test_finding(), output);
    TestAlertOutcome outcome;
    outcome.any_output = !results.empty();
    // Starts false when there are no results, so nothing sent doesn't count as delivered;
    // otherwise one failure is enough to clear it.
    outcome.all_delivered = !results.empty();
    for (const auto& [name, result] : results) {
        if (result.kind == outputs::SendResult::delivered) {
            out << "Test message delivered through " << name << ".\n";
        } else {
            outcome.all_delivered = false;
            err << name << ": not delivered: " << result.error << "\n";
        }
    }
    return outcome;
}

}  // namespace qv::tools
