#pragma once
// StoreLanes: the stores of one cycle, run on up to `connections` threads at once (each store
// borrows its own pooled connection and commits its own transaction) while the cycle's thread
// goes on reading and classifying: the next part of a file, the next file, the next source.
//
// A lane is one source: its stores run one at a time, in the order given, so a source's batches
// commit in its order. `finish` runs on the cycle's thread once its store has ended (committed,
// or failed: the exception is passed in), in the order of its lane; the finishes of different
// lanes run in the order their stores end as the cycle's thread looks (submit, wait_lane,
// finish_ready, drain).
//
// A lane's stores may also run several at once (the parts of one long file): each then commits
// on its own connection, and their finishes still run in the lane's order.
//
// REQUIRES: submit, wait_lane, finish_ready and drain are called from one thread. A store must
// not touch what the cycle's thread uses; a finish may. The destructor waits for the stores still
// running and drops their finishes (drain() first to have them run).
//
// While it waits for a store, the calling thread runs the idle work given to set_idle every
// kIdleSlice (other work of that thread: the fpolicy sources' batches during a file cycle).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/settings_reader.h"

namespace qv::collector {

struct StoreSettings {
    // processing.store_connections: how many stores of a cycle run at once, each on its own
    // connection, 1 to 8 (the database pool lends 10): the stores of different sources, and the
    // parts of one source's long file. Default: 4 (a store borrows its connection only while it
    // runs)
    std::optional<int> connections;
    // processing.batch_events: a file's events go to the rules and the store in parts of about
    // this many as it is read, each committed with the file's progress up to it; 1 to 10,000,000.
    // Default: 20000
    std::size_t batch_events = 20000;

    // `root`: the whole configuration. Throws SettingsError naming the key.
    static StoreSettings read(SettingsNode root);
    // The connections of a cycle in which `with_work` sources have a file to read: one without work.
    std::size_t connections_for(std::size_t with_work) const;
};

class StoreLanes {
public:
    using Store = std::function<void()>;
    using Finish = std::function<void(std::exception_ptr)>;

    explicit StoreLanes(std::size_t connections) : connections_(connections < 1 ? 1 : connections) {}
    ~StoreLanes() {
        for (Running& r : running_) r.ended.wait();
    }
    StoreLanes(const StoreLanes&) = delete;
    StoreLanes& operator=(const StoreLanes&) = delete;

    std::size_t connections() const { return connections_; }

    static constexpr std::chrono::milliseconds kIdleSlice{20};
    // Run while waiting for a store; it must not use these lanes.
    void set_idle(std::function<void()> idle) { idle_ = std::move(idle); }

    // Waits until fewer than `at_once` of the lane's stores run (and, with every connection busy,
    // for the oldest store), runs the finishes of those that ended, then starts `store`. With
    // `at_once` above 1 a lane's stores may commit out of order: their finishes still run in it.
    void submit(const std::string& lane, Store store, Finish finish, std::size_t at_once = 1) {
        submit_wait(lane, at_once);
        while (running_.size() >= connections_) end(running_.begin());
        finish_ready();
        running_.push_back(Running{lane, std::async(std::launch::async, std::move(store)), std::move(finish)});
    }

    // Waits until fewer than `at_once` of the lane's stores run, running their finishes in order
    // (what submit waits for first; a caller may wait before it, to look at what those finishes did).
    void submit_wait(const std::string& lane, std::size_t at_once) {
        for (;;) {
            std::size_t of_lane = 0;
            auto oldest = running_.end();
            for (auto it = running_.begin(); it != running_.end(); ++it)
                if (it->lane == lane && of_lane++ == 0) oldest = it;
            if (of_lane < std::max<std::size_t>(at_once, 1)) return;
            end(oldest);
        }
    }

    // Waits for the lane's running stores, if any, and runs their finishes.
    void wait_lane(const std::string& lane) {
        for (auto it = running_.begin(); it != running_.end();)
            it = it->lane == lane ? end(it) : std::next(it);
    }

    // Runs the finishes of the stores that have ended, each after those before it in its lane.
    void finish_ready() {
        std::vector<std::string> waiting;  // lanes with an earlier store still running
        for (auto it = running_.begin(); it != running_.end();) {
            const bool behind = std::find(waiting.begin(), waiting.end(), it->lane) != waiting.end();
            if (!behind && it->ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                it = end(it);
            } else {
                if (!behind) waiting.push_back(it->lane);
                ++it;
            }
        }
    }

    // Waits for every store and runs the finishes.
    void drain() {
        while (!running_.empty()) end(running_.begin());
    }

private:
    struct Running {
        std::string lane;
        std::future<void> ended;
        Finish finish;
    };

    // Waits for the store at `it`, removes it and runs its finish.
    std::list<Running>::iterator end(std::list<Running>::iterator it) {
        std::exception_ptr error;
        if (idle_)
            while (it->ended.wait_for(kIdleSlice) != std::future_status::ready) idle_();
        try {
            it->ended.get();
        } catch (...) {
            error = std::current_exception();
        }
        Finish finish = std::move(it->finish);
        auto next = running_.erase(it);
        finish(error);
        return next;
    }

    const std::size_t connections_;
    std::list<Running> running_;
    std::function<void()> idle_;
};

}  // namespace qv::collector
