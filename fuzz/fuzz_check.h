#pragma once
// The fuzz targets' invariant check: a broken invariant is a crash, with what broke on stderr.

#include <cstdio>
#include <cstdlib>

namespace qv::fuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace qv::fuzz
