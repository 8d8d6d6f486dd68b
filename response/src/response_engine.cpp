/*
 * Decides which planned responses to a finding may run and carries them out on a worker thread.
 * publish runs on the collector's thread, filters the plans through the dismissals and accept, and
 * queues what is left; run takes the queue, stores a row per action and calls ONTAP. From then on
 * the stored row drives retries, running jobs and undos. mutex_ guards what both threads touch,
 * above all the queue and the dismissals, and the worker does not hold it during ONTAP calls.
 */
#include "quorvelmar/response/response_engine.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/response/ontap_actions.h"
#include "quorvelmar/response/ontap_client.h"
#include "quorvelmar/text.h"

namespace qv::response {

namespace {

constexpr auto kHour = std::chrono::hours(1);
// Dismissals made by `catalogue response dismiss` count within this long (or ten polls, if shorter).
constexpr double kDismissalRefreshSeconds = 30;

// A finding without a key falls back to rule and actor, so its repeats count as one episode.
std::string episode_of(const Finding& f) { return f.key.empty() ? f.rule + ":" + f.actor : f.key; }

// What the memory of done actions is keyed by: the target on its cluster and SVM.
std::string memory_target(const std::string& cluster, const std::string& svm, const std::string& target) {
    return cluster + "/" + svm + "/" + target;
}

// Builds the JSON stored with the row, which is read back when the action runs: name, comment and
// keep_hours for a snapshot, and the presence of export_rule to tell an NFS block from an SMB one.
// Key names must therefore stay in step with execute and execute_snapshot.
Json request_of(const PlannedAction& a, const Finding& f, const ResponseSettings& s) {
    switch (a.kind) {
    case ActionKind::snapshot:
        return {{"volume", a.volume},
                {"name", a.snapshot_name},
                {"comment", fmt::format("QuorVelmar: {} finding {}{}", f.rule,
                                        f.finding_id ? std::to_string(*f.finding_id) : std::string("(not stored)"),
                                        f.actor.empty() ? "" : " by " + f.actor)},
                {"keep_hours", s.snapshot_keep_hours}};
    case ActionKind::block_user:
        if (is_smb_actor(a.target))
            return {{"name_mapping", {{"direction", "win_unix"}, {"pattern", name_mapping_pattern(a.target)}, {"replacement", " "}}}};
        return {{"export_rule", {{"volume", a.volume}, {"client", a.target}, {"ro_rule", "never"}, {"rw_rule", "never"}, {"index", 1}}}};
    case ActionKind::close_sessions:
        return {{"user", a.target}};
    }
    return Json::object();
}

}  // namespace

struct ResponseEngine::Cluster {
    Cluster(const ClusterSettings& settings, std::string password, const std::atomic<bool>* cancel)
        : client(settings, std::move(password), cancel), actions(client) {}
    OntapClient client;
    OntapActions actions;
};

// Loads what accept has to remember and starts the worker as the last step, so the state filled
// before needs no lock. Throws when the table is missing, before the thread exists.
ResponseEngine::ResponseEngine(ResponseSettings settings, ConnectionProvider connections, FailureAlert alert)
    : settings_(std::move(settings)), store_(std::move(connections)), alert_(std::move(alert)), logger_(log::get_logger("RS")) {
    for (const ClusterSettings& c : settings_.clusters) {
        // Each client gets stop_, so the destructor also cuts short a request that is under way.
        clusters_[c.name] = std::make_unique<Cluster>(c, read_cluster_password(c), &stop_);
        cluster_names_.push_back(c.name);
        if (!c.verify_tls)
            logger_.warning("⚠️ Response: TLS verification is OFF for cluster {} ({}): its certificate is not checked", c.name, c.address);
    }
    if (!store_.present())
        throw std::runtime_error("the database has no velmar_response_actions table: run 'catalogue migrate'");
    // What the last hour and day did, so that a restart neither exceeds the cap nor repeats itself.
    const auto now = Clock::now();
    // The store gives only a count, so each of these actions is stamped as done now. With 7
    // counted, those 7 places come free an hour after the start, rather late than too early.
    for (long i = store_.actions_last_hour(); i > 0; --i) recent_.push_back(now);
    for (const ResponseStore::Recent& r : store_.recent(24)) {
        const std::string target = memory_target(r.cluster, r.svm, r.target);
        episodes_.emplace(r.action, target, r.episode);
        if (r.action == "snapshot") {
            // One volume may have several snapshots in the list; max keeps the newest, whatever
            // the order of the rows.
            auto& at = last_snapshot_[target];
            at = std::max(at, now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.age_seconds)));
        }
    }
    refresh_dismissals();
    logger_.info("🛡️ Response: {} cluster(s), {} polic(ies){}", settings_.clusters.size(), settings_.policies.size(),
                 settings_.dry_run ? ", DRY RUN (planned actions are recorded, ONTAP is not called)" : "");
    worker_ = std::thread([this] { run(); });
}

ResponseEngine::~ResponseEngine() {
    {
        // Setting stop_ under the mutex keeps the worker from missing the wake-up between its
        // check of stop_ and its wait.
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// ---- Deciding (the collector's thread) -----------------------------------------------------

bool ResponseEngine::accept(const PlannedAction& a, const std::string& episode, std::vector<std::string>& lines) {
    // Checks, in this order, the episode, the snapshot interval and the hourly cap. The memory is
    // written only after all have passed, so a refused action can still be accepted when the
    // finding comes again. The caller must hold mutex_. Only a refusal by the cap adds to lines;
    // the other two are silent.
    const auto now = Clock::now();
    // Snapshots are per volume (one per interval for every episode); the others per target and episode.
    const std::string target = memory_target(a.cluster, a.svm, a.target);
    const auto key = std::make_tuple(std::string(action_name(a.kind)), target, episode);
    if (episodes_.count(key)) return false;
    if (a.kind == ActionKind::snapshot) {
        auto it = last_snapshot_.find(target);
        const auto interval = std::chrono::duration<double>(settings_.snapshot_min_interval_minutes * 60);
        if (it != last_snapshot_.end() && now - it->second < interval) return false;
    }
    while (!recent_.empty() && now - recent_.front() >= kHour) recent_.pop_front();
    // Stamps older than an hour are gone by now: with a cap of 10, the eleventh action within an
    // hour is refused. Dry-run actions use up places too.
    if (static_cast<long>(recent_.size()) >= settings_.max_actions_per_hour) {
        lines.push_back(fmt::format("Not done ({} actions per hour reached): {}", settings_.max_actions_per_hour,
                                    a.describe(settings_.dry_run)));
        if (!cap_reported_)
            logger_.warning("⚠️ Response: {} actions in the last hour, the cap (max_actions_per_hour); further actions are "
                            "refused until the hour frees room",
                            recent_.size());
        cap_reported_ = true;
        return false;
    }
    cap_reported_ = false;
    recent_.push_back(now);
    episodes_.insert(key);
    if (a.kind == ActionKind::snapshot) last_snapshot_[target] = now;
    return true;
}

// Writes the decisions into f.actions: planned, refused or dismissed. They say nothing about the
// result at ONTAP, which comes later on the worker, and a repeat that accept turns down silently
// adds no line.
void ResponseEngine::publish(std::vector<Finding>& findings) {
    std::size_t queued = 0;
    {
        std::lock_guard lock(mutex_);
        for (Finding& f : findings) {
            ResponsePlan plan = plan_response(settings_, f, now_utc());
            if (plan.actions.empty() && plan.refused.empty()) continue;
            // Actors are compared in lower case, as refresh_dismissals stores them; the rule has
            // to match exactly.
            if (dismissed_.count({f.rule, to_lower(f.actor)})) {
                f.actions.push_back(fmt::format("No response: {} was dismissed for {}", f.rule, f.actor));
                logger_.info("🛡️ Response: {} dismissed for {}, nothing done", f.rule, f.actor);
                continue;
            }
            for (const std::string& line : plan.refused) {
                logger_.info("🛡️ Response: {}", line);
                f.actions.push_back(line);
            }
            const std::string episode = episode_of(f);
            for (PlannedAction& a : plan.actions) {
                if (!accept(a, episode, f.actions)) continue;
                f.actions.push_back(a.describe(settings_.dry_run));
                queue_.push_back(Work{a, f});
                ++queued;
            }
        }
    }
    if (queued) wake_.notify_all();
}

// ---- Doing (the worker) --------------------------------------------------------------------

void ResponseEngine::run() {
    auto dismissals_read = Clock::now();
    const auto poll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.poll_seconds));
    // Each round does new work first, then due requests, due undos and, when their time has come,
    // the dismissals. stop_ is checked before each item, so stopping does not wait for the rest of
    // a list.
    for (;;) {
        std::deque<Work> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, poll, [&] { return stop_.load() || !queue_.empty(); });
            if (stop_.load()) return;
            // Taking the whole queue at once frees the mutex before the slow ONTAP calls, so
            // publish is not held up by them.
            work.swap(queue_);
        }
        try {
            for (const Work& w : work) {
                if (stop_.load()) return;
                start(w);
            }
            // A dry run leaves stored requests alone, but the undos below still run, so blocks set
            // before can be lifted.
            if (!settings_.dry_run)
                for (const ActionRow& row : store_.due_requests(cluster_names_)) {
                    if (stop_.load()) return;
                    execute(row, false);
                }
            for (const ActionRow& row : store_.due_undos(cluster_names_)) {
                if (stop_.load()) return;
                undo(row);
            }
            // With a poll of 2 s the limit is 20 s, with 5 s it is 30 s. The time is set only
            // after a successful read, so a failed one is tried again next round.
            if (Clock::now() - dismissals_read >=
                std::chrono::duration<double>(std::min(kDismissalRefreshSeconds, 10 * settings_.poll_seconds))) {
                refresh_dismissals();
                dismissals_read = Clock::now();
            }
        } catch (const std::exception& e) {
            // The database went away: the rows say where everything stands; tried again next poll.
            logger_.error("❌ Response: {}", e.what());
        }
    }
}

// The set is built from the database first and moved in under the lock, so publish does not wait
// for the query.
void ResponseEngine::refresh_dismissals() {
    std::set<std::pair<std::string, std::string>> now;
    for (const Dismissal& d : store_.active_dismissals()) now.emplace(d.rule, to_lower(d.actor));
    std::lock_guard lock(mutex_);
    dismissed_ = std::move(now);
}

// The row is inserted before ONTAP is called, so that a crash in between leaves a record of the
// request. A dry run stores it as planned and ends there.
void ResponseEngine::start(const Work& w) {
    const PlannedAction& a = w.action;
    ActionRow row;
    row.finding_id = w.finding.finding_id;
    row.rule = w.finding.rule;
    row.actor = w.finding.actor;
    row.action = std::string(action_name(a.kind));
    row.cluster = a.cluster;
    row.svm = a.svm;
    row.target = a.target;
    row.episode = episode_of(w.finding);
    row.state = settings_.dry_run ? "planned" : "requested";
    row.request = request_of(a, w.finding, settings_);
    row.block_minutes = a.kind == ActionKind::block_user ? a.block_minutes : 0;
    row.id = store_.insert(row);
    if (settings_.dry_run) {
        logger_.info("🧪 Response dry run #{}: {}", row.id, a.describe(true));
        return;
    }
    logger_.info("🛡️ Response #{}: {}", row.id, a.describe(false));
    execute(row, true);
}

// Ends an action for good: marks the row, logs, then alerts. An alert that throws is only logged,
// because the failure is already stored and the worker has other rows to do.
void ResponseEngine::give_up(const ActionRow& row, const std::string& what, const std::string& error, bool undoing) {
    if (undoing) store_.set_undo_failed(row.id, error);
    else store_.set_failed(row.id, error);
    const std::string message = fmt::format("Response #{} failed: {}", row.id, what);
    logger_.error("❌ {}: {}", message, error);
    if (alert_) {
        try {
            alert_(message, error);
        } catch (const std::exception& e) {
            logger_.error("❌ Response: the failure alert could not be sent: {}", e.what());
        }
    }
}

// Carries out one row, new or read back from the store; a row whose cluster is not configured is
// left as it is. Only OntapError is handled here, other exceptions go up to run. fresh matters to
// snapshots alone: blocks look for an existing entry themselves, and sessions are listed anew.
void ResponseEngine::execute(const ActionRow& row, bool fresh) {
    auto found = clusters_.find(row.cluster);
    if (found == clusters_.end()) return;
    Cluster& c = *found->second;
    const std::string what = fmt::format("{} of {} on {}/{}", row.action, row.target, row.cluster, row.svm);
    try {
        if (row.action == "snapshot") return execute_snapshot(c, row, fresh);
        if (row.action == "block_user") {
            Json added;
            if (const Json* rule = json_find(row.request, {"export_rule"})) {
                const OntapVolume& volume = c.actions.volume(row.svm, json_text_or(*rule, {"volume"}, ""));
                added = c.actions.deny_nfs_client(volume, row.target);
            } else {
                added = c.actions.deny_smb_user(row.svm, row.target);
            }
            store_.set_done(row.id, added);
            logger_.warning("🚫 Response #{}: {} blocked on {}/{} ({} {}){}", row.id, row.target, row.cluster, row.svm,
                            json_text_or(added, {"kind"}, ""), added.value("index", 0LL),
                            row.block_minutes > 0 ? fmt::format(", undone after {} min", row.block_minutes) : ", until undone by hand");
        } else if (row.action == "close_sessions") {
            const int closed = c.actions.close_sessions(row.svm, row.target);
            store_.set_done(row.id, nullptr);
            logger_.warning("🔌 Response #{}: {} SMB session(s) of {} closed on {}/{}", row.id, closed, row.target, row.cluster, row.svm);
        }
    } catch (const OntapError& e) {
        // The wait doubles: with retry_seconds 10 and max_attempts 4 it is 10, 20 and 40 s for
        // row.attempts 0, 1 and 2, and at 3 the action is given up. An error that is not transient
        // gives up at once.
        if (e.transient() && row.attempts + 1 < settings_.max_attempts) {
            const double wait = settings_.retry_seconds * std::pow(2.0, row.attempts);
            store_.retry_later(row.id, e.what(), wait);
            logger_.warning("⚠️ Response #{}: {} failed (attempt {} of {}), again in {:.0f} s: {}", row.id, what, row.attempts + 1,
                            settings_.max_attempts, wait, e.what());
        } else {
            give_up(row, what, e.what(), false);
        }
    }
}

// Works in two steps that may fall in different polls: ask for the snapshot, then follow its job.
// A stored job_uuid means that the first step is done. Errors from ONTAP go to execute, which
// decides on a retry.
void ResponseEngine::execute_snapshot(Cluster& c, const ActionRow& row, bool fresh) {
    const OntapVolume& volume = c.actions.volume(row.svm, row.target);
    const std::string name = json_text_or(row.request, {"name"}, "");
    const std::string what = fmt::format("snapshot {} of {} on {}/{}", name, row.target, row.cluster, row.svm);
    std::string job = row.job_uuid;
    if (job.empty()) {
        // A request asked before a restart or a lost answer may have been taken already.
        if (!fresh && c.actions.snapshot_exists(volume, name)) {
            store_.set_done(row.id, nullptr);
            logger_.warning("📸 Response #{}: {} taken", row.id, what);
            return;
        }
        const double keep = row.request.value("keep_hours", settings_.snapshot_keep_hours);
        // Counted from the moment of the request, not of the finding: 48 hours add 172,800,000,000
        // microseconds.
        const Instant expiry{now_utc().micros + static_cast<std::int64_t>(keep * 3600e6)};
        job = c.actions.create_snapshot(volume, name, json_text_or(row.request, {"comment"}, ""), expiry);
        if (job.empty()) {
            store_.set_done(row.id, nullptr);
            logger_.warning("📸 Response #{}: {} taken", row.id, what);
            return;
        }
        // Stored before the job is looked at, so that a later poll follows this job and does not
        // ask for a second snapshot.
        store_.set_job(row.id, job);
    }
    const OntapJob state = c.actions.job(job);
    switch (state.state) {
    case JobState::running:
        return;  // looked at again next poll
    case JobState::success:
        store_.set_done(row.id, nullptr);
        logger_.warning("📸 Response #{}: {} taken", row.id, what);
        return;
    case JobState::failure:
        return give_up(row, what, "job " + job + ": " + state.message, false);
    // The job's result can no longer be read, so the presence of the snapshot decides.
    case JobState::gone:
        if (c.actions.snapshot_exists(volume, name)) {
            store_.set_done(row.id, nullptr);
            logger_.warning("📸 Response #{}: {} taken", row.id, what);
        } else {
            give_up(row, what, "job " + job + " ended and the snapshot does not exist", false);
        }
        return;
    }
}

// Lifts a block with the help of the stored undo_data. An entry that is already gone counts as
// undone, and that remark is stored with the row.
void ResponseEngine::undo(const ActionRow& row) {
    auto found = clusters_.find(row.cluster);
    if (found == clusters_.end()) return;
    if (row.state == "done") store_.set_undo_due(row.id);
    const std::string what = fmt::format("undo of the block of {} on {}/{}", row.target, row.cluster, row.svm);
    // row still holds the state it was read with. For a row in state done, attempts belongs to the
    // block itself, so the undo counts from 0 and gets its full number of tries.
    const int attempts = row.state == "done" ? 0 : row.attempts;
    try {
        const std::string result = found->second->actions.undo(row.undo_data);
        store_.set_undone(row.id, result == "removed" ? "" : result);
        logger_.warning("✅ Response #{}: block of {} on {}/{} undone{}", row.id, row.target, row.cluster, row.svm,
                        result == "removed" ? "" : " (" + result + ")");
    } catch (const OntapError& e) {
        // Same doubling wait as in execute, but based on the undo's own count.
        if (e.transient() && attempts + 1 < settings_.max_attempts) {
            const double wait = settings_.retry_seconds * std::pow(2.0, attempts);
            store_.retry_later(row.id, e.what(), wait);
            logger_.warning("⚠️ Response #{}: {} failed (attempt {} of {}), again in {:.0f} s: {}", row.id, what, attempts + 1,
                            settings_.max_attempts, wait, e.what());
        } else {
            give_up(row, what, e.what(), true);
        }
    }
}

}  // namespace qv::response
