#pragma once
// The outputs of the process-wide log as a program sets them up: the console on standard error at
// a configured level and, when a log directory is given, the log file at WARNING and above.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelmar/logging.h"

namespace qv {

// Replaces every output attached to the process-wide log (whoever attached it) by a console output
// on standard error at `log_level` (a level name; one not known gives INFO) and, when `log_dir` is
// given, by `<log_dir>/<log_file>` appended at WARNING (the directory is made with its parents).
// Sets the log's threshold to DEBUG. Repeatable. Safe while other threads log: their records go to
// the old outputs or the new ones. Throws std::system_error (or std::filesystem::filesystem_error)
// when the directory or the file cannot be made; the outputs attached before then stay.
void configure_logging(std::string_view log_level = "INFO", const std::optional<std::string>& log_dir = std::nullopt,
                       std::string_view log_file = "quorvelmar.log");

// configure_logging in two steps, for a caller that must know the file can be opened before it
// commits to anything else: make_log_outputs may throw and changes nothing; install_log_outputs
// does not throw.
struct LogOutputs {
    std::shared_ptr<log::Output> console;
    std::shared_ptr<log::Output> file;  // null without a log directory
};
LogOutputs make_log_outputs(std::string_view log_level, const std::optional<std::string>& log_dir,
                            std::string_view log_file = "quorvelmar.log");
void install_log_outputs(const LogOutputs& outputs);

}  // namespace qv
