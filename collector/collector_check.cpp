/*
 * Tries out a collector configuration and gathers what it finds into one report of problems,
 * warnings and notes. Only settings that fail to load end the check early; later failures are
 * caught step by step, so one run can show several. After loading come the log directory, the
 * processor and alerting objects, the database and its schema, the response clusters, the audit
 * sources, the FPolicy listeners and the metrics address. Objects are built mainly to see whether
 * their constructors throw, and are discarded at once.
 */
#include "collector_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "audit_paths.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/fpolicy/tls_context.h"
#include "quorvelmar/database.h"
#include "quorvelmar/listen_check.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/process.h"
#include "quorvelmar/response/cluster_check.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "settings.h"

namespace qv::collector {

namespace fs = std::filesystem;

namespace {

// Opens `path` for reading as the running user, as a read of it will; "" when it can be.
std::string open_problem(const std::string& path) {
    // Opening tests the permissions a real read would meet. O_NONBLOCK keeps a FIFO without a
    // writer from hanging the check, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
}

// The running user can list the source's directory and open its first file, or open its file.
void check_readable(const SourceSettings& source, const AuditPath& where, std::vector<std::string>& problems) {
    // Expects a path that resolve_audit_path returned without a problem. Exceptions other than
    // system_error from the listing pass to the caller, which reports them under the same source.
    std::string file = where.path;
    if (where.directory) {
        std::vector<audit::ListedFile> files;
        try {
            files = audit::list_source_files(where.path, source.file_pattern);
        } catch (const std::system_error& e) {
            problems.push_back("Source " + source.name + ": cannot list " + where.path + ": " + e.code().message());
            return;
        }
        // A directory without matching files is no problem: there is just nothing to open yet.
        if (files.empty()) return;
        file = files.front().path;
    }
    if (std::string problem = open_problem(file); !problem.empty())
        problems.push_back("Source " + source.name + ": cannot read " + file + ": " + problem);
}

}  // namespace

// Without a config_path the file is config/config.json beside the program. The log directory is
// taken from the program's directory in either case.
CheckReport check_collector_configuration(const std::optional<fs::path>& config_path) {
    CheckReport report;
    std::vector<std::string>& problems = report.problems;
    const fs::path base = process::program_directory();
    CollectorSettings settings;
    try {
        settings = parse_settings(load_document(config_path ? *config_path : base / "config" / "config.json"));
    } catch (const std::exception& e) {
        // Without settings nothing below can be checked, so this is the one early return.
        problems.push_back(std::string("Error loading config: ") + e.what());
        return report;
    }
    if (auto p = log::log_directory_problem((base / "logs").string())) problems.push_back(*p);
    for (const std::string& warning : settings.warnings) report.warnings.push_back(warning);
    try {
        // Built only for what its constructor throws on unusable settings; it is destroyed at the
        // end of the try block.
        audit::AuditEventProcessor processor(settings.processor);
    } catch (const std::exception& e) {
        problems.push_back(std::string("Threat detection settings: ") + e.what());
    }
    try {
        // Parsed with the settings (addresses, files, formats); built here as a start would.
        outputs::AlertDispatcher alerts(settings.alerting);
    } catch (const std::exception& e) {
        problems.push_back(std::string("Alerting settings: ") + e.what());
    }
    try {
        auto db = create_database(settings.database);
        Map health = db->health_check();
        // A health result without a text "error" is reported as "unknown". The schema is read only
        // when the database is healthy.
        if (health.get("status") != Value("healthy")) {
            const Value* error = health.find("error");
            problems.push_back("Database health check failed: " +
                               (error && error->is_text() ? error->as_text() : std::string("unknown")));
        } else {
            bool tracked = false;
            {
                // The inner block gives the lease back before check_schema_at_startup, which is
                // handed the database itself, while `tracked` outlives it.
                ConnectionLease lease = db->get_connection();
                tracked = read_schema_state(*lease).tracked;
            }
            // As at start-up: an untracked database is used as it is, an older one refused.
            if (!tracked) report.warnings.push_back("⚠️ The database records no schema version (no velmar_schema_version table)");
            else check_schema_at_startup(*db, log::get_logger("MA"));
        }
    } catch (const SchemaError& e) {
        // A schema refusal is reported in its own words, without the "Database: " prefix that
        // other failures get.
        problems.push_back(e.what());
    } catch (const std::exception& e) {
        problems.push_back(std::string("Database: ") + e.what());
    }
    if (settings.response)
        for (const response::ClusterSettings& cluster : settings.response->clusters) {
            const response::ClusterCheck c = response::check_cluster(cluster);
            if (!c.problem.empty()) {
                problems.push_back("Response cluster " + cluster.name + ": " + c.problem);
                continue;
            }
            // may_snapshot has three states: unset prints "unknown" with the note as the reason,
            // true "allowed", false "NOT allowed". An empty version prints as plain "ONTAP".
            report.notes.push_back("Response cluster " + cluster.name + ": " + (c.version.empty() ? "ONTAP" : c.version) +
                                   ", snapshots " + (!c.may_snapshot ? "unknown (" + c.note + ")" : *c.may_snapshot ? "allowed" : "NOT allowed"));
            if (!cluster.verify_tls) report.warnings.push_back("⚠️ Response cluster " + cluster.name + ": TLS verification is off");
            // An unset optional does not equal false, so an unknown permission stays a note and
            // only a definite refusal becomes a problem.
            if (c.may_snapshot == false) problems.push_back("Response cluster " + cluster.name + ": the user " + cluster.user +
                                                            " may not create snapshots");
        }
    for (const SourceSettings& source : settings.sources) {
        try {
            // A missing path comes back in where.problem, while an unusable setting or a path that
            // cannot be examined throws. The try lies inside the loop, so the next source is still
            // checked.
            AuditPath where = resolve_audit_path(source);
            for (const std::string& w : where.warnings) report.warnings.push_back(w);
            // Only the line is used here; the alert text that comes with it is not sent.
            if (where.problem) problems.push_back(where.problem->line);
            else check_readable(source, where, problems);
        } catch (const std::exception& e) {
            problems.push_back("Source " + source.name + ": " + e.what());
        }
    }
    for (const audit::fpolicy::FpolicySourceSettings& source : settings.fpolicy_sources) {
        try {
            // A failure here does not skip the TLS files below, so one source can report both.
            check_listen_bindable(source.listen);
        } catch (const std::exception& e) {
            problems.push_back("Source " + source.name + ": " + e.what());
        }
        if (!source.tls) continue;
        bool readable = true;
        // Unset files are passed over. With an unreadable key and an unreadable client CA, both
        // are listed, and the context is then not built, which would report the same cause again.
        for (const std::string* file : {&source.tls->certificate, &source.tls->key, &source.tls->client_ca})
            if (!file->empty())
                if (std::string problem = open_problem(*file); !problem.empty()) {
                    problems.push_back("Source " + source.name + ": cannot read " + *file + ": " + problem);
                    readable = false;
                }
        if (!readable) continue;
        // As the listener loads them: a certificate chain and a key that parse, the key of that
        // certificate, and a client CA file of certificates.
        try {
            // What the constructor throws is a problem, whereas a certificate that loads but has a
            // validity problem gives only a warning.
            const audit::fpolicy::TlsContext tls(*source.tls);
            // A start warns of it too: ONTAP refuses such a certificate with server-auth.
            if (const std::string problem = tls.validity_problem(); !problem.empty())
                report.warnings.push_back("⚠️ Source " + source.name + ": tls.certificate " + source.tls->certificate + ": " +
                                          problem);
        } catch (const std::exception& e) {
            problems.push_back("Source " + source.name + ": " + e.what());
        }
    }
    if (settings.metrics_listen) {
        try {
            // The second argument names the purpose of the address; the exception's text goes in
            // without a prefix, as no source name applies.
            check_listen_bindable(*settings.metrics_listen, "serve metrics");
        } catch (const std::exception& e) {
            problems.push_back(e.what());
        }
    }
    return report;
}

}  // namespace qv::collector
