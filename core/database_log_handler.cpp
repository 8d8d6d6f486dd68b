#include "database_log_handler.h"

namespace qv {

DatabaseLogHandler::DatabaseLogHandler(QuorVelmarDB& db) : log::Output(log::WARNING), db_(db) {}

void DatabaseLogHandler::emit(const log::Record& record) noexcept {
    try {
        if (record.logger == "DB") return;
        db_.insert_system_log(log::level_name(record.level), record.logger, record.message, record.details);
    } catch (...) {
        // The table loses this record; the caller and the other outputs are unaffected.
    }
}

}  // namespace qv
