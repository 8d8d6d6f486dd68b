/*
 * Builds a short fingerprint for a list of optional strings: the parts are framed into one buffer,
 * the buffer is hashed with SHA-256, and the first 8 bytes come back as 16 lower-case hex digits.
 */
#include "quorvelmar/audit/events/content_digest.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>

namespace qv::audit {

std::string content_digest(std::span<const std::optional<std::string_view>> parts) {
    std::string framed;
    for (const auto& part : parts) {
        if (!part) {
            framed.push_back('\0');
            continue;
        }
        framed.push_back('\1');
        // The length, written low byte first, keeps part boundaries unambiguous even when a part
        // contains marker bytes itself.
        const std::uint64_t n = part->size();
        for (int i = 0; i < 8; ++i) framed.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        framed.append(*part);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_size = 0;
    if (EVP_Digest(framed.data(), framed.size(), md.data(), &md_size, EVP_sha256(), nullptr) != 1 || md_size < 8)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(16);
    for (unsigned int i = 0; i < 8; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0xf]);
    }
    return out;
}

}  // namespace qv::audit
