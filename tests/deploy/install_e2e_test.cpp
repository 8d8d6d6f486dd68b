// `cmake --install` of this build into a temporary DESTDIR: the tree it writes, the prefix in the
// deployment files, and a reinstall that keeps the operator's live configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller and not as an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the install of this build with `destdir` and `prefix`; its output goes to `log`.
int install(const fs::path& destdir, const std::string& prefix, const fs::path& log) {
    // QV_BIN_DIR lies directly inside the build tree, and its parent is what `cmake --install`
    // expects.
    fs::path build = fs::path(QV_BIN_DIR).parent_path();
    // DESTDIR is set in the environment of this one command. CMake puts it in front of the
    // absolute install paths, so a prefix of /opt/qv with a stage of /tmp/x/stage writes to
    // /tmp/x/stage/opt/qv. Standard output is redirected first and 2>&1 follows, so errors land in
    // the same log.
    std::string cmd = "DESTDIR='" + destdir.string() + "' cmake --install '" + build.string() + "' --prefix '" + prefix +
                      "' >'" + log.string() + "' 2>&1";
    // The status returned by std::system is not a plain exit code on POSIX; callers should compare
    // it with 0 only.
    return std::system(cmd.c_str());
}

// Every file, link and directory under `root`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // The link test comes first because is_directory() follows links, and a link to a directory
    // would otherwise get a trailing slash. With the stage as root, its directory opt/qv is listed
    // as "opt/qv/" and a file below it without the slash.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(e.path().lexically_relative(root).string() + (!e.is_symlink() && e.is_directory() ? "/" : ""));
    // Directory iteration has no defined order. The sort is by byte value, and the expected list
    // must be kept in that order, for example "config.json" before "config.json.example".
    std::sort(out.begin(), out.end());
    return out;
}

// The tree is compared as a whole, so a file that is missing, renamed or newly installed fails the
// test; a new install rule needs its entry in the list, along with any new parent directories.
TEST(InstallE2E, EveryFileLandsUnderDestdirAndPrefix) {
    qv::test::TempDir tmp("qv-install");
    fs::path dest = tmp.path() / "stage";
    fs::path log = tmp.path() / "install.log";
    // The install log is printed on failure, since the command's own output does not reach the
    // test's console.
    ASSERT_EQ(install(dest, "/opt/qv", log), 0) << read_file(log);

    std::vector<std::string> expected = {
        "opt/",
        "opt/qv/",
        "opt/qv/bin/",
        "opt/qv/bin/quorvelmar-catalogue",
        "opt/qv/lib/",
        "opt/qv/lib/quorvelmar/",
        "opt/qv/lib/quorvelmar/collector/",
        "opt/qv/lib/quorvelmar/collector/collector",
        "opt/qv/lib/quorvelmar/collector/config/",
        "opt/qv/lib/quorvelmar/collector/config/config.json",
        "opt/qv/lib/quorvelmar/collector/config/config.json.example",
        "opt/qv/lib/quorvelmar/collector/logs/",
        "opt/qv/lib/quorvelmar/core/",
        "opt/qv/lib/quorvelmar/core/backups/",
        "opt/qv/lib/quorvelmar/core/catalogue",
        "opt/qv/lib/quorvelmar/core/config/",
        "opt/qv/lib/quorvelmar/core/config/core_config.json",
        "opt/qv/lib/quorvelmar/core/config/core_config.json.example",
        "opt/qv/lib/quorvelmar/core/core",
        "opt/qv/lib/quorvelmar/core/logs/",
        "opt/qv/share/",
        "opt/qv/share/doc/",
        "opt/qv/share/doc/quorvelmar/",
        "opt/qv/share/doc/quorvelmar/README.md",
        "opt/qv/share/quorvelmar/",
        "opt/qv/share/quorvelmar/grafana/",
        "opt/qv/share/quorvelmar/grafana/dashboards/",
        "opt/qv/share/quorvelmar/grafana/dashboards/quorvelmar.json",
        "opt/qv/share/quorvelmar/grafana/provisioning/",
        "opt/qv/share/quorvelmar/grafana/provisioning/dashboards/",
        "opt/qv/share/quorvelmar/grafana/provisioning/dashboards/quorvelmar.yaml",
        "opt/qv/share/quorvelmar/grafana/provisioning/datasources/",
        "opt/qv/share/quorvelmar/grafana/provisioning/datasources/quorvelmar.yaml",
        "opt/qv/share/quorvelmar/logrotate/",
        "opt/qv/share/quorvelmar/logrotate/quorvelmar",
        "opt/qv/share/quorvelmar/sql/",
        "opt/qv/share/quorvelmar/sql/schema.sql",
        "opt/qv/share/quorvelmar/systemd/",
        "opt/qv/share/quorvelmar/systemd/quorvelmar-collector.service",
        "opt/qv/share/quorvelmar/systemd/quorvelmar-core.service",
        "opt/qv/share/quorvelmar/systemd/quorvelmar-prune.service",
        "opt/qv/share/quorvelmar/systemd/quorvelmar-prune.timer",
        "opt/qv/share/quorvelmar/systemd/quorvelmar.sysusers",
        "opt/qv/share/quorvelmar/systemd/quorvelmar.tmpfiles",
    };
    EXPECT_EQ(tree(dest), expected);

    // The deployment files name the prefix, never the staging directory.
    fs::path root = dest / "opt/qv";
    // Each of these files must contain the chosen prefix. /usr/local/ is CMake's usual default
    // prefix on Unix, so finding it would mean a path was written without regard to --prefix, and
    // the stage path would mean that DESTDIR leaked into the contents.
    for (const char* f : {"share/quorvelmar/systemd/quorvelmar-core.service", "share/quorvelmar/systemd/quorvelmar.tmpfiles",
                          "share/quorvelmar/logrotate/quorvelmar",
                          "share/quorvelmar/grafana/provisioning/dashboards/quorvelmar.yaml"}) {
        std::string text = read_file(root / f);
        EXPECT_NE(text.find("/opt/qv/"), std::string::npos) << f;
        EXPECT_EQ(text.find("/usr/local/"), std::string::npos) << f;
        EXPECT_EQ(text.find(dest.string()), std::string::npos) << f;
    }
    // The link is relative to bin/, so it resolves to lib/quorvelmar/core/catalogue both inside
    // the stage and after the tree is moved to its final place.
    EXPECT_EQ(fs::read_symlink(root / "bin/quorvelmar-catalogue"), "../lib/quorvelmar/core/catalogue");

    // A reinstall keeps the live configuration the operator edited.
    fs::path live = root / "lib/quorvelmar/core/config/core_config.json";
    // The temporary stream is closed at the end of this statement, so the edited text is on disk
    // before the second install starts.
    std::ofstream(live, std::ios::trunc) << "{\"edited\": true}";
    ASSERT_EQ(install(dest, "/opt/qv", log), 0) << read_file(log);
    EXPECT_EQ(read_file(live), "{\"edited\": true}");
    // The tree must also be unchanged, so the reinstall may not leave extra files, such as a saved
    // copy, next to the configuration it kept.
    EXPECT_EQ(tree(dest), expected);
}

}  // namespace
