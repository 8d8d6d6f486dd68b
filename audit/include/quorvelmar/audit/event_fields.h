/*
 * Supplies one compile-time table of names and no logic, so a name's index is its field position.
 */
#pragma once
// Field names of the records the reader produces, in their stored order.

#include <array>
#include <string_view>

namespace qv::audit {

// The size must match the list: an extra name fails to compile, while a missing one leaves an
// empty name at the end. Positions run from 0, unique_id, to 31, raw_event_data.
inline constexpr std::array<std::string_view, 32> kEventFields = {
    "unique_id",     "time_created",  "event_id",      "event_name",   "source_system",      "source_type",
    "result",        "computer_name", "computer_uuid", "channel",      "provider_name",      "provider_guid",
    "event_version", "event_level",   "username",      "user_sid",     "domain_name",        "user_ip",
    "user_port",     "object_type",   "object_name",   "file_path",    "file_extension",     "action_type",
    "access_mask",   "desired_access", "old_path",     "new_path",     "file_size",          "security_descriptor",
    "handle_id",     "raw_event_data"};

}  // namespace qv::audit
