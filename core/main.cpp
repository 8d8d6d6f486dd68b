// The core program: build the service, run it until a signal, map the outcome to the exit status.
// It takes no command-line arguments.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core_service.h"

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        qv::QuorVelmarCoreService service;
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
