/*
 * Tests how options are looked up in an argument list and how the main loop's switches are derived
 * from them. Each test walks a table of argument lists, turns a row into an argc/argv pair through
 * Args, and compares the results with that row. The rows fix that matching is case-sensitive and
 * covers the whole text, and that the first entry, the program path, is skipped.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Args {
    // The pointers lead into the strings held in texts, so they are taken only after the move, and
    // texts must not change afterwards. No null pointer follows the last one, so callees have to
    // go by argc.
    explicit Args(std::vector<std::string> a) : texts(std::move(a)) {
        for (auto& t : texts) pointers.push_back(&t[0]);
    }
    int argc() { return static_cast<int>(pointers.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

TEST(CommandLine, MatchesWholeTextsOnly) {
    struct Case {
        std::vector<std::string> args;
        std::string option;
        bool found;
        std::string value;
    } cases[] = {
        {{"qzc", "-h"}, "-h", true, "before"},
        {{"qzc", "-H"}, "-h", false, "before"},
        {{"qzc", "-hx"}, "-h", false, "before"},
        {{"qzc", "-version"}, "-v", false, "before"},
        {{"qzc", "-a", "10.0.0.1", "-d", "SEPdev"}, "-a", true, "10.0.0.1"},
        {{"qzc", "-a", "10.0.0.1", "-d", "SEPdev"}, "-d", true, "SEPdev"},
        {{"qzc", "-a", "-d"}, "-a", true, "-d"},  // a value may begin with "-"
        {{"qzc", "-a"}, "-a", true, "before"},    // no value: left as it was
        {{"qzc", "-l", "on", "-l", "off"}, "-l", true, "on"},  // first match wins
        {{"qzc", "x", "-unknown"}, "-l", false, "before"},
    };
    for (auto& c : cases) {
        Args args(c.args);
        // A marker that shows whether the lookup wrote to value: rows expecting "before" demand
        // that it stayed untouched, even where the option itself was found.
        std::string value = "before";
        EXPECT_EQ(c.found, getCommandLineOption(args.argc(), args.argv(), c.option, value))
            << c.option << " in " << ::testing::PrintToString(c.args);
        EXPECT_EQ(c.value, value) << c.option << " in " << ::testing::PrintToString(c.args);
        EXPECT_EQ(c.found, hasCommandLineOption(args.argc(), args.argv(), c.option));
    }
}

TEST(CommandLine, MainLoopOptions) {
    struct Case {
        std::vector<std::string> args;
        bool console, automation;
    } cases[] = {
        {{"qzc"}, false, false},
        {{"qzc", "-t"}, true, false},
        {{"qzc", "-b"}, true, false},
        {{"qzc", "-t", "-b"}, true, false},
        {{"qzc", "-A"}, false, true},
        {{"qzc", "-a"}, false, false},
        {{"-t"}, false, false},  // the program path is not an option
    };
    for (auto& c : cases) {
        Args args(c.args);
        MainLoopOptions o = getMainLoopOptions(args.argc(), args.argv());
        EXPECT_TRUE(o.ShowVideoWindow);
        EXPECT_EQ(c.console, o.StartTextConsole) << ::testing::PrintToString(c.args);
        EXPECT_EQ(c.automation, o.StartAutomationPort) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
