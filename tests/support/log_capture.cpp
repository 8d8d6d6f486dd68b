/*
 * Collects log records in memory and answers queries about them. The constructor registers a Sink
 * with the log, whose write() appends each record, and the destructor removes it. Every query
 * starts from snapshot(), a copy made under the Sink's mutex, so filtering and searching run
 * without the lock. Two successive queries can therefore see different records if something logs
 * in between.
 */
#include "support/log_capture.h"

#include <mutex>

namespace qv::test {

class LogCapture::Sink : public log::Output {
public:
    using log::Output::Output;

    std::vector<log::Record> snapshot() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    // Takes the same mutex as snapshot() and clear(), so threads may log while a test reads.
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
    }

private:
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
};

LogCapture::LogCapture(int least_level) : sink_(std::make_shared<Sink>(least_level)) { log::add_output(sink_); }

LogCapture::~LogCapture() { log::remove_output(sink_); }

std::vector<log::Record> LogCapture::records() const { return sink_->snapshot(); }

std::vector<log::Record> LogCapture::records_of(std::string_view logger) const {
    std::vector<log::Record> out;
    // The loop owns this copy, so moving records out of it leaves those in the sink untouched.
    for (auto& r : sink_->snapshot())
        if (logger.empty() || r.logger == logger) out.push_back(std::move(r));
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
    std::vector<std::string> out;
    for (auto& r : records_of(logger)) out.push_back(std::move(r.message));
    return out;
}

std::vector<std::string> LogCapture::lines(std::string_view logger) const {
    std::vector<std::string> out;
    for (const auto& r : records_of(logger)) out.push_back(r.logger + " - " + log::level_name(r.level) + " - " + r.message);
    return out;
}

bool LogCapture::contains(std::string_view logger, int level, std::string_view message) const {
    for (const auto& r : sink_->snapshot())
        if (r.logger == logger && r.level == level && r.message == message) return true;
    return false;
}

// Logger names are searched too, so a fragment that occurs only in a name also counts as found.
bool LogCapture::any_contains(std::string_view fragment) const {
    for (const auto& r : sink_->snapshot()) {
        if (r.message.find(fragment) != std::string::npos) return true;
        if (r.details && r.details->find(fragment) != std::string::npos) return true;
        if (r.logger.find(fragment) != std::string::npos) return true;
    }
    return false;
}

std::size_t LogCapture::size() const { return sink_->snapshot().size(); }

void LogCapture::clear() { sink_->clear(); }

}  // namespace qv::test
