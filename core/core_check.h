#pragma once
// `core --check`: the start-up checks without the start. Loads and parses the configuration, checks
// that the log directory can be used, builds the alerter from its settings and opens a database
// connection, and binds and releases the metrics address; writes no log file, no row and sends
// nothing.

#include <optional>
#include <string>
#include <vector>

namespace qv {

// Throws, with the message start-up would give, at the first problem found; returns the lines
// start-up would warn with (unknown keys).
std::vector<std::string> check_core_configuration(const std::optional<std::string>& config_path);

}  // namespace qv
