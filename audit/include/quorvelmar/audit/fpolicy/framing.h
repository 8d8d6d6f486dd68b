#pragma once
// The FPolicy frame, the same in both directions: a quote (0x22), the payload's length N as an
// unsigned 32-bit big-endian number, a quote, then N bytes of payload.
//
// FrameReader takes the bytes of one connection as they arrive and hands out whole payloads. It
// never allocates more than it has been given: a claimed length is only checked against the bound,
// so a peer announcing 4 GiB costs six bytes. Pure: no I/O, no logging.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::audit::fpolicy {

// Payloads longer than this are refused unless the source sets max_message_bytes. Default: 1 MiB.
inline constexpr std::size_t kDefaultMaxMessageBytes = 1024 * 1024;
inline constexpr std::size_t kFramePrefixBytes = 6;

// A prefix that is no frame's: a missing quote, a length of 0 or one above the bound. The
// connection cannot be resynchronised after it. what(): the reason, naming the length.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FrameReader {
public:
    explicit FrameReader(std::size_t max_message_bytes = kDefaultMaxMessageBytes);

    void append(std::string_view bytes);
    // The next whole payload, or nullopt while more bytes are needed. Throws FrameError as soon as a
    // bad prefix is complete, before its payload has arrived.
    std::optional<std::string> next();
    // Bytes held and not yet handed out.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::size_t max_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// The frame of one payload.
std::string encode_frame(std::string_view payload);

}  // namespace qv::audit::fpolicy
