// The core program: the command line, then build the service, run it until a signal, and map the
// outcome to the exit status (0 after a stop, 1 for a start-up failure or a failed --check, 2 for
// a command line it cannot follow).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core_check.h"
#include "core_service.h"
#include "quorvelmar/command_line.h"

namespace {

const char* const kSummary = "QuorVelmar core: watches the database and Grafana, keeps the ransomware pattern catalogue.";
const char* const kDefaultConfig = "config/core_config.json beside the executable";

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    qv::CommandLine command;
    try {
        command = qv::parse_command_line(argc, argv);
    } catch (const qv::UsageError& e) {
        std::fprintf(stderr, "core: %s\n%s", e.what(), qv::usage_text("core", kSummary, kDefaultConfig).c_str());
        return 2;
    }
    switch (command.action) {
        case qv::CommandLine::Action::help:
            std::fputs(qv::usage_text("core", kSummary, kDefaultConfig).c_str(), stdout);
            return 0;
        case qv::CommandLine::Action::version:
            std::printf("%s\n", qv::version_text("core").c_str());
            return 0;
        case qv::CommandLine::Action::check:
            try {
                for (const std::string& line : qv::check_core_configuration(command.config_path))
                    std::printf("warning: %s\n", line.c_str());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 1;
            }
            std::printf("configuration OK\n");
            return 0;
        case qv::CommandLine::Action::run:
            break;
    }
    try {
        qv::QuorVelmarCoreService service(command.config_path);
        service.run();
    } catch (const qv::DatabaseError&) {
        return 1;  // the database manager has logged why
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // An updater thread that outlived its 5-second stop wait must not keep the process alive, nor
    // meet the process's static objects being torn down: end here, as the service's last row is
    // already written.
    std::fflush(nullptr);
    std::_Exit(0);
}
