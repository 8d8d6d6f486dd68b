// The collector program: the command line, then the banner, the service and its exit status (0
// after a stop, 1 for a start-up failure, a fatal error or a failed --check, 2 for a command line
// it cannot follow).

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "collector_check.h"
#include "monitor.h"
#include "quorvelmar/command_line.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"

namespace {

// Writes all of `text` to standard output; false when standard output is a closed pipe.
bool print(std::string_view text) {
    // write may accept only part of the text, so what it took is cut off the front and the rest
    // tried again: of 100 bytes with 60 written, 40 remain for the next round.
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only a closed pipe makes the result false; after another error, such as a full disk,
            // the rest of the text is dropped and the caller goes on.
            return errno != EPIPE;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool print_banner() {
    const std::string rule(80, '=');
    std::string banner = "\n" + rule + "\n🚀 QUORVELMAR - Advanced Threat Detection System\n" + rule + "\n";
    banner += "🕐 Startup Time: " + qv::format_local_seconds(qv::now_local()) + "\n" + rule + "\n\n";
    return print(banner);
}

// Until the service owns SIGINT, an interrupt ends the program at once.
extern "C" void interrupted_before_start(int) {
    static const char message[] = "\n🛑 Shutdown requested by user\n";
    // A signal handler may call only async-signal-safe functions: write and _exit are, stdio and
    // exit are not. The length leaves out the terminating zero byte.
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(0);
}

const char* const kSummary = "QuorVelmar collector: reads ONTAP audit files, stores their events, detects and alerts threats.";
const char* const kDefaultConfig = "config/config.json beside the executable";
const char* const kChecks = "the configuration, the database connection and the audit paths";

int check(const std::optional<std::string>& config_path) {
    const qv::collector::CheckReport report =
        qv::collector::check_collector_configuration(config_path ? std::optional<std::filesystem::path>(*config_path) : std::nullopt);
    for (const std::string& line : report.notes) std::printf("%s\n", line.c_str());
    for (const std::string& line : report.warnings) std::printf("warning: %s\n", line.c_str());
    for (const std::string& line : report.problems) std::fprintf(stderr, "%s\n", line.c_str());
    // Problems alone decide the status: a report with warnings but no problem still prints the OK
    // line and returns 0.
    if (!report.problems.empty()) return 1;
    std::printf("configuration OK\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The default action of SIGPIPE would kill the process; when it is ignored, a write to a
    // closed pipe fails with EPIPE instead, which is what print looks for.
    std::signal(SIGPIPE, SIG_IGN);
    qv::CommandLine command;
    try {
        command = qv::parse_command_line(argc, argv);
    } catch (const qv::UsageError& e) {
        std::fprintf(stderr, "collector: %s\n%s", e.what(), qv::usage_text("collector", kSummary, kDefaultConfig, kChecks).c_str());
        return 2;
    }
    switch (command.action) {
        case qv::CommandLine::Action::help:
            std::fputs(qv::usage_text("collector", kSummary, kDefaultConfig, kChecks).c_str(), stdout);
            return 0;
        case qv::CommandLine::Action::version:
            std::printf("%s\n", qv::version_text("collector").c_str());
            return 0;
        case qv::CommandLine::Action::check:
            return check(command.config_path);
        case qv::CommandLine::Action::run:
            break;
    }
    std::signal(SIGINT, interrupted_before_start);
    // With its reader gone before the start, the program ends with status 0 and no monitor is
    // built.
    if (!print_banner()) return 0;
    try {
        qv::collector::QuorVelmarMonitor monitor(command.config_path ? std::optional<std::filesystem::path>(*command.config_path)
                                                                      : std::nullopt);
        return monitor.start_monitoring();
    } catch (const qv::collector::ConfigLoadError&) {
        // The constructor has written the error line already, so nothing is printed here. This
        // handler must stand before the std::exception one, which would match the type too and
        // report it a second time.
        return 1;
    } catch (const std::exception& e) {
        print(std::string("❌ Fatal error: ") + e.what() + "\n");
        return 1;
    }
}
