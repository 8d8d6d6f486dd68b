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
// REQUIRES: submit, wait_lane, finish_ready and drain are called from one thread. A store must
// not touch what the cycle's thread uses; a finish may. The destructor waits for the stores still
// running and drops their finishes (drain() first to have them run).

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <string>

#include "quorvelmar/settings_reader.h"

namespace qv::collector {

struct StoreSettings {
    // processing.store_connections: how many stores of a cycle run at once, each on its own
    // connection, 1 to 8 (the database pool lends 10). Default: min(4, sources with work)
    std::optional<int> connections;
    // processing.batch_events: a file's events go to the rules and the store in parts of about
    // this many as it is read, each committed with the file's progress up to it; 1 to 10,000,000.
    // Default: 20000
    std::size_t batch_events = 20000;

    // `root`: the whole configuration. Throws SettingsError naming the key.
    static StoreSettings read(SettingsNode root);
    // The connections of a cycle in which `with_work` sources have a file to read.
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

    // Waits for the lane's running store (and, with every connection busy, for the oldest store)
    // and runs their finishes, then starts `store`.
    void submit(const std::string& lane, Store store, Finish finish) {
        wait_lane(lane);
        while (running_.size() >= connections_) end(running_.begin());
        finish_ready();
        running_.push_back(Running{lane, std::async(std::launch::async, std::move(store)), std::move(finish)});
    }

    // Waits for the lane's running store, if any, and runs its finish.
    void wait_lane(const std::string& lane) {
        for (auto it = running_.begin(); it != running_.end();)
            it = it->lane == lane ? end(it) : std::next(it);
    }

    // Runs the finishes of the stores that have ended.
    void finish_ready() {
        for (auto it = running_.begin(); it != running_.end();)
            it = it->ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? end(it) : std::next(it);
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
};

}  // namespace qv::collector
