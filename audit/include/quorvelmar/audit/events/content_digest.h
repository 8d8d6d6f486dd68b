#pragma once
// A short digest of an event's own texts, for its key when nothing else tells it apart from
// another event of the same instant. Stable across runs and builds (the first 64 bits of SHA-256,
// as 16 lower-case hexadecimal digits); parts are length-framed, so ("ab", "c") and ("a", "bc"),
// and an absent part and an empty one, differ.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::audit {

std::string content_digest(std::span<const std::optional<std::string_view>> parts);

}  // namespace qv::audit
