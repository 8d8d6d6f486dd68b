// One event with many distinct Data items, as a hostile or broken file may hold: the cost per
// cycle must grow with the number of items, not with its square.
//
//   bench_wide_event [--items N,...] [--dir DIR] [--runs R]
//
// For each N (default 30000,60000,120000) writes an ONTAP file with one event of N items named
// "Item0000001"... (all of one length, the case that defeats a length filter) and times
// parse_audit_file over it, best of R (default 3) runs. The last column, time / items relative to the
// smallest N, stays near 1 when the handling is linear. Last, 100,000 ordinary events after no wide
// event and after one of the largest N: the two times stay close.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"

namespace {

using Clock = std::chrono::steady_clock;

// One event of `items` items, then `ordinary` events of ten items each.
std::size_t write_wide_event(const std::string& path, std::size_t items, std::size_t ordinary = 0) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">";
    char buf[160];
    auto event = [&](std::size_t handle, std::size_t count) {
        out << "<Event><System><EventID>4663</EventID><EventName>Read Object</EventName><Source>CIFS</Source>"
               "<TimeCreated SystemTime=\"2024-03-01T08:00:00.000000Z\"/><Computer>svm1</Computer></System>"
               "<EventData><Data Name=\"ObjectName\">(vol1);/a/b.txt</Data>";
        out.write(buf, std::snprintf(buf, sizeof buf, "<Data Name=\"HandleID\">h%zu</Data>", handle));
        for (std::size_t i = 0; i < count; ++i)
            out.write(buf, std::snprintf(buf, sizeof buf, "<Data Name=\"Item%07zu\">v%zu</Data>", i, i));
        out << "</EventData></Event>\n";
    };
    event(0, items);
    for (std::size_t e = 1; e <= ordinary; ++e) event(e, 8);
    out << "</Events>\n";
    return static_cast<std::size_t>(out.tellp());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {30000, 60000, 120000};
    std::string dir = "/tmp";
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--items" && i + 1 < argc) {
            sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--items N,...] [--dir DIR] [--runs R]\n", argv[0]);
            return 2;
        }
    }
    qv::log::set_outputs({std::make_shared<qv::log::StreamOutput>(2, qv::log::WARNING)});
    auto processor = qv::audit::create_processor(qv::audit::ProcessorSettings::parse(qv::parse_json(R"({"processing": {"log_level": "INFO"}})")));

    double base_per_item = 0;
    for (std::size_t items : sizes) {
        const std::string path = dir + "/bench_wide_event_" + std::to_string(getpid()) + ".xml";
        const std::size_t bytes = write_wide_event(path, items);
        double best = 1e300;
        std::size_t events = 0, raw_bytes = 0;
        unsigned long long raw_hash = 0;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            auto result = processor->parse_audit_file(path, "bench-filer");
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
            events = result.first.size();
            if (!events) continue;
            const std::string& raw = result.first.front().get("raw_event_data").as_text();
            raw_bytes = raw.size();
            raw_hash = 1469598103934665603ull;  // FNV-1a: the same records before and after a change
            for (unsigned char c : raw) raw_hash = (raw_hash ^ c) * 1099511628211ull;
        }
        std::remove(path.c_str());
        const double per_item = best / static_cast<double>(items);
        if (base_per_item == 0) base_per_item = per_item;
        std::printf("%7zu items  %5.1f MB  best %.3f s  %6.2f us/item  events %zu  raw_event_data %zu bytes "
                    "(fnv %016llx)  per-item cost vs first: %.2f\n",
                    items, bytes / 1e6, best, per_item * 1e6, events, raw_bytes, raw_hash, per_item / base_per_item);
    }

    // What one wide event leaves behind must not cost the ordinary events after it.
    const std::size_t ordinary = 100000;
    for (std::size_t items : {std::size_t{0}, sizes.back()}) {
        const std::string path = dir + "/bench_wide_event_" + std::to_string(getpid()) + ".xml";
        write_wide_event(path, items, ordinary);
        double best = 1e300;
        std::size_t events = 0;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            events = processor->parse_audit_file(path, "bench-filer").first.size();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        std::remove(path.c_str());
        std::printf("one event of %zu items, then %zu events of 10 items: best %.3f s, %zu events\n", items, ordinary,
                    best, events);
    }
    return 0;
}
