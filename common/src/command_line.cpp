/*
 * Turns program arguments into a CommandLine and builds the help and version texts. The argc/argv
 * overload drops the program name and hands the rest to the span overload, which scans once from
 * left to right and throws UsageError at the first argument it cannot accept. The action is chosen
 * only after the scan, so a bad argument is reported even beside --help.
 */
#include "quorvelmar/command_line.h"

#include <vector>

#include "quorvelmar/version.h"

namespace qv {

CommandLine parse_command_line(std::span<const std::string_view> args) {
    CommandLine cl;
    bool help = false, version = false, check = false;
    // -h and --help share one flag, so giving both counts as giving the option twice.
    auto once = [](bool& seen, std::string_view flag) {
        if (seen) throw UsageError("option given twice: " + std::string(flag));
        seen = true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            once(help, a);
        } else if (a == "--version") {
            once(version, a);
        } else if (a == "--check") {
            once(check, a);
        } else if (a == "--config" || a.starts_with("--config=")) {
            if (cl.config_path) throw UsageError("option given twice: --config");
            std::string_view path;
            if (a == "--config") {
                if (i + 1 >= args.size()) throw UsageError("--config needs a path");
                // The next argument is the path whatever it looks like: "--config --check" sets
                // the path to "--check" and requests no check.
                path = args[++i];
            } else {
                path = a.substr(std::string_view("--config=").size());
            }
            // Reached by "--config=" with nothing after it and by an empty separate argument.
            if (path.empty()) throw UsageError("--config needs a path");
            cl.config_path = std::string(path);
        } else if (a.starts_with("-")) {
            throw UsageError("unknown option: " + std::string(a));
        } else {
            throw UsageError("unexpected argument: " + std::string(a));
        }
    }
    // Help wins over version and version over check, whatever their order; with none of them the
    // action keeps its default.
    if (help) cl.action = CommandLine::Action::help;
    else if (version) cl.action = CommandLine::Action::version;
    else if (check) cl.action = CommandLine::Action::check;
    return cl;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_command_line(std::span<const std::string_view>(args));
}

std::string usage_text(std::string_view program, std::string_view summary, std::string_view default_config,
                       std::string_view checks) {
    std::string p(program);
    return "Usage: " + p + " [--config PATH] [--check]\n" +
           "       " + p + " --help | --version\n" +
           std::string(summary) + "\n\n" +
           "  --config PATH  configuration file (default: " + std::string(default_config) + ")\n" +
           "  --check        check " + std::string(checks) + " as a start would, print what is\n" +
           "                 wrong or \"configuration OK\", and exit 0 or 1 without starting\n" +
           "  --version      print the version and exit\n" +
           "  --help         print this text and exit\n" +
           "Without options the program starts.\n";
}

std::string version_text(std::string_view program) {
    std::string text = std::string(program) + " " + QV_VERSION;
    if (std::string_view(QV_GIT_COMMIT).empty()) return text;
    return text + " (commit " + QV_GIT_COMMIT + ")";
}

}  // namespace qv
