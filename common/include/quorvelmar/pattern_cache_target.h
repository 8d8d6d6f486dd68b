#pragma once
// What the feed updater and the catalogue operations know of the collector's pattern cache:
// reload it, and read its size. AuditEventProcessor implements it; the shared library needs
// nothing else of the audit code.

#include <cstddef>

#include "quorvelmar/database.h"

namespace qv {

class PatternCacheTarget {
public:
    virtual ~PatternCacheTarget() = default;
    // Reloads the cache through the provider; false when the load failed. Never throws.
    virtual bool reload_ransomware_cache(const ConnectionProvider& provider) = 0;
    virtual std::size_t ransomware_cache_size() const = 0;
};

}  // namespace qv
