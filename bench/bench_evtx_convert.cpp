// Writes the events of an ONTAP audit XML file as an EVTX file (the test writer's: ONTAP's event
// namespace, one record per event, in order), for the demo and for trying a collector by hand.
//
//   bench_evtx_convert IN.xml OUT.evtx [--windows-namespace] [--dirty]

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/evtx_writer.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_evtx_convert IN.xml OUT.evtx [--windows-namespace] [--dirty]\n");
        return 2;
    }
    std::string_view ns = qv::test::kEvtxOntapNamespace;
    qv::test::EvtxWriterOptions options;
    for (int i = 3; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--windows-namespace") ns = qv::test::kEvtxWindowsNamespace;
        else if (a == "--dirty") options.dirty = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        std::stringstream xml;
        xml << in.rdbuf();
        qv::test::EvtxWriter writer(options);
        for (const auto& event : qv::test::evtx_events_from_xml(xml.str(), ns)) writer.add(event);
        writer.write_file(argv[2]);
        std::printf("%s: %zu records in %zu chunks\n", argv[2], writer.record_count(), writer.chunk_count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_evtx_convert: %s\n", e.what());
        return 1;
    }
    return 0;
}
