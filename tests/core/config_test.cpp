/*
 * Checks load_json_config with real files in a temporary directory: what it returns for a good
 * file and which error it raises for a bad one. A missing file and invalid JSON are a ConfigError
 * that names the path, while a file that cannot be read or is not UTF-8 raises another type. Each
 * test writes its files through the fixture and then loads them by path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "quorvelmar/config.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class LoadJsonConfigTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        // The stream is a temporary and closes at the end of the statement, so the content is
        // written out before the path is returned. Binary mode keeps each byte as given, which the
        // cases with odd bytes need.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Must stay in front of dir_, which is initialised from it: members are set up in the order of
    // their declaration.
    test::TempDir tmp_{"qv-config-test"};
    const fs::path dir_ = tmp_.path();
};

TEST_F(LoadJsonConfigTest, ReturnsTheObjectInFileOrderWithTheLastDuplicateWinning) {
    // "b" comes twice: it keeps its first place in the order but takes the later value, 2.
    std::string path = write("c.json", R"({"core": {"logging_level": "DEBUG"}, "b": 1, "a": [true, null], "b": 2})");
    Json j = load_json_config(path);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["core"]["logging_level"], "DEBUG");
    EXPECT_EQ(j["b"], 2);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "b", "a"}));
}

TEST_F(LoadJsonConfigTest, MissingFileNamesThePathAsGiven) {
    // The ".." shows that the message repeats the path as given, not a shortened form.
    std::string path = (dir_ / "config" / ".." / "nothing.json").string();
    try {
        load_json_config(path);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Config not found: " + path);
    }
}

TEST_F(LoadJsonConfigTest, InvalidContentIsAConfigError) {
    struct Case { const char* what; std::string content; };
    // The byte-order mark stands before valid JSON and is still refused. The deep nesting has
    // matching brackets, so it is the depth that must end in an error and not in an exhausted
    // stack.
    for (const Case& c : {Case{"syntax error", "{\"core\": {,}"}, Case{"empty file", ""},
                          Case{"white space only", " \n\t "}, Case{"byte-order mark", "\xEF\xBB\xBF{\"core\": {}}"},
                          Case{"trailing garbage", "{} {}"},
                          Case{"nested 100,000 deep", "{\"core\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}}) {
        std::string path = write("bad.json", c.content);
        try {
            load_json_config(path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid JSON in config: " + path) << c.what;
        }
    }
}

// Which kind of error loading `path` raises.
std::string error_kind(const std::string& path) {
    // The first handler that fits wins, so the order matters: std::system_error derives from
    // std::runtime_error and would be reported as that if the general handler came first.
    try {
        load_json_config(path);
        return "none";
    } catch (const ConfigError&) {
        return "ConfigError";
    } catch (const std::system_error&) {
        return "system_error";
    } catch (const std::runtime_error&) {
        return "runtime_error";
    }
}

TEST_F(LoadJsonConfigTest, OtherReadFailuresAreTheReadersOwnErrors) {
    // The path exists, so this is not the missing-file case.
    fs::create_directory(dir_ / "dir.json");
    EXPECT_EQ(error_kind((dir_ / "dir.json").string()), "system_error");
    // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the quote then breaks
    // off.
    EXPECT_EQ(error_kind(write("latin1.json", "{\"name\": \"caf\xE9\"}")), "runtime_error");
    if (::geteuid() != 0) {  // root reads any file
        std::string locked = write("locked.json", "{}");
        ::chmod(locked.c_str(), 0);
        EXPECT_EQ(error_kind(locked), "system_error");
    }
}

}  // namespace
}  // namespace qv
