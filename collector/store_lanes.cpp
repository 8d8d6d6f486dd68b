/*
 * Reads the store settings within their limits and picks how many connections a cycle gets.
 */
#include "store_lanes.h"

#include <algorithm>

namespace qv::collector {

StoreSettings StoreSettings::read(SettingsNode root) {
    StoreSettings s;
    if (std::optional<std::int64_t> n = root["processing"]["store_connections"].optional_integer(1, 8))
        s.connections = static_cast<int>(*n);
    s.batch_events = static_cast<std::size_t>(
        root["processing"]["batch_events"].integer(static_cast<std::int64_t>(s.batch_events), 1, 10'000'000));
    return s;
}

std::size_t StoreSettings::connections_for(std::size_t with_work) const {
    // A configured count applies even to a cycle without work; otherwise 0 sources give 1, any
    // other number 4.
    if (connections) return static_cast<std::size_t>(*connections);
    return with_work == 0 ? 1 : 4;
}

}  // namespace qv::collector
