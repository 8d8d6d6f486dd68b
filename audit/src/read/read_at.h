#pragma once
// Positioned reads of an open file, retried on EINTR and on short reads.

#include <cstddef>
#include <cstdint>

namespace qv::audit {

// Reads up to `size` bytes at `offset` into `buf`; fewer only at the end of the file. Throws
// std::system_error with `what` when a read fails.
std::size_t read_at(int fd, char* buf, std::size_t size, std::int64_t offset, const char* what);

}  // namespace qv::audit
