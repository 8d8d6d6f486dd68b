#pragma once
// The response part of `collector --check`: one cluster reached with its settings (GET
// /api/cluster), its ONTAP version, and whether the collector's user may create Snapshot copies,
// read from its account's role (GET /api/security/accounts, /api/security/roles). Changes nothing.

#include <optional>
#include <string>

#include "quorvelmar/response/response_settings.h"

namespace qv::response {

struct ClusterCheck {
    std::string problem;               // "" when the cluster answered
    std::string version;               // "NetApp Release 9.14.1", "" when unknown
    std::optional<bool> may_snapshot;  // nullopt when the role could not be read
    std::string note;                  // why may_snapshot is unknown
};

// Throws nothing.
ClusterCheck check_cluster(const ClusterSettings& cluster);

}  // namespace qv::response
