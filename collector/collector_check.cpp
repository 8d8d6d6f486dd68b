#include "collector_check.h"

#include <exception>
#include <system_error>

#include "audit_paths.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/process.h"
#include "quorvelmar/response/cluster_check.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "settings.h"

namespace qv::collector {

namespace fs = std::filesystem;

CheckReport check_collector_configuration(const std::optional<fs::path>& config_path) {
    CheckReport report;
    std::vector<std::string>& problems = report.problems;
    const fs::path base = process::program_directory();
    CollectorSettings settings;
    try {
        settings = parse_settings(load_document(config_path ? *config_path : base / "config" / "config.json"));
    } catch (const std::exception& e) {
        problems.push_back(std::string("Error loading config: ") + e.what());
        return report;
    }
    if (auto p = log::log_directory_problem((base / "logs").string())) problems.push_back(*p);
    for (const std::string& warning : settings.warnings) report.warnings.push_back(warning);
    try {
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
        if (health.get("status") != Value("healthy")) {
            const Value* error = health.find("error");
            problems.push_back("Database health check failed: " +
                               (error && error->is_text() ? error->as_text() : std::string("unknown")));
        } else {
            bool tracked = false;
            {
                ConnectionLease lease = db->get_connection();
                tracked = read_schema_state(*lease).tracked;
            }
            // As at start-up: an untracked database is used as it is, an older one refused.
            if (!tracked) report.warnings.push_back("⚠️ The database records no schema version (no velmar_schema_version table)");
            else check_schema_at_startup(*db, log::get_logger("MA"));
        }
    } catch (const SchemaError& e) {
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
            report.notes.push_back("Response cluster " + cluster.name + ": " + (c.version.empty() ? "ONTAP" : c.version) +
                                   ", snapshots " + (!c.may_snapshot ? "unknown (" + c.note + ")" : *c.may_snapshot ? "allowed" : "NOT allowed"));
            if (!cluster.verify_tls) report.warnings.push_back("⚠️ Response cluster " + cluster.name + ": TLS verification is off");
            if (c.may_snapshot == false) problems.push_back("Response cluster " + cluster.name + ": the user " + cluster.user +
                                                            " may not create snapshots");
        }
    for (const SourceSettings& source : settings.sources) {
        try {
            AuditPath where = resolve_audit_path(source);
            for (const std::string& w : where.warnings) report.warnings.push_back(w);
            if (where.problem) problems.push_back(where.problem->line);
        } catch (const std::exception& e) {
            problems.push_back("Source " + source.name + ": " + e.what());
        }
    }
    return report;
}

}  // namespace qv::collector
