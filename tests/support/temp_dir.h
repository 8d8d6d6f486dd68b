#pragma once
// A fresh directory under the system's temporary directory, removed with all it holds when the
// object goes.
//
//   qv::test::TempDir tmp("qv-config-test");
//   std::ofstream(tmp.path() / "c.json") << "{}";

#include <filesystem>
#include <string_view>

namespace qv::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "qv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qv::test
