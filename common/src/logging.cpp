/*
 * Turns log calls into lines on a shared set of outputs. A logger checks the record's level
 * against its own level or the global threshold, then against the lowest level any output takes,
 * and hands the cleaned record to each output, which filters again and writes under its own mutex.
 * The set of outputs is an immutable snapshot behind an atomic pointer: logging reads it without
 * the registry mutex, while changes build a new snapshot under that mutex and swap it in. The same
 * mutex guards the table of named loggers.
 */
#include "quorvelmar/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <exception>
#include <map>
#include <system_error>

#include "quorvelmar/clock.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv::log {

namespace {

struct Snapshot {
    OutputList outputs;
    // Starts above CRITICAL, so with no outputs even a CRITICAL record is turned away before it is
    // built.
    int least = CRITICAL + 1;  // lowest least level among the outputs
};

// A static inside a function is built on first use, so code that logs during static initialization
// finds it ready. The pointed-to snapshot is const: change the outputs by storing a new one, not
// by editing it.
std::atomic<std::shared_ptr<const Snapshot>>& snapshot() {
    static std::atomic<std::shared_ptr<const Snapshot>> s{std::make_shared<const Snapshot>()};
    return s;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::atomic<int>& threshold() {
    static std::atomic<int> t{DEBUG};
    return t;
}

std::shared_ptr<const Snapshot> make_snapshot(OutputList outputs) {
    auto s = std::make_shared<Snapshot>();
    // A null entry is passed over here but stays in the list, which is why the loops over outputs
    // test for null again.
    for (const auto& o : outputs)
        if (o && o->least_level() < s->least) s->least = o->least_level();
    s->outputs = std::move(outputs);
    return s;
}

// write may take only part of the line, so the loop goes on from where it stopped: if 60 of 100
// bytes are taken, the next call offers the other 40. An interrupted call is repeated, and another
// error gives up on the remainder without telling the caller.
void write_all(int fd, const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EPIPE and friends: the line is dropped
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Case does not matter, and an unknown name gives INFO rather than an error, so a mistyped setting
// passes unnoticed.
int level_from_name(std::string_view name) {
    std::string up = to_upper_ascii(name);
    if (up == "NOTSET") return NOTSET;
    if (up == "DEBUG") return DEBUG;
    if (up == "INFO") return INFO;
    if (up == "WARNING" || up == "WARN") return WARNING;
    if (up == "ERROR") return ERROR;
    if (up == "CRITICAL" || up == "FATAL") return CRITICAL;
    return INFO;
}

std::string level_name(int level) {
    switch (level) {
        case NOTSET: return "NOTSET";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return "Level " + std::to_string(level);
    }
}

std::string format_line(const Record& r) {
    std::string line = format_local_millis(to_local(r.time));
    line += " - ";
    line += r.logger;
    line += " - ";
    line += level_name(r.level);
    line += " - ";
    line += r.message;
    return line;
}

void Output::handle(const Record& r) {
    // Level and filter are tested before the mutex is taken, so refused records do not wait for a
    // slow write, and accepts may run on several threads at once.
    if (r.level < least_level() || !accepts(r)) return;
    std::lock_guard lock(write_mutex_);
    write(r);
}

void Output::reopen_file() {
    // The mutex that handle holds while writing keeps the descriptor from being swapped or closed
    // in the middle of a line.
    std::lock_guard lock(write_mutex_);
    reopen();
}

void StreamOutput::write(const Record& r) { write_all(fd_, format_line(r) + "\n"); }

FileOutput::FileOutput(const std::string& path, int least_level) : Output(least_level), path_(path) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
}

void FileOutput::reopen() {
    // The new file is opened before the old one is closed, so a failed reopen throws with the old
    // descriptor still in use. After a log file is renamed, this is what makes a new one under the
    // configured path.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot reopen log file " + path_);
    ::close(fd_);
    fd_ = fd;
}

FileOutput::~FileOutput() {
    if (fd_ >= 0) ::close(fd_);
}

void FileOutput::write(const Record& r) { write_all(fd_, format_line(r) + "\n"); }

bool Logger::enabled(int level) const {
    int own = level_.load(std::memory_order_relaxed);
    // NOTSET means the logger has no level of its own and follows the global threshold; a level
    // set on the logger replaces the threshold, even when it is lower.
    int effective = own == NOTSET ? threshold().load(std::memory_order_relaxed) : own;
    if (level < effective) return false;
    return level >= snapshot().load()->least;
}

// Repeats the tests of enabled, so a caller need not ask first; both must stay in step. They come
// before the cleaning and the clock, which a refused record therefore does not pay for.
void Logger::log(int level, std::string message, std::optional<std::string> details) const {
    int own = level_.load(std::memory_order_relaxed);
    int effective = own == NOTSET ? threshold().load(std::memory_order_relaxed) : own;
    if (level < effective) return;
    // Holding the snapshot keeps every output in it alive until this record is written.
    std::shared_ptr<const Snapshot> s = snapshot().load();
    if (level < s->least) return;
    // Messages carry outside text (names, paths, answers): no record may forge or flood a line.
    if (!is_log_safe(message)) message = log_safe_text(message);
    if (details && !is_log_safe(*details)) details = log_safe_text(*details);
    Record r{name_, level, std::move(message), std::move(details), now_utc()};
    for (const auto& o : s->outputs) {
        if (!o) continue;
        try {
            o->handle(r);
        } catch (...) {
            // An output that fails loses this record; the caller and the other outputs go on.
        }
    }
}

Logger& get_logger(std::string_view name) {
    // Entries are never removed and each logger sits in its own allocation, so a returned
    // reference stays good as the map grows. std::less<> lets find take the string_view without
    // building a string.
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::lock_guard lock(registry_mutex());
    auto it = loggers.find(name);
    if (it == loggers.end()) it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

void set_threshold(int level) { threshold().store(level); }

void set_outputs(OutputList outs) {
    std::lock_guard lock(registry_mutex());
    snapshot().store(make_snapshot(std::move(outs)));
}

void add_output(std::shared_ptr<Output> output) {
    // Held from load to store: two calls that copied the same list at once would otherwise each
    // store their own version and one output would be lost.
    std::lock_guard lock(registry_mutex());
    OutputList outs = snapshot().load()->outputs;
    outs.push_back(std::move(output));
    snapshot().store(make_snapshot(std::move(outs)));
}

void remove_output(const std::shared_ptr<Output>& output) {
    std::lock_guard lock(registry_mutex());
    OutputList outs;
    // The loop walks the current snapshot's own list, which stays in place because each store into
    // snapshot() is made under this mutex.
    for (const auto& o : snapshot().load()->outputs)
        if (o != output) outs.push_back(o);
    snapshot().store(make_snapshot(std::move(outs)));
}

OutputList outputs() { return snapshot().load()->outputs; }

void reopen_files() {
    std::exception_ptr first;
    // outputs() returns a copy, so outputs may be added or removed while files are reopened. One
    // failure does not keep the others from reopening; the first is rethrown at the end.
    for (const auto& o : outputs()) {
        if (!o) continue;
        try {
            o->reopen_file();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Returns the problem as text, or nullopt if none was found. It only looks and creates nothing.
std::optional<std::string> log_directory_problem(const std::string& dir) {
    namespace fs = std::filesystem;
    const fs::path path(dir);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) return "Log directory is not a directory: " + path.string();
        if (::access(path.c_str(), W_OK | X_OK) != 0) return "Log directory is not writable: " + path.string();
        const fs::path file = path / "quorvelmar.log";
        // A writable directory is not enough once the file exists: appending needs write
        // permission on the file itself.
        if (fs::exists(file, ec) && ::access(file.c_str(), W_OK) != 0) return "Log file is not writable: " + file.string();
        return std::nullopt;
    }
    if (::access(path.parent_path().c_str(), W_OK | X_OK) != 0) return "Log directory cannot be made: " + path.string();
    return std::nullopt;
}

}  // namespace qv::log
