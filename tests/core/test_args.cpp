// Command-line option readers: their removal of what they consume, numbers read whole and in range (a refusal
// names the option, what was given and what is wanted, then the command's usage, exit status 2), and the warning
// about what a command leaves unread.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>
#include <vector>

#include "core/utils.h"

namespace {
namespace qxt_core_test_args {

// A writable argument vector over the given words; "~" stands for an emptied (null) slot.
struct Args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) argv.push_back(s == "~" ? nullptr : s.data());
    }
    int argc() const { return static_cast<int>(argv.size()); }
    char **data() { return argv.data(); }
    std::string text() const {
        std::string out;
        for (const char *a : argv) out += std::string(out.empty() ? "" : " ") + (a ? a : "~");
        return out;
    }
};

TEST(Arguments, OptionsComeOutAndLeaveNullSlots) {
    Args a({"prog", "-thresh", "0.3", "-dont_show", "img.jpg"});
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.data(), "-thresh", 0.25f, {0, 1}), 0.3f);
    EXPECT_EQ(a.text(), "prog -dont_show img.jpg ~ ~");
    EXPECT_EQ(find_flag_argument(a.argc(), a.data(), "-dont_show"), 1);
    EXPECT_EQ(a.text(), "prog img.jpg ~ ~ ~");
    EXPECT_EQ(find_flag_argument(a.argc(), a.data(), "-dont_show"), 0);
    EXPECT_EQ(a.text(), "prog img.jpg ~ ~ ~");
}

struct ValueCase {
    const char *what;
    std::vector<std::string> args;
    int result;  // find_int_argument of "-n" with default -7, range -5 to 100
    const char *left;
};

TEST(Arguments, IntReaderFindsRemovesOrDefaults) {
    const ValueCase cases[] = {
        {"found", {"p", "-n", "12", "x"}, 12, "p x ~ ~"},
        {"blanks around the number", {"p", "-n", " 12 "}, 12, "p ~ ~"},
        {"sign and both ends of the range", {"p", "-n", "-5", "-m", "+100"}, -5, "p -m +100 ~ ~"},
        {"absent", {"p", "-m", "3"}, -7, "p -m 3"},
        {"first of two", {"p", "-n", "1", "-n", "2"}, 1, "p -n 2 ~ ~"},
        {"exact match only", {"p", "-nn", "4"}, -7, "p -nn 4"},
        {"skips emptied slots", {"~", "-n", "9"}, 9, "~ ~ ~"},
    };
    for (const auto &c : cases) {
        Args a(c.args);
        EXPECT_EQ(find_int_argument(a.argc(), a.data(), "-n", -7, {-5, 100}), c.result) << c.what;
        EXPECT_EQ(a.text(), c.left) << c.what;
    }
}

TEST(Arguments, StringReaderReturnsTheEntryItselfOrTheDefault) {
    Args a({"p", "-out", "res.json", "cfg", "-n"});
    char *entry = a.argv[2];
    EXPECT_EQ(find_string_argument(a.argc(), a.data(), "-out", "none"), entry);
    EXPECT_EQ(a.text(), "p cfg -n ~ ~");
    EXPECT_STREQ(find_string_argument(a.argc(), a.data(), "-out", "none"), "none");
    EXPECT_EQ(find_string_argument(a.argc(), a.data(), "-out", nullptr), nullptr);
    // A name with no value after it is not found (a string may be anything, so no refusal).
    EXPECT_EQ(find_string_argument(a.argc(), a.data(), "-n", nullptr), nullptr);
    EXPECT_EQ(a.text(), "p cfg -n ~ ~");
}

TEST(Arguments, FloatReaderKeepsToTheFloatRange) {
    Args a({"p", "-t", "1e-30", "-u", "3.4e38", "-v", "0.5"});
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.data(), "-t", 1, {0, 1, true}), 1e-30f);
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.data(), "-u", 1, {-DBL_MAX, DBL_MAX}), 3.4e38f);
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.data(), "-v", 1, {0, 1}), .5f);
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.data(), "-v", .25f, {0, 1}), .25f);
}

// The refused values: the line names the option (or the position), what was given and what is wanted; the usage
// the command set follows; the exit status is 2.
TEST(ArgumentsDeathTest, RefusedValuesEndWithTheUsage) {
    struct row {
        const char *what;
        std::vector<std::string> args;
        bool real;
        const char *message;
    } rows[] = {
        {"letters", {"p", "-n", "abc"}, false, "option -n: 'abc' is not an integer from 1 to 10\n"},
        {"a number prefix", {"p", "-n", "4x"}, false, "option -n: '4x' is not an integer from 1 to 10\n"},
        {"a fraction for an integer", {"p", "-n", "2.5"}, false, "option -n: '2.5' is not an integer from 1 to 10"},
        {"empty", {"p", "-n", ""}, false, "option -n: '' is not an integer from 1 to 10"},
        {"below", {"p", "-n", "0"}, false, "option -n: '0' is out of range: it must be an integer from 1 to 10"},
        {"above", {"p", "x", "-n", "11"}, false, "option -n: '11' is out of range"},
        {"past the int range", {"p", "-n", "99999999999999999999"}, false, "is out of range"},
        {"a name for a value", {"p", "-n", "-n", "5"}, false, "option -n: '-n' is not an integer from 1 to 10"},
        {"no value: last", {"p", "x", "-n"}, false, "option -n: no value given: it wants an integer from 1 to 10\n"},
        {"no value: before an emptied slot", {"p", "-n", "~"}, false, "option -n: no value given"},
        {"nan", {"p", "-n", "nan"}, true, "option -n: 'nan' is not a number from 0 to 1\n"},
        {"infinity", {"p", "-n", "inf"}, true, "option -n: 'inf' is not a number from 0 to 1"},
        {"a real out of range", {"p", "-n", "-1"}, true, "'-1' is out of range: it must be a number from 0 to 1"},
        {"a real with a tail", {"p", "-n", "0.5s"}, true, "option -n: '0.5s' is not a number from 0 to 1"},
    };
    for (const row &r : rows) {
        Args a(r.args);
        set_command_usage("usage: p [-n N]\n");
        const std::string expected = std::string(r.message) + "(.|\n)*usage: p \\[-n N\\]\n$";
        if (r.real) {
            EXPECT_EXIT(find_float_argument(a.argc(), a.data(), "-n", .5f, {0, 1}), testing::ExitedWithCode(2),
                        expected)
                << r.what;
        } else {
            EXPECT_EXIT(find_int_argument(a.argc(), a.data(), "-n", 5, {1, 10}), testing::ExitedWithCode(2), expected)
                << r.what;
        }
    }
    // A float's range is also the float type's: past it the value would become an infinity.
    Args big({"p", "-n", "1e39"});
    EXPECT_EXIT(find_float_argument(big.argc(), big.data(), "-n", 1, {-DBL_MAX, DBL_MAX}), testing::ExitedWithCode(2),
                "option -n: '1e39' is out of range: it must be a finite number");
    // Positions: named by the caller.
    EXPECT_EXIT(read_int_argument("3x", "the layer", {INT_MIN, INT_MAX}), testing::ExitedWithCode(2),
                "the layer: '3x' is not an integer\n");
    EXPECT_EXIT(read_real_argument("1e7", "the offset", {-1e6, 1e6, true, true}), testing::ExitedWithCode(2),
                "the offset: '1e7' is out of range: it must be a number above -1e\\+06 and below 1e\\+06");
}

TEST(Arguments, UsageOfAWordNamesTheProgramAndTheWord) {
    Args a({"/bin/quillax", "rnn", "train"});
    set_command_usage(a.data(), "[cfg]\n       more");
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_command_usage(), QX_EXIT_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: /bin/quillax rnn [cfg]\n       more\n");
}

TEST(Arguments, WhatACommandLeavesUnreadIsNamed) {
    struct row {
        std::vector<std::string> args;
        int read;
        const char *warnings;
    } rows[] = {
        {{"q", "detector", "test", "d", "c", "w"}, 7, ""},
        {{"q", "detector", "test", "d", "c", "w", "img", "-treshold", "0.9", "~", "~"}, 7,
         "Warning: -treshold is not an option of this command: ignored\n"
         "Warning: 0.9 is past the last argument this command reads: ignored\n"},
        {{"q", "speed", "s.cfg", "10", "--fast"}, 4, "Warning: --fast is not an option of this command: ignored\n"},
        // A negative number or "-" is an argument, not an option.
        {{"q", "3d", "l", "r", "o", "-5", "-"}, 6,
         "Warning: - is past the last argument this command reads: ignored\n"},
        // An option-like entry among the positions is read as one of them: said so.
        {{"q", "detector", "test", "d", "c", "-dont-show"}, 7,
         "Warning: -dont-show is not an option of this command: it is taken as one of its arguments\n"},
    };
    for (const row &r : rows) {
        Args a(r.args);
        testing::internal::CaptureStderr();
        warn_unread_arguments(a.argc(), a.data(), r.read);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.warnings) << a.text();
    }
}

TEST(Arguments, RemoveArgumentShiftsAndEmptiesTheLastSlot) {
    Args a({"a", "b", "c"});
    remove_argument(a.argc(), a.data(), 2);
    EXPECT_EQ(a.text(), "a b ~");
    remove_argument(a.argc(), a.data(), 0);
    EXPECT_EQ(a.text(), "b ~ ~");

    // An index outside the array removes nothing and writes nothing (not even the last slot or the one before).
    Args b({"guard", "x", "y"});
    char **inner = b.data() + 1;
    remove_argument(2, inner, 2);
    remove_argument(2, inner, -1);
    remove_argument(0, inner, 0);
    EXPECT_EQ(b.text(), "guard x y");
}

}  // namespace qxt_core_test_args
}  // namespace
