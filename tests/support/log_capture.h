#pragma once
// Captures the records of the process-wide log for the lifetime of the object, so tests can check
// log lines. Attached beside any other outputs; detached on destruction.
//
//   qv::test::LogCapture logs;
//   ... code under test ...
//   EXPECT_TRUE(logs.contains("TG", qv::log::INFO, "Telegram alert sent successfully"));

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelmar/logging.h"

namespace qv::test {

class LogCapture {
public:
    // Records at or above `least_level` (every logger, unless it has a level of its own above it).
    explicit LogCapture(int least_level = log::DEBUG);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const;
    // Records of one logger ("" for all).
    std::vector<log::Record> records_of(std::string_view logger) const;
    // Messages of one logger ("" for all), oldest first.
    std::vector<std::string> messages(std::string_view logger = "") const;
    // Each record as "NAME - LEVEL - message", handy for whole-sequence comparisons.
    std::vector<std::string> lines(std::string_view logger = "") const;
    // A record of that logger and level whose message is exactly `message`.
    bool contains(std::string_view logger, int level, std::string_view message) const;
    // A record (any logger) whose message or details contain `fragment` anywhere.
    bool any_contains(std::string_view fragment) const;
    std::size_t size() const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace qv::test
