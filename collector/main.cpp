// The collector program: banner, the service, its exit status. Takes no arguments.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "monitor.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"

namespace {

// Writes all of `text` to standard output; false when standard output is a closed pipe.
bool print(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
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
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(0);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, interrupted_before_start);
    if (!print_banner()) return 0;
    try {
        qv::collector::QuorVelmarMonitor monitor;
        return monitor.start_monitoring();
    } catch (const qv::collector::ConfigLoadError&) {
        return 1;
    } catch (const std::exception& e) {
        print(std::string("❌ Fatal error: ") + e.what() + "\n");
        return 1;
    }
}
