/*
 * Runs the schema migration command, either as a preview or for real, and prints what happened.
 * The preview reads the stored schema version and compares it with the built-in list without
 * calling the migration routine. The real run hands that routine a progress callback, then prints
 * from the report it returns. Schema and database errors leave as OperationFailed, which is the
 * type tied to exit status 1.
 */
#include "catalogue_migrate.h"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "quorvelmar/schema_migrations.h"

namespace qv::tools {

namespace {

// Least time between two progress lines, measured with the steady clock in run_migrate.
constexpr auto kProgressEvery = std::chrono::seconds(5);

}  // namespace

CommandSpec migrate_command_spec() {
    // The empty argument list makes parse_command reject positional arguments, and the empty value
    // name makes --dry-run a flag.
    return {"migrate",
            {},
            "bring the database schema up to this version",
            "Applies the schema migrations that the database lacks, in order, each in one transaction with\n"
            "its row in velmar_schema_version, and prints each one applied. Running it again changes nothing.\n"
            "A database made before schema versions (no velmar_schema_version table) takes every migration;\n"
            "their statements leave what exists in place. Fails (status 1), changing nothing, when the\n"
            "database records a version newer than this tool's; a failed migration is rolled back and the\n"
            "ones before it stay.",
            {{"--dry-run", "", "only list the migrations that would be applied"}}};
}

int run_migrate(QuorVelmarDB& db, const ParsedCommand& cmd) {
    // The version this build expects; the preview compares the database against it.
    const int required = required_schema_version();
    try {
        if (cmd.has("--dry-run")) {
            // Declared outside the inner block so that the lease ends as soon as the version is
            // read, before anything is printed.
            SchemaState state;
            {
                ConnectionLease lease = db.get_connection();
                state = read_schema_state(*lease);
            }
            // Checked before listing, because with a newer database the loop below could find
            // nothing pending and report it as up to date. Neither handler below catches this
            // exception, so its text arrives unchanged.
            if (state.version > required)
                throw OperationFailed(fmt::format("the database's schema version {} is newer than this tool's ({})",
                                                  state.version, required));
            int pending = 0;
            for (const Migration& m : schema_migrations()) {
                // With a stored version of 3, migrations 1 to 3 are skipped and number 4 is
                // printed as 0004 followed by its name.
                if (m.version <= state.version) continue;
                std::cout << fmt::format("would apply {:04d}_{}\n", m.version, m.name);
                ++pending;
            }
            if (pending == 0) std::cout << fmt::format("schema version {}: up to date\n", state.version);
            return 0;
        }
        // A long move of events into the partitioned table tells how far it is, every few seconds.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point began = Clock::now();
        Clock::time_point last_line = began;
        long moved_events = 0;
        auto rate = [&](long moved) {
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            // Avoids dividing by zero when the clock has not advanced since the start.
            return seconds > 0 ? static_cast<double>(moved) / seconds : 0.0;
        };
        // The count is stored before the time check, so the closing summary uses the latest figure
        // even when its progress line was held back. The rate is the average since the start, not
        // since the previous line.
        const MigrationReport report = migrate_schema(db, [&](long moved, long total) {
            moved_events = moved;
            if (Clock::now() - last_line < kProgressEvery) return;
            last_line = Clock::now();
            std::cout << fmt::format("moved {} of {} events into the partitioned table ({:.0f} events/s)\n", moved, total,
                                     rate(moved))
                      << std::flush;
        });
        // Stays silent when the callback never reported a moved event.
        if (moved_events > 0)
            std::cout << fmt::format("moved {} events into the partitioned table in {:.1f} s ({:.0f} events/s)\n", moved_events,
                                     std::chrono::duration<double>(Clock::now() - began).count(), rate(moved_events));
        for (const Migration* m : report.applied) std::cout << fmt::format("applied {:04d}_{}\n", m->version, m->name);
        if (report.applied.empty())
            std::cout << fmt::format("schema version {}: up to date\n", report.to_version);
        else
            std::cout << fmt::format("schema version {} → {}\n", report.from_version, report.to_version);
        return 0;
    } catch (const SchemaError& e) {
        throw OperationFailed(e.what());
    } catch (const DatabaseError& e) {
        throw OperationFailed(std::string("cannot migrate the schema: ") + e.what());
    }
}

}  // namespace qv::tools
