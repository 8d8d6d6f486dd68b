#pragma once
// ResponseEngine: the response actions as the first FindingSink. publish() decides on the
// caller's thread, from memory only (the policies, the safety rules, the hourly cap, one action
// of a kind per target and episode, at most one snapshot per volume per interval, the dismissals
// last read from the database), appends what it decided to each finding's `actions`, and queues
// the work. One worker thread records every action in velmar_response_actions before it calls
// ONTAP, follows jobs, backs off and gives up on failures (an ERROR line and the failure alert),
// and runs the undos the table says are due. The schedule lives in the table only: a restart
// resumes requests and undos where they stood.
//
// In a dry run the rows are `planned` and ONTAP is never called, but undos of earlier real
// actions still run. Construction reads the passwords and checks the tables (throws
// ResponseSettingsError or std::runtime_error: the collector then runs without response); the
// destructor stops the worker, cutting a request in flight short.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/finding.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/response/response_plan.h"
#include "quorvelmar/response/response_settings.h"
#include "quorvelmar/response/response_store.h"

namespace qv::response {

class OntapActions;
class OntapClient;

class ResponseEngine : public FindingSink {
public:
    // Called on the worker thread when an action or an undo has failed for good.
    using FailureAlert = std::function<void(const std::string& message, const std::string& details)>;

    ResponseEngine(ResponseSettings settings, ConnectionProvider connections, FailureAlert alert);
    ~ResponseEngine() override;
    ResponseEngine(const ResponseEngine&) = delete;
    ResponseEngine& operator=(const ResponseEngine&) = delete;

    void publish(std::vector<Finding>& findings) override;

    const ResponseSettings& settings() const { return settings_; }

private:
    struct Work {
        PlannedAction action;
        Finding finding;
    };
    struct Cluster;
    using Clock = std::chrono::steady_clock;

    bool accept(const PlannedAction& a, const std::string& episode, std::vector<std::string>& lines);
    void run();
    void start(const Work& work);
    void execute(const ActionRow& row, bool fresh);
    void execute_snapshot(Cluster& c, const ActionRow& row, bool fresh);
    void undo(const ActionRow& row);
    void refresh_dismissals();
    void give_up(const ActionRow& row, const std::string& what, const std::string& error, bool undoing);

    ResponseSettings settings_;
    ResponseStore store_;
    FailureAlert alert_;
    const log::Logger& logger_;
    std::map<std::string, std::unique_ptr<Cluster>> clusters_;
    std::vector<std::string> cluster_names_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::deque<Work> queue_;
    std::deque<Clock::time_point> recent_;  // accepted actions of the last hour
    std::set<std::tuple<std::string, std::string, std::string>> episodes_;  // (action, target, episode)
    std::map<std::string, Clock::time_point> last_snapshot_;  // "cluster/svm/volume"
    std::set<std::pair<std::string, std::string>> dismissed_;  // (rule, lower-case actor)
    bool cap_reported_ = false;

    std::atomic<bool> stop_{false};  // also cancels a request in flight
    std::thread worker_;
};

}  // namespace qv::response
