/*
 * Small helpers for whole files, text and polling, which keep no state between calls.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace qv::test {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened gives "", the same as an empty one.
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::path tmp = p;
    tmp += ".tmp";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the rename.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(tmp, p);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    // Stepping by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the deadline, so even a zero timeout checks `done` once.
    return done();
}

}  // namespace qv::test
