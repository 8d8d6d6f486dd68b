/*
 * Cuts a byte stream into frames and builds frames for sending. A frame is a quote, a four-byte
 * big-endian length, a quote and the payload. Reads are appended as they arrive, and next is then
 * called until it returns nullopt.
 */
#include "quorvelmar/audit/fpolicy/framing.h"

#include <fmt/format.h>

namespace qv::audit::fpolicy {

FrameReader::FrameReader(std::size_t max_message_bytes) : max_(max_message_bytes) {}

void FrameReader::append(std::string_view bytes) {
    // Drop what was handed out before growing, so the buffer holds one frame and the last read.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// The read position moves only past a complete frame, so a nullopt leaves the partial bytes for a
// later call.
std::optional<std::string> FrameReader::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < kFramePrefixBytes) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    if (p[0] != '"' || p[5] != '"')
        throw FrameError(fmt::format("not a frame: the prefix bytes are {:02x} ... {:02x}, not quotes", p[0], p[5]));
    // Going through unsigned bytes avoids sign extension. The bytes 00 00 01 2c give 256 + 44 =
    // 300.
    const std::uint32_t length = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                 (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
    if (length == 0) throw FrameError("a frame of length 0");
    // Checked before waiting for the payload, so an oversized length is refused without buffering
    // it.
    if (length > max_)
        throw FrameError(fmt::format("a frame of {} bytes, above max_message_bytes ({})", length, max_));
    if (available - kFramePrefixBytes < length) return std::nullopt;
    std::string payload = buffer_.substr(start_ + kFramePrefixBytes, length);
    start_ += kFramePrefixBytes + length;
    return payload;
}

// The payload must be shorter than 4 GiB, as its size is cut to 32 bits.
std::string encode_frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(kFramePrefixBytes + payload.size());
    frame.push_back('"');
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame.push_back('"');
    frame.append(payload);
    return frame;
}

}  // namespace qv::audit::fpolicy
