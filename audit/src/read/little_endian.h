#pragma once
// Little-endian integers at unaligned addresses, as EVTX stores them, and the EVTX layout that the
// reader and the resume check both walk.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv::audit {

inline constexpr std::string_view kEvtxChunkSignature{"ElfChnk\0", 8};
inline constexpr std::size_t kEvtxFileHeaderSize = 4096;
inline constexpr std::size_t kEvtxChunkSize = 65536;
inline constexpr std::size_t kEvtxChunkHeaderSize = 512;
inline constexpr std::size_t kEvtxRecordHeaderSize = 24;  // signature, size, identifier, written time
inline constexpr std::uint32_t kEvtxRecordSignature = 0x00002a2a;

inline std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
inline std::uint32_t le32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t le64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace qv::audit
