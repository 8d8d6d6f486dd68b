// The collector's side of the file registry (velmar_source_files) beyond the rows of its reads:
// failed reads and files gone for good.

#include <memory>

#include "cycle_plan.h"
#include "monitor.h"
#include "store_lanes.h"

namespace qv::collector {

void QuorVelmarMonitor::_store_progress(const std::string& source, std::vector<SourceFileProgress> rows,
                                        std::function<void(bool)> then) {
    auto batch = std::make_shared<std::vector<SourceFileProgress>>(std::move(rows));
    auto store = [this, batch] { db_->store_batch({}, {}, *batch); };
    // No events ride on it: a failure is a WARNING, not a source's error and alert (the next
    // cycle tries again, and the batches of the source say what is wrong with the database).
    auto finish = [this, source, then = std::move(then)](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                logger_.warning("⚠️ {}: progress not stored: {}", source, e.what());
            } catch (...) {
            }
        }
        then(!error);
    };
    if (store_lanes_) return store_lanes_->submit(source, std::move(store), std::move(finish));
    std::exception_ptr error;
    try {
        store();
    } catch (...) {
        error = std::current_exception();
    }
    finish(error);
}

void QuorVelmarMonitor::_store_failed_read(const std::string& source, const std::string& path,
                                           const audit::ReadMemory::Entry& entry) {
    // Stored now, on this thread: no batch of the source is in flight (its lane was waited for
    // before the read was handled, or this is the finish of its failed store), so it commits
    // before any later batch of the source moves its watermark past the file. Not through the
    // lanes: a finish must not submit. Should it fail, the memory still reads the file at its
    // watermark, and the next failure stores it again.
    if (!file_registry_ || !db_) return;
    try {
        db_->store_batch({}, {}, {progress_of(source, path, entry)});
    } catch (const std::exception& e) {
        logger_.warning("⚠️ {}: progress not stored: {}", source, e.what());
    }
}

void QuorVelmarMonitor::_prune_gone_files(const SourcePlan& plan) {
    if (plan.gone.empty()) return;
    auto let_go = [this, name = plan.name, gone = plan.gone](bool committed) {
        if (!committed) return;  // still missing next cycle: tried again
        for (const audit::FileIdentity& identity : gone) {
            read_memory_.forget(name, identity);
            gone_files_.forget(name, identity);
        }
        logger_.info("🧹 {}: progress of {} {} let go (gone for good)", name, gone.size(), gone.size() == 1 ? "file" : "files");
    };
    if (!file_registry_ || !db_) return let_go(true);
    std::vector<SourceFileProgress> rows;
    for (const audit::FileIdentity& identity : plan.gone) {
        SourceFileProgress& row = rows.emplace_back();
        row.source = plan.name;
        row.device = static_cast<std::uint64_t>(identity.device);
        row.inode = static_cast<std::uint64_t>(identity.inode);
        row.gone = true;
    }
    _store_progress(plan.name, std::move(rows), std::move(let_go));
}

}  // namespace qv::collector
