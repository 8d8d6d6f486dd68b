#include "database_log_handler.h"

#include <climits>

namespace qv {

namespace {

// The log calls write() under this output's own (non-recursive) lock. The insert may log under
// "DB" on the same thread, which would come back into this output and wait on that lock forever;
// while the insert runs the output therefore admits no record at all. A record that another thread
// logs in that moment is lost for the table (it still reaches the console and the file).
class AdmitNothing {
public:
    explicit AdmitNothing(log::Output& out) : out_(out), saved_(out.least_level()) { out_.set_least_level(INT_MAX); }
    ~AdmitNothing() { out_.set_least_level(saved_); }
    AdmitNothing(const AdmitNothing&) = delete;
    AdmitNothing& operator=(const AdmitNothing&) = delete;

private:
    log::Output& out_;
    int saved_;
};

}  // namespace

DatabaseLogHandler::DatabaseLogHandler(QuorVelmarDB& db) : log::Output(log::WARNING), db_(db) {}

void DatabaseLogHandler::emit(const log::Record& record) noexcept {
    try {
        if (record.logger == "DB") return;
        AdmitNothing guard(*this);
        db_.insert_system_log(log::level_name(record.level), record.logger, record.message, record.details);
    } catch (...) {
        // The table loses this record; the caller and the other outputs are unaffected.
    }
}

}  // namespace qv
