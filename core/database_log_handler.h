#pragma once
// The core's third log output: every warning and error of every logger except "DB" becomes a row
// of velmar_system_logs, written synchronously on the thread that logged it.

#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"

namespace qv {

class DatabaseLogHandler : public log::Output {
public:
    // `db` is not owned and must outlive the handler while it is attached.
    explicit DatabaseLogHandler(QuorVelmarDB& db);

    // One row (level name, logger name, message, details) per record; records of "DB" are
    // skipped, so a failing insert, which the manager reports under "DB", cannot feed itself.
    // Never throws: a record whose row cannot be written is lost for the table only.
    void emit(const log::Record& record) noexcept;

protected:
    bool accepts(const log::Record& record) const override { return record.logger != "DB"; }
    void write(const log::Record& record) override { emit(record); }

private:
    QuorVelmarDB& db_;
};

}  // namespace qv
