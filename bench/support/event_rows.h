#pragma once
// Realistic velmar_events records as the audit reader makes them (its 32 fields, plus
// ransomware_pattern on the classified ones), and the same rows as COPY text, for the store's
// benchmarks. Deterministic: the same options give the same rows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvelmar/value.h"

namespace qv::bench {

struct EventRowOptions {
    // Number of records. Default: 100000.
    std::size_t count = 100000;
    // Number of audit sources the records spread over ("filer-01", ...). Default: 4.
    std::size_t sources = 4;
    // Instant of the first record; later ones follow 1 ms apart. Default: 2024-03-01T08:00:00Z.
    Instant time_base{1709280000LL * 1000000};
    // Share of records classified as ransomware (result "RANSOMWARE", ransomware_pattern set).
    // Default: 0.01.
    double ransomware_fraction = 0.01;
    // Seed of the generator. Default: 42.
    std::uint64_t seed = 42;
};

// The reader's 32 field names in its order, then "ransomware_pattern".
const std::vector<std::string>& event_columns();

// Records with the reader's 32 fields; ransomware_pattern only on classified records. raw_event_data
// is the reader's one-line JSON text (about 400 bytes).
std::vector<Map> make_event_rows(const EventRowOptions& options = {});

// The records in COPY text format over `columns` (absent keys as \N), one line per record.
std::string to_copy_text(const std::vector<Map>& rows, const std::vector<std::string>& columns);

}  // namespace qv::bench
