#pragma once
// The process-wide log: named loggers with their own levels feeding one set of outputs, each
// output with its own least level. Outputs can be replaced while other threads log: a record goes
// to the old outputs, to the new ones or to none, never to a released one.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quorvelmar/value.h"

namespace qv::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Upper-cased lookup of NOTSET, DEBUG, INFO, WARNING/WARN, ERROR, CRITICAL/FATAL; else INFO.
int level_from_name(std::string_view name);
// "DEBUG", "INFO", ...; other numbers as "Level N".
std::string level_name(int level);

struct Record {
    std::string logger;
    int level = INFO;
    std::string message;
    std::optional<std::string> details;
    Instant time;
};

// "YYYY-MM-DD HH:MM:SS,mmm - NAME - LEVEL - message" in local time.
std::string format_line(const Record& r);

// One destination of records. write() is called only for records at or above least_level() that
// accepts() lets through, one record at a time per output. accepts() runs before the output's lock,
// so a write() that logs again on the same thread (a database sink whose insert fails) can refuse
// that record instead of waiting for itself.
class Output {
public:
    explicit Output(int least_level) : least_level_(least_level) {}
    virtual ~Output() = default;
    int least_level() const { return least_level_.load(std::memory_order_relaxed); }
    void set_least_level(int level) { least_level_.store(level, std::memory_order_relaxed); }
    void handle(const Record& r);
    // Reopens the output's file, between two records; outputs without a file do nothing.
    void reopen_file();

protected:
    virtual bool accepts(const Record&) const { return true; }
    virtual void write(const Record& r) = 0;
    // Called under the output's lock by reopen_file(); throws when the new file cannot be opened.
    virtual void reopen() {}

private:
    std::atomic<int> least_level_;
    std::mutex write_mutex_;
};

// Lines to a file descriptor (standard output or error). A closed pipe drops lines silently.
class StreamOutput : public Output {
public:
    StreamOutput(int fd, int least_level) : Output(least_level), fd_(fd) {}

protected:
    void write(const Record& r) override;

private:
    int fd_;
};

// Lines appended to a file; the directory is created with its parents. Throws std::system_error
// when the directory or the file cannot be made. reopen_file() opens the path anew (after a log
// rotation renamed the file); when that fails the old file stays in use.
class FileOutput : public Output {
public:
    FileOutput(const std::string& path, int least_level);
    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

protected:
    void write(const Record& r) override;
    void reopen() override;

private:
    std::string path_;
    int fd_ = -1;
};

// Why a program could not keep its log file quorvelmar.log in `dir` (not a directory, not
// writable, the file not writable, or the directory cannot be made); nullopt when it can. Makes
// nothing: the collector's and the core's --check use it.
std::optional<std::string> log_directory_problem(const std::string& dir);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // NOTSET means the process-wide threshold applies.
    void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    // True when a record of `level` would reach at least one output.
    bool enabled(int level) const;

    // The message and the details reach the outputs as log_safe_text makes them: control
    // characters escaped, at most kMaxLogTextBytes each.
    void log(int level, std::string message, std::optional<std::string> details = std::nullopt) const;

    template <typename... A>
    void debug(fmt::format_string<A...> f, A&&... a) const { logf(DEBUG, f, std::forward<A>(a)...); }
    template <typename... A>
    void info(fmt::format_string<A...> f, A&&... a) const { logf(INFO, f, std::forward<A>(a)...); }
    template <typename... A>
    void warning(fmt::format_string<A...> f, A&&... a) const { logf(WARNING, f, std::forward<A>(a)...); }
    template <typename... A>
    void error(fmt::format_string<A...> f, A&&... a) const { logf(ERROR, f, std::forward<A>(a)...); }
    template <typename... A>
    void critical(fmt::format_string<A...> f, A&&... a) const { logf(CRITICAL, f, std::forward<A>(a)...); }

private:
    template <typename... A>
    void logf(int level, fmt::format_string<A...> f, A&&... a) const {
        if (enabled(level)) log(level, fmt::format(f, std::forward<A>(a)...));
    }

    std::string name_;
    std::atomic<int> level_{NOTSET};
};

// The logger of that name, created on first use; the same object for the life of the process.
Logger& get_logger(std::string_view name);

// Threshold of the process-wide log for loggers whose level is NOTSET. Default DEBUG.
void set_threshold(int level);

using OutputList = std::vector<std::shared_ptr<Output>>;
// Replaces every attached output at once.
void set_outputs(OutputList outputs);
void add_output(std::shared_ptr<Output> output);
void remove_output(const std::shared_ptr<Output>& output);
OutputList outputs();
// reopen_file() on every attached output (SIGHUP after a log rotation). Every output is tried;
// then the first failure is thrown.
void reopen_files();

}  // namespace qv::log
