#pragma once
// QuorVelmarCoreService: the core host service. Start-up loads config/core_config.json into
// CoreSettings, sets up logging, the alerter, the database manager and the database log sink;
// run() then repeats health cycles (configuration reload check, database, catalogue size, Grafana,
// one status line, alerts on changes into a bad state) with a sleep of the health interval after
// each, runs the ransomware feed updater on its own thread, stops in order on SIGINT or SIGTERM
// and reopens its log file on SIGHUP.
//
// Threads: everything here runs on the thread that calls run(), except the updater's cycles.

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core_metrics.h"
#include "core_settings.h"
#include "database_log_handler.h"
#include "quorvelmar/database.h"
#include "quorvelmar/partition_maintenance.h"
#include "quorvelmar/http_client.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/logging_utils.h"
#include "quorvelmar/metrics.h"
#include "quorvelmar/process.h"
#include "quorvelmar/ransomware_updater.h"
#include "quorvelmar/outputs/dispatcher.h"
#include "quorvelmar/value.h"

namespace qv {

class QuorVelmarCoreService {
public:
    // The whole start-up. `config_path` defaults to config/core_config.json under the application
    // directory (the running executable's directory, symbolic links resolved); `app_dir` replaces
    // that directory (tests). Throws ConfigError for a missing or invalid file, and other errors
    // for every other start-up failure (unreadable file, log file, database pool, bad settings).
    // Starts no thread and installs no signal handler.
    explicit QuorVelmarCoreService(std::optional<std::string> config_path = std::nullopt,
                                   std::optional<std::string> app_dir = std::nullopt,
                                   std::shared_ptr<HttpClient> http = make_http_client());
    ~QuorVelmarCoreService();
    QuorVelmarCoreService(const QuorVelmarCoreService&) = delete;
    QuorVelmarCoreService& operator=(const QuorVelmarCoreService&) = delete;

    // Starts the updater, installs the signal handlers (process::StopSignal) and runs health
    // cycles until SIGINT or SIGTERM; a signal is logged as it arrives, but the sleep in progress
    // is not cut short. Then shuts down. SIGHUP only reopens the log file.
    void run();

    // The steps of run(), for a caller that drives the cycles itself.
    void initialise_services();    // starts the updater when it is enabled
    void perform_health_checks();  // one health cycle, reload check first
    void shutdown();               // stops the updater, detaches the log sink, writes the last row

    struct HealthStates {
        std::optional<std::string> db;  // null before the first cycle
        std::optional<std::string> grafana;
    };

    // Everything the service keeps between cycles.
    struct State {
        std::string app_dir;
        std::string config_path;
        CoreSettings settings;  // the configuration in force
        timespec config_mtime{};
        double config_reload_interval = 60;  // seconds
        double last_config_check = 0;        // wall clock, seconds since the epoch
        std::unique_ptr<outputs::AlertDispatcher> alert_outputs;  // the health alerts' outputs
        std::unique_ptr<QuorVelmarDB> db;
        std::shared_ptr<DatabaseLogHandler> db_log_handler;
        std::unique_ptr<RansomwareUpdater> ransomware_updater;
        std::unique_ptr<MetricsEndpoint> metrics_endpoint;  // null without metrics.listen
        std::unique_ptr<CoreMetrics> metrics;
        std::unique_ptr<PartitionMaintenance> partitions;  // velmar_events' partitions ahead of time
        Switch ransomware_enabled{true, "1.0"};
        HealthStates last_health_state;
        double health_interval = 60;  // seconds, at least 5
        double grafana_health_interval = 60;
        double last_grafana_check = 0;
        std::string last_grafana_state;
        std::string last_grafana_status;
    };

    // For tests
    // The state above, for tests that drive single cycles and look inside.
    State& TEST_state() { return s_; }

private:
    // Start-up steps, in order.
    void locate_configuration(std::optional<std::string> explicit_path, std::optional<std::string> explicit_app_dir);
    void load_configuration();
    void set_up_logging();
    void note_reload_schedule();
    void create_alerter();
    void open_database();
    void open_metrics_endpoint();
    void prepare_partitions();
    void attach_log_sink();
    void reset_health_memory();
    void derive_health_interval();
    void apply_grafana_settings();

    // Health cycle steps.
    // (state, status text): "DISABLED", "OK", "WARN" or "ERROR"; remembered in last_grafana_*.
    std::pair<std::string, std::string> check_grafana_health();
    void handle_health_alerts(const std::string& db_state, const std::string& grafana_state, const Map& db_details);
    void update_metrics(const std::string& db_state, const std::string& grafana_state, std::optional<std::int64_t> patterns);

    // Updater control.
    void start_updater();
    void stop_updater();
    void apply_updater_overrides(const CoreSettings::Updater& settings);

    // Reload steps. maybe_reload_config is the first step of every health cycle: at most once per
    // reload interval, applies a changed file. A file that cannot be loaded or applied leaves
    // every setting in force.
    void maybe_reload_config();
    void reload_if_changed();
    void apply_reload(CoreSettings fresh, const timespec& mtime, LogOutputs outputs);
    void report_failed_reload(const std::string& error);
    bool switch_updater(const CoreSettings& fresh);  // true when it started or stopped the updater
    void replace_alerter();

    std::string log_dir() const;
    void report_signal(process::StopSignal& signals, int signo);

    State s_;
    log::Logger& logger_;
    std::atomic<bool> running_{false};
    std::shared_ptr<HttpClient> http_;
};

}  // namespace qv
