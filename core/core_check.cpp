/*
 * Walks through the start-up steps of the core without starting it, and leaves with an exception
 * at the first step that fails. The configuration is parsed once; its settings then feed the
 * alerter, the database connection and the metrics address. The steps follow the order of the
 * service's constructor, with the settings first because the later ones read them. Warnings do not
 * stop the run and are returned together at the end.
 */
#include "core_check.h"

#include <filesystem>
#include <stdexcept>

#include "core_settings.h"
#include "quorvelmar/config.h"
#include "quorvelmar/database.h"
#include "quorvelmar/listen_check.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/outputs/dispatcher.h"

namespace qv {

namespace fs = std::filesystem;

std::vector<std::string> check_core_configuration(const std::optional<std::string>& config_path) {
    CoreFiles files = locate_core_files(config_path, std::nullopt);
    const Json config = load_json_config(files.config_path);
    CoreSettings settings = parse_core_settings(config, SettingsStage::start_up);
    std::vector<std::string> warnings = settings.health_interval_warnings;
    for (const std::string& line : settings.feed.warnings) warnings.push_back(line);
    for (const std::string& line : settings.unknown_keys) warnings.push_back(line);
    if (auto p = log::log_directory_problem((fs::path(files.app_dir) / "logs").string())) throw std::runtime_error(*p);
    outputs::AlertDispatcher alerts(outputs::parse_alerting_settings(&settings.alerting_section));
    QuorVelmarDB db(settings.database);
    Map health = db.health_check();
    if (health.get("status") != Value("healthy")) {
        // Only a text error is quoted; a missing one, or one of another type, gives "Database
        // health check failed: unknown".
        const Value* error = health.find("error");
        throw DatabaseError("Database health check failed: " +
                            (error && error->is_text() ? error->as_text() : std::string("unknown")));
    }
    check_schema_at_startup(db, log::get_logger("CR"));
    if (settings.metrics_listen) check_listen_bindable(*settings.metrics_listen, "serve metrics");
    return warnings;
}

}  // namespace qv
