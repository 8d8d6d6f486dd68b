#pragma once
// `collector --check`: the start-up checks without the start. Loads and parses the configuration
// (environment overrides included), checks that the log directory can be used, builds the audit
// processor and the alerter from their settings, opens a database connection, and resolves every
// enabled source's audit path. Writes no log file, no row and sends nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::collector {

struct CheckReport {
    std::vector<std::string> problems;  // what would stop start-up or a source; one line each
    std::vector<std::string> warnings;  // what start-up would warn about and go on
    std::vector<std::string> notes;     // what was found (the response clusters' versions), one line each
};

// Throws nothing: every failure is a problem of the report.
CheckReport check_collector_configuration(const std::optional<std::filesystem::path>& config_path);

}  // namespace qv::collector
