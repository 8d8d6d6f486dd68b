#include "quorvelmar/audit/read/evtx_reader.h"

#include "evtx_binary_xml.h"
#include "little_endian.h"
#include "read_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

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

// CRC-32 (RFC 1952), as EVTX checksums use, of one or two byte ranges.
std::uint32_t crc32_of(const char* a, std::size_t na, const char* b = nullptr, std::size_t nb = 0) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(a), static_cast<uInt>(na));
    if (b != nullptr) crc = ::crc32(crc, reinterpret_cast<const Bytef*>(b), static_cast<uInt>(nb));
    return static_cast<std::uint32_t>(crc);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr std::string_view kLibevtxDamage = "the file header or chunks are damaged";

// libevtx's view of the file: whether it opens, its recovered records, damage.
void check_with_libevtx(const std::string& path, EvtxReadSummary& summary) {
    std::unique_ptr<EvtxFile> file;
    try {
        file = std::make_unique<EvtxFile>(path);
    } catch (const std::exception& e) {
        summary.error = fmt::format("cannot open EVTX file: {}", e.what());
        return;
    }
    summary.opened = true;
    libevtx_error_t* error = nullptr;
    int recovered = 0;
    if (libevtx_file_get_number_of_recovered_records(file->get(), &recovered, &error) == 1 && recovered > 0)
        summary.recovered = static_cast<std::size_t>(recovered);
    drop_error(error);
    const int corrupted = libevtx_file_is_corrupted(file->get(), &error);
    drop_error(error);
    if (corrupted == 1) summary.error = std::string(kLibevtxDamage);
}

}  // namespace

bool has_evtx_signature(std::string_view head) {
    return head.size() >= kEvtxSignature.size() && head.substr(0, kEvtxSignature.size()) == kEvtxSignature;
}

bool has_evtx_signature(int fd) {
    char head[kEvtxSignature.size()];
    ssize_t got;
    do {
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && has_evtx_signature(std::string_view(head, static_cast<std::size_t>(got)));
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
    // libevtx's check reads the whole file: it is made on full reads, beside the walk when there
    // are threads to spare. A resumed read follows a clean full read (the caller's rule), and the
    // chunks it reads are checked here against their checksums.
    const bool full = !after_record_id.has_value();
    EvtxReadSummary verdict;
    verdict.opened = !full;
    std::thread checker;
    if (full && options.threads > 1) {
        try {
            checker = std::thread([&] { check_with_libevtx(path, verdict); });
        } catch (const std::system_error&) {
            // No thread to be had: checked below instead.
        }
    }
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } joiner{checker};
    if (full && !checker.joinable()) check_with_libevtx(path, verdict);

    bool in_callback = false;
    std::size_t records_after_header = 0;  // delivered from chunks the header does not count
    std::string damage;  // the first damage the walk met, when libevtx saw none
    auto damaged = [&](std::size_t at, std::string_view what) {
        if (damage.empty()) damage = fmt::format("{} at file offset {}", what, at);
    };
    try {
        FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        if (file.fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
        const auto file_size = static_cast<std::size_t>(st.st_size);
        std::vector<char> buf(kEvtxChunkSize);
        if (read_at(file.fd, buf.data(), 128, 0, "read") == 128) {
            summary.dirty = (le32(buf.data() + 120) & 0x1) != 0;
            summary.header_chunks = le16(buf.data() + 42);
            if (crc32_of(buf.data(), 120) != le32(buf.data() + 124)) damaged(0, "file header checksum mismatch");
        }
        EvtxBinaryXml decoder;
        EventTreeBuilder tree;
        for (std::size_t base = kEvtxFileHeaderSize; base < file_size; base += kEvtxChunkSize) {
            const std::size_t got =
                read_at(file.fd, buf.data(), kEvtxChunkSize, static_cast<std::int64_t>(base), "read");
            const char* chunk = buf.data();
            if (got < kEvtxChunkHeaderSize) {
                if (std::any_of(chunk, chunk + got, [](char c) { return c != 0; })) damaged(base, "chunk cut short");
                break;
            }
            if (std::string_view(chunk, kEvtxChunkSignature.size()) != kEvtxChunkSignature) {
                // Chunks not yet used are zeros; anything else has lost its signature.
                if (std::any_of(chunk, chunk + 64, [](char c) { return c != 0; })) damaged(base, "chunk without signature");
                continue;
            }
            ++summary.chunks;
            const std::uint64_t first_id = le64(chunk + 24), last_id = le64(chunk + 32);
            // Record identifiers increase: a chunk whose last is not newer holds nothing to read.
            if (after_record_id && first_id <= last_id && last_id <= *after_record_id) continue;
            std::size_t limit = le32(chunk + 48);  // free space offset: records end there
            if (limit < kEvtxChunkHeaderSize || limit > kEvtxChunkSize) {
                damaged(base, "chunk with a bad free space offset");
                limit = got;
            }
            if (limit > got) {
                damaged(base, "chunk cut short");
                limit = got;
            }
            if (got == kEvtxChunkSize &&
                crc32_of(chunk, 120, chunk + 128, kEvtxChunkHeaderSize - 128) != le32(chunk + 124))
                damaged(base, "chunk header checksum mismatch");
            if (le32(chunk + 48) == limit &&
                crc32_of(chunk + kEvtxChunkHeaderSize, limit - kEvtxChunkHeaderSize) != le32(chunk + 52))
                damaged(base, "event records checksum mismatch");
            decoder.set_chunk(std::string_view(chunk, got));
            for (std::size_t p = kEvtxChunkHeaderSize; p + kEvtxRecordHeaderSize <= limit;) {
                const std::uint32_t signature = le32(chunk + p);
                if (signature == 0) break;  // zeros: where the next record will be written
                const std::uint32_t size = le32(chunk + p + 4);
                if (signature != kEvtxRecordSignature || size < kEvtxRecordHeaderSize + 4 || size > limit - p ||
                    le32(chunk + p + size - 4) != size) {
                    damaged(base + p, "damaged record");
                    break;
                }
                const std::uint64_t id = le64(chunk + p + 8);
                const std::size_t begin = p + kEvtxRecordHeaderSize, end = p + size - 4;
                p += size;
                if (after_record_id && id <= *after_record_id) continue;
                try {
                    decoder.decode(begin, end, tree);
                } catch (const EvtxDecodeError&) {
                    ++summary.corrupt;
                    continue;
                } catch (const std::bad_alloc&) {
                    ++summary.corrupt;
                    continue;
                }
                if (!summary.last_record_id || id > *summary.last_record_id) summary.last_record_id = id;
                const std::optional<XmlElement> event = tree.event();
                if (!event) {
                    ++summary.corrupt;
                    continue;
                }
                in_callback = true;
                on_event(*event, id);
                in_callback = false;
                ++summary.records;
                if (summary.chunks > summary.header_chunks) ++records_after_header;
            }
        }
    } catch (const std::system_error& e) {
        if (in_callback) throw;
        damaged(0, fmt::format("cannot read the file ({})", e.what()));
    }
    if (checker.joinable()) checker.join();
    summary.opened = verdict.opened;
    summary.recovered = verdict.recovered;
    summary.error = !verdict.error.empty() ? verdict.error : damage;
    // A header that counts fewer chunks than are written, each of them sound by its signature and
    // checksums, is the state of a file still being written: libevtx calls it damage, it is not.
    // libevtx counts the records of those chunks as recovered: they are read here, not recovered.
    if (damage.empty() && verdict.error == kLibevtxDamage && summary.chunks > summary.header_chunks) {
        summary.error.clear();
        summary.stale_header = true;
        summary.recovered -= std::min(summary.recovered, records_after_header);
    }
    return summary;
}

}  // namespace qv::audit
