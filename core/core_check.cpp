#include "core_check.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core_settings.h"
#include "quorvelmar/config.h"
#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/telegram_alerter.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// Start-up makes the directory when it is missing and appends to quorvelmar.log in it: check
// that either can happen, without making anything.
void check_log_directory(const fs::path& dir) {
    std::error_code ec;
    fs::file_status st = fs::status(dir, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) throw std::runtime_error("Log directory is not a directory: " + dir.string());
        if (::access(dir.c_str(), W_OK | X_OK) != 0) throw std::runtime_error("Log directory is not writable: " + dir.string());
        fs::path file = dir / "quorvelmar.log";
        if (fs::exists(file) && ::access(file.c_str(), W_OK) != 0)
            throw std::runtime_error("Log file is not writable: " + file.string());
        return;
    }
    fs::path parent = dir.parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        throw std::runtime_error("Log directory cannot be made: " + dir.string());
}

}  // namespace

void check_core_configuration(const std::optional<std::string>& config_path) {
    CoreFiles files = locate_core_files(config_path, std::nullopt);
    CoreSettings settings = parse_core_settings(load_json_config(files.config_path), SettingsStage::start_up);
    check_log_directory(fs::path(files.app_dir) / "logs");
    TelegramAlerter alerter(settings.alerting_section);
    QuorVelmarDB db(settings.database_config);
    Map health = db.health_check();
    if (health.get("status") != Value("healthy")) {
        const Value* error = health.find("error");
        throw DatabaseError("Database health check failed: " +
                            (error && error->is_text() ? error->as_text() : std::string("unknown")));
    }
    check_schema_at_startup(db, log::get_logger("CR"));
}

}  // namespace qv
