#include "quorvelmar/audit/evtx_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Debian's libevtx.h includes libbfio.h, which is not installed with it; nothing here uses it.
#include <libevtx/features.h>
#undef LIBEVTX_HAVE_BFIO
#include <libevtx.h>

namespace qv::audit {

namespace {

// libevtx's error text on one line, the error freed.
std::string take_error(libevtx_error_t*& error, std::string_view fallback) {
    if (error == nullptr) return std::string(fallback);
    char buf[1024] = {};
    libevtx_error_sprint(error, buf, sizeof buf);
    libevtx_error_free(&error);
    std::string text = buf;
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? std::string(fallback) : text;
}

void drop_error(libevtx_error_t*& error) {
    if (error != nullptr) libevtx_error_free(&error);
}

class EvtxFile {
public:
    // Throws std::runtime_error with libevtx's reason when the file cannot be opened.
    explicit EvtxFile(const std::string& path) {
        libevtx_error_t* error = nullptr;
        if (libevtx_file_initialize(&file_, &error) != 1) throw std::runtime_error(take_error(error, "out of memory"));
        if (libevtx_file_open(file_, path.c_str(), LIBEVTX_OPEN_READ, &error) != 1) {
            std::string reason = take_error(error, "cannot open file");
            libevtx_file_free(&file_, nullptr);
            throw std::runtime_error(reason);
        }
    }
    ~EvtxFile() {
        libevtx_file_close(file_, nullptr);
        libevtx_file_free(&file_, nullptr);
    }
    EvtxFile(const EvtxFile&) = delete;
    EvtxFile& operator=(const EvtxFile&) = delete;

    libevtx_file_t* get() const { return file_; }

private:
    libevtx_file_t* file_ = nullptr;
};

struct RecordFree {
    void operator()(libevtx_record_t* r) const { libevtx_record_free(&r, nullptr); }
};

enum class Rendering : std::uint8_t { xml, old, corrupt };

// One record as libevtx gives it: its identifier and XML text, or why there is none.
struct RenderedRecord {
    Rendering state = Rendering::corrupt;
    std::uint64_t id = 0;
    std::string xml;
};

void render_record(libevtx_file_t* file, int index, std::optional<std::uint64_t> after, RenderedRecord& out) {
    out.state = Rendering::corrupt;
    out.xml.clear();
    libevtx_error_t* error = nullptr;
    libevtx_record_t* raw = nullptr;
    if (libevtx_file_get_record_by_index(file, index, &raw, &error) != 1 || raw == nullptr) {
        drop_error(error);
        return;
    }
    std::unique_ptr<libevtx_record_t, RecordFree> record(raw);
    if (libevtx_record_get_identifier(record.get(), &out.id, &error) != 1) {
        drop_error(error);
        return;
    }
    if (after && out.id <= *after) {
        out.state = Rendering::old;
        return;
    }
    std::size_t size = 0;
    if (libevtx_record_get_utf8_xml_string_size(record.get(), &size, &error) != 1 || size == 0) {
        drop_error(error);
        return;
    }
    out.xml.resize(size);
    if (libevtx_record_get_utf8_xml_string(record.get(), reinterpret_cast<std::uint8_t*>(out.xml.data()), size,
                                           &error) != 1) {
        drop_error(error);
        out.xml.clear();
        return;
    }
    out.xml.resize(std::strlen(out.xml.c_str()));  // without the terminating NUL
    out.state = Rendering::xml;
}

// Records are rendered by worker threads in blocks and consumed in order by the calling thread,
// which alone parses them and runs the callback. At most kWindowPerWorker blocks per worker wait.
constexpr int kBlockRecords = 128;
constexpr int kWindowPerWorker = 4;

class ParallelRenderer {
public:
    // Renders the records of index `first` to `records` - 1; block 0 starts at `first`.
    ParallelRenderer(const std::string& path, int first, int records, int workers, std::optional<std::uint64_t> after)
        : first_(first),
          records_(records),
          blocks_((records - first + kBlockRecords - 1) / kBlockRecords),
          window_(workers * kWindowPerWorker) {
        try {
            for (int i = 0; i < workers; ++i) threads_.emplace_back([this, path, after] { work(path, after); });
        } catch (...) {
            stop();  // no thread to be had: those started end, and the error goes up
            throw;
        }
    }
    ~ParallelRenderer() { stop(); }
    ParallelRenderer(const ParallelRenderer&) = delete;
    ParallelRenderer& operator=(const ParallelRenderer&) = delete;

    // The records of block `block` (taken in order 0, 1, ...); the previous block is released.
    std::vector<RenderedRecord>& take(int block) {
        std::unique_lock lock(mutex_);
        if (block > 0) {
            done_.erase(block - 1);
            consumed_ = block;
            cv_.notify_all();
        }
        cv_.wait(lock, [&] { return done_.count(block) != 0; });
        return done_[block];
    }

private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    void work(const std::string& path, std::optional<std::uint64_t> after) {
        std::unique_ptr<EvtxFile> file;
        try {
            file = std::make_unique<EvtxFile>(path);
        } catch (const std::exception&) {
            // Opened once already; its blocks are then reported as unreadable records.
        }
        for (;;) {
            int block;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || next_ >= blocks_ || next_ < consumed_ + window_; });
                if (stop_ || next_ >= blocks_) return;
                block = next_++;
            }
            const int begin = first_ + block * kBlockRecords;
            const int end = std::min(records_, begin + kBlockRecords);
            std::vector<RenderedRecord> out(static_cast<std::size_t>(end - begin));
            for (int i = begin; file && i < end; ++i) {
                try {
                    render_record(file->get(), i, after, out[static_cast<std::size_t>(i - begin)]);
                } catch (const std::exception&) {
                    out[static_cast<std::size_t>(i - begin)] = RenderedRecord{};  // e.g. out of memory: unreadable
                }
            }
            {
                std::lock_guard lock(mutex_);
                done_.emplace(block, std::move(out));
            }
            cv_.notify_all();
        }
    }

    const int first_;
    const int records_;
    const int blocks_;
    const int window_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int next_ = 0;
    int consumed_ = 0;
    bool stop_ = false;
    std::map<int, std::vector<RenderedRecord>> done_;
    std::vector<std::thread> threads_;
};

// The identifier of the record at `index`; nullopt when it cannot be read.
std::optional<std::uint64_t> identifier_at(libevtx_file_t* file, int index) {
    libevtx_error_t* error = nullptr;
    libevtx_record_t* raw = nullptr;
    if (libevtx_file_get_record_by_index(file, index, &raw, &error) != 1 || raw == nullptr) {
        drop_error(error);
        return std::nullopt;
    }
    std::unique_ptr<libevtx_record_t, RecordFree> record(raw);
    std::uint64_t id = 0;
    if (libevtx_record_get_identifier(record.get(), &id, &error) != 1) {
        drop_error(error);
        return std::nullopt;
    }
    return id;
}

// The index of the first record whose identifier is above `after`, found by bisection (record
// identifiers increase through a file), so a grown file costs its new records, not all of them.
// 0 when a record on the way cannot be read: every record is then looked at.
int first_after(libevtx_file_t* file, int records, std::uint64_t after) {
    int lo = 0, hi = records;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        const std::optional<std::uint64_t> id = identifier_at(file, mid);
        if (!id) return 0;
        if (*id <= after) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// libevtx (20181227) sizes its arrays by the number of values a template instance declares and
// fills them before it finds that the record cannot hold them: one damaged count costs gigabytes
// of memory. The counts are checked here first, at every depth of nested binary XML, and a
// record that declares more than its bytes can hold is kept from libevtx.
constexpr std::size_t kFileHeaderSize = 4096;
constexpr std::size_t kChunkSize = 65536;
constexpr int kMaxNesting = 8;

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The binary XML at chunk[pos, end): false when a template instance in it declares more values,
// or larger ones, than the bytes hold. Positions are offsets in the chunk, as in the format.
bool plausible_binxml(const unsigned char* chunk, std::size_t pos, std::size_t end, int depth) {
    if (depth > kMaxNesting) return false;
    if (pos < end && chunk[pos] == 0x0f) pos += 4;              // fragment header
    if (pos >= end || chunk[pos] != 0x0c) return true;          // no template instance: nothing sized
    pos += 6;                                                   // token, version, template identifier
    if (pos + 4 > end) return true;                             // too short: libevtx refuses it itself
    const std::uint32_t definition = le32(chunk + pos);
    pos += 4;
    if (definition == pos) {                                    // the definition follows inline
        if (pos + 24 > end) return true;
        const std::uint32_t size = le32(chunk + pos + 20);
        if (size > end - pos - 24) return false;
        pos += 24 + size;
    }
    if (pos + 4 > end) return true;
    const std::uint64_t count = le32(chunk + pos);
    pos += 4;
    if (count * 4 > end - pos) return false;
    std::size_t data = pos + count * 4;
    for (std::uint64_t i = 0; i < count; ++i, pos += 4) {
        const std::size_t size = std::size_t{chunk[pos]} | std::size_t{chunk[pos + 1]} << 8;
        if (size > end - data) return false;
        if (chunk[pos + 2] == 0x21 && !plausible_binxml(chunk, data, data + size, depth + 1)) return false;
        data += size;
    }
    return true;
}

// File offsets of the records of `fd` that libevtx must not read. Chunks are walked record by
// record as far as the record signatures go.
std::vector<std::size_t> implausible_records(int fd) {
    std::vector<std::size_t> bad;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return bad;
    const auto file_size = static_cast<std::size_t>(st.st_size);
    std::vector<unsigned char> chunk(kChunkSize);
    for (std::size_t base = kFileHeaderSize; base + 512 <= file_size; base += kChunkSize) {
        const ssize_t got = ::pread(fd, chunk.data(), kChunkSize, static_cast<off_t>(base));
        if (got < 512) break;
        const auto have = static_cast<std::size_t>(got);
        if (std::memcmp(chunk.data(), "ElfChnk", 8) != 0) continue;
        for (std::size_t p = 512; p + 28 <= have;) {
            if (le32(chunk.data() + p) != 0x00002a2a) break;
            const std::uint32_t size = le32(chunk.data() + p + 4);
            if (size < 28 || size > have - p) break;
            if (!plausible_binxml(chunk.data(), p + 24, p + size - 4, 0)) bad.push_back(base + p);
            p += size;
        }
    }
    return bad;
}

// A copy of the file in memory with the signatures of the records at `bad` cleared, so libevtx
// passes them by; its path stays valid while the object lives.
class ScreenedCopy {
public:
    ScreenedCopy(int source, const std::vector<std::size_t>& bad) {
        fd_ = ::memfd_create("evtx", MFD_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
        std::vector<char> buf(1 << 20);
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(source, buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
            if (n == 0) break;
            if (::pwrite(fd_, buf.data(), static_cast<std::size_t>(n), at) != n)
                throw std::system_error(errno, std::generic_category(), "write");
            at += n;
        }
        const char zeros[4] = {};
        for (std::size_t offset : bad)
            if (::pwrite(fd_, zeros, sizeof zeros, static_cast<off_t>(offset)) != 4)
                throw std::system_error(errno, std::generic_category(), "write");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~ScreenedCopy() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScreenedCopy(const ScreenedCopy&) = delete;
    ScreenedCopy& operator=(const ScreenedCopy&) = delete;

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

bool has_evtx_signature(std::string_view head) {
    return head.size() >= kEvtxSignature.size() && head.substr(0, kEvtxSignature.size()) == kEvtxSignature;
}

bool is_evtx_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char head[8];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return has_evtx_signature(std::string_view(head, got));
}

EvtxReadSummary read_evtx_events(const std::string& path, std::optional<std::uint64_t> after_record_id,
                                 const EvtxEventCallback& on_event, const EvtxReadOptions& options) {
    EvtxReadSummary summary;
    summary.last_record_id = after_record_id;
    std::unique_ptr<ScreenedCopy> screened;
    std::string read_path = path;
    try {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        const std::vector<std::size_t> bad = implausible_records(fd);
        if (!bad.empty()) {
            summary.corrupt += bad.size();
            summary.error = fmt::format("{} records declare more template values than they hold", bad.size());
            try {
                screened = std::make_unique<ScreenedCopy>(fd, bad);
            } catch (...) {
                ::close(fd);
                throw;
            }
            read_path = screened->path();
        }
        ::close(fd);
    } catch (const std::exception& e) {
        summary.error = fmt::format("cannot read EVTX file: {}", e.what());
        return summary;
    }
    std::unique_ptr<EvtxFile> file;
    try {
        file = std::make_unique<EvtxFile>(read_path);
    } catch (const std::exception& e) {
        summary.error = fmt::format("cannot open EVTX file: {}", e.what());
        return summary;
    }
    summary.opened = true;
    libevtx_error_t* error = nullptr;
    std::uint32_t flags = 0;
    if (libevtx_file_get_flags(file->get(), &flags, &error) == 1) summary.dirty = (flags & LIBEVTX_FILE_FLAG_IS_DIRTY) != 0;
    drop_error(error);
    int records = 0;
    if (libevtx_file_get_number_of_records(file->get(), &records, &error) != 1) {
        summary.error = fmt::format("cannot count the EVTX records: {}", take_error(error, "unknown error"));
        records = 0;
    }
    int recovered = 0;
    if (libevtx_file_get_number_of_recovered_records(file->get(), &recovered, &error) == 1 && recovered > 0)
        summary.recovered = static_cast<std::size_t>(recovered);
    drop_error(error);
    const int corrupted = libevtx_file_is_corrupted(file->get(), &error);
    drop_error(error);
    if (corrupted == 1 && summary.error.empty()) summary.error = "the file header or chunks are damaged";

    auto consume = [&](const RenderedRecord& r) {
        if (r.state == Rendering::corrupt) {
            ++summary.corrupt;
            return;
        }
        if (!summary.last_record_id || r.id > *summary.last_record_id) summary.last_record_id = r.id;
        if (r.state == Rendering::old) return;
        bool in_callback = false;
        try {
            const bool delivered = read_event_document(r.xml, [&](const XmlElement& event) {
                in_callback = true;
                on_event(event, r.id);
                in_callback = false;
            });
            if (delivered) ++summary.records;
            else ++summary.corrupt;
        } catch (...) {
            if (in_callback) throw;
            ++summary.corrupt;
        }
    };

    // Even one worker renders on a thread of its own: libevtx's many small allocations then stay
    // apart from the caller's records (in another malloc arena), which costs far less than
    // mixing them, and rendering overlaps the caller's work.
    const int workers = std::max(1, options.threads);
    const int first = after_record_id ? first_after(file->get(), records, *after_record_id) : 0;
    std::unique_ptr<ParallelRenderer> renderer;
    if (records - first > kBlockRecords) {
        file.reset();  // the workers open their own: libevtx's caches are per handle
        try {
            renderer = std::make_unique<ParallelRenderer>(read_path, first, records, workers, after_record_id);
        } catch (const std::system_error&) {
            // No thread to be had: rendered here instead.
        }
        if (!renderer) {
            try {
                file = std::make_unique<EvtxFile>(read_path);
            } catch (const std::exception& e) {
                summary.error = fmt::format("cannot open EVTX file: {}", e.what());
                return summary;
            }
        }
    }
    if (renderer) {
        const int blocks = (records - first + kBlockRecords - 1) / kBlockRecords;
        for (int b = 0; b < blocks; ++b)
            for (const RenderedRecord& r : renderer->take(b)) consume(r);
    } else {
        RenderedRecord r;
        for (int i = first; i < records; ++i) {
            try {
                render_record(file->get(), i, after_record_id, r);
            } catch (const std::exception&) {
                r = RenderedRecord{};  // e.g. out of memory: unreadable
            }
            consume(r);
        }
    }
    return summary;
}

}  // namespace qv::audit
