#pragma once
// The command line both programs share: --help, --version, --config PATH, --check. Parsing only;
// each program decides what running and checking mean. Without arguments a program runs as it
// always has.

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// A command line the program cannot follow; main prints it with the usage and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    enum class Action { run, help, version, check };
    Action action = Action::run;
    std::optional<std::string> config_path;  // --config PATH or --config=PATH
};

// `args` without the program name. --help and --version win over the other flags; --check with
// --config checks that file. Throws UsageError for an unknown flag, a positional argument, a
// flag given twice, or --config without a path.
CommandLine parse_command_line(std::span<const std::string_view> args);
CommandLine parse_command_line(int argc, const char* const* argv);

// "Usage: core [--config PATH] [--check]\n..." for `program`, with its one-line `summary`, where
// it looks for its configuration by default, and what --check checks.
std::string usage_text(std::string_view program, std::string_view summary, std::string_view default_config,
                       std::string_view checks = "the configuration and the database connection");

// "core 0.1.0 (commit 1a2b3c4d5e6f)"; without the commit outside a git checkout, "-dirty" after
// it when the build had uncommitted changes.
std::string version_text(std::string_view program);

}  // namespace qv
