// parse_command_line: what each command line asks for, and the ones refused as usage errors.

#include <gtest/gtest.h>

#include "quorvelmar/command_line.h"

namespace qv {
namespace {

using Action = CommandLine::Action;

// Two tables of argument lists drive the parser: one gives the expected action and config path,
// the other the exact text of the UsageError. Among accepted options the strongest wins whatever
// their number: help over version, version over check, check over a plain run. The argument lists
// hold views of string literals, which outlive the calls.
TEST(CommandLine, Accepted) {
    struct Case {
        std::vector<std::string_view> args;
        Action action;
        std::optional<std::string> config;
    };
    std::vector<Case> cases = {
        {{}, Action::run, std::nullopt},
        {{"--config", "/etc/qv/core.json"}, Action::run, "/etc/qv/core.json"},
        {{"--config=rel/core.json"}, Action::run, "rel/core.json"},
        {{"--check"}, Action::check, std::nullopt},
        {{"--config", "x.json", "--check"}, Action::check, "x.json"},
        {{"--check", "--version"}, Action::version, std::nullopt},
        {{"--version", "--help"}, Action::help, std::nullopt},
        {{"-h"}, Action::help, std::nullopt},
        {{"--config", "--check"}, Action::run, "--check"},  // the word after --config is its path
    };
    for (const Case& c : cases) {
        CommandLine cl = parse_command_line(std::span<const std::string_view>(c.args));
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.action, c.action) << what;
        EXPECT_EQ(cl.config_path, c.config) << what;
    }
}

TEST(CommandLine, UsageErrors) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    // An error outweighs even `--help`: the last case is refused although help was asked for
    // first, so the whole line has to be read before an action is chosen. An empty path after
    // `--config=` counts as no path.
    std::vector<Case> cases = {
        {{"--verbose"}, "unknown option: --verbose"},
        {{"-c"}, "unknown option: -c"},
        {{"start"}, "unexpected argument: start"},
        {{"--config"}, "--config needs a path"},
        {{"--config="}, "--config needs a path"},
        {{"--config", "a", "--config", "b"}, "option given twice: --config"},
        {{"--check", "--check"}, "option given twice: --check"},
        {{"--help", "--bogus"}, "unknown option: --bogus"},
    };
    for (const Case& c : cases) {
        try {
            parse_command_line(std::span<const std::string_view>(c.args));
            // Reached when the parser returns instead of throwing; without it a wrongly accepted
            // line would pass unnoticed. An exception of another type is not caught here and fails
            // the test.
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.args);
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

}  // namespace
}  // namespace qv
