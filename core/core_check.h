#pragma once
// `core --check`: the start-up checks without the start. Loads and parses the configuration, checks
// that the log directory can be used, builds the alerter from its settings and opens a database
// connection; writes no log file, no row and sends nothing.

#include <optional>
#include <string>

namespace qv {

// Throws, with the message start-up would give, at the first problem found.
void check_core_configuration(const std::optional<std::string>& config_path);

}  // namespace qv
