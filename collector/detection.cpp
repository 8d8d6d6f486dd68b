// The collector's part in detection that needs the database: the baseline's store, the first
// start from which a learning period counts, the suppressions operators recorded, and the
// learning mark. A failure here never stops a cycle: the rules go on with what they had.

#include "monitor.h"

#include "quorvelmar/audit/rules/behaviour_rules.h"
#include "quorvelmar/audit/rules/suppression_store.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/time_format.h"

namespace qv::collector {

// Builds the policy afresh from the settings, then probes for the tables. The answer stays in
// detection_tables_, which _refresh_detection reads before it queries suppressions, so tables
// added later are noticed only when this runs again.
void QuorVelmarMonitor::_start_detection() {
    detection_policy_ = audit::DetectionPolicy(settings_->learning);
    // Cleared before the query, so a failed connection or query takes the same path as absent
    // tables.
    detection_tables_ = false;
    try {
        ConnectionLease lease = db_->get_connection();
        // to_regclass gives NULL for an absent table instead of raising an error, so the query
        // returns one row either way, and one missing table of the three makes it false.
        const Rows rows = lease->query(
            "SELECT to_regclass('velmar_actor_baselines') IS NOT NULL AND to_regclass('velmar_suppressions') IS NOT NULL "
            "AND to_regclass('velmar_detection_state') IS NOT NULL AS present");
        detection_tables_ = rows.front().get("present").as_bool();
    } catch (const std::exception& e) {
        logger_.warning("⚠️ Detection tables not checked: {}", e.what());
    }
    if (!detection_tables_) {
        // An older database: the rules that need no table work as before.
        const bool needed = settings_->behaviour.baseline.enabled ||
                            detection_policy_.learning_settings().learning_days.has_value();
        // With the baseline off and no learning_days set, the message goes out at debug level;
        // either one makes it a warning.
        logger_.log(needed ? log::WARNING : log::DEBUG, "⚠️ The database lacks the detection tables (migration 0006): the baseline, suppressions and "
                        "the learning period's first start are off; `catalogue migrate` adds them");
        return;
    }
    baseline_store_ = std::make_unique<audit::PgBaselineStore>(db_->connection_provider());
    if (detection_policy_.learning_settings().any()) {
        try {
            ConnectionLease lease = db_->get_connection();
            detection_policy_.set_first_start(audit::record_first_start(*lease));
            lease->commit();
        } catch (const std::exception& e) {
            logger_.warning("⚠️ First start not recorded (the learning period waits for it): {}", e.what());
        }
    }
}

void QuorVelmarMonitor::_refresh_detection() {
    if (!behaviour_ || !db_) return;
    if (detection_tables_) {
        try {
            ConnectionLease lease = db_->get_connection();
            // Replaced only once the query has returned, so a failed read leaves the earlier list
            // in force.
            detection_policy_.set_suppressions(audit::active_suppressions(*lease));
            lease->commit();
        } catch (const std::exception& e) {
            logger_.warning("⚠️ Suppressions not read, the last ones kept: {}", e.what());
        }
    }
    const bool learning = detection_policy_.learning(now_utc());
    // Only a change is logged: true after false announces the period once, and later calls stay
    // quiet until it ends.
    if (learning != learning_) {
        if (learning)
            logger_.info("🎓 Learning period until {}: counting-rule findings are held back from alerts and responses",
                         format_iso_utc(*detection_policy_.learning_settings().end(detection_policy_.first_start())));
        else logger_.info("🎓 Learning period over");
        learning_ = learning;
    }
    if (behaviour_->has_baseline()) {
        // Passed on at every refresh, not just on a change, so the baseline follows the policy's
        // current answer.
        behaviour_->set_baseline_learning(learning);
        for (const std::string& error : behaviour_->take_baseline_errors()) logger_.warning("⚠️ {}", error);
    }
}

// _prepare_batch calls this after the behaviour findings have joined the reader's threats and
// before keys are set and the batch is stored, so both kinds pass through the policy.
void QuorVelmarMonitor::_apply_detection_policy(std::vector<Map>& threats) {
    if (threats.empty()) return;
    const std::size_t dropped = detection_policy_.apply(threats, now_utc());
    if (dropped > 0) logger_.info("🤫 {} finding(s) suppressed by operators' dismissals", dropped);
}

}  // namespace qv::collector
