// Command-line option readers and their removal of what they consume.
#include <gtest/gtest.h>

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
    std::string text() const {
        std::string out;
        for (const char *a : argv) out += std::string(out.empty() ? "" : " ") + (a ? a : "~");
        return out;
    }
};

TEST(Arguments, OptionsComeOutAndLeaveNullSlots) {
    Args a({"prog", "-thresh", "0.3", "-dont_show", "img.jpg"});
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.argv.data(), "-thresh", 0.25f), 0.3f);
    EXPECT_EQ(a.text(), "prog -dont_show img.jpg ~ ~");
    EXPECT_EQ(find_flag_argument(a.argc(), a.argv.data(), "-dont_show"), 1);
    EXPECT_EQ(a.text(), "prog img.jpg ~ ~ ~");
    EXPECT_EQ(find_flag_argument(a.argc(), a.argv.data(), "-dont_show"), 0);
    EXPECT_EQ(a.text(), "prog img.jpg ~ ~ ~");
}

struct ValueCase {
    const char *what;
    std::vector<std::string> args;
    const char *name;
    int result;  // find_int_argument with default -7
    const char *left;
};

TEST(Arguments, IntReaderFindsRemovesOrDefaults) {
    const ValueCase cases[] = {
        {"found", {"p", "-n", "12", "x"}, "-n", 12, "p x ~ ~"},
        {"not a number", {"p", "-n", "abc"}, "-n", 0, "p ~ ~"},
        {"number prefix", {"p", "-n", "416abc"}, "-n", 416, "p ~ ~"},
        {"absent", {"p", "-m", "3"}, "-n", -7, "p -m 3"},
        {"name in last slot", {"p", "x", "-n"}, "-n", -7, "p x -n"},
        {"name before an emptied slot", {"p", "-n", "~", "~"}, "-n", -7, "p -n ~ ~"},
        {"first of two", {"p", "-n", "1", "-n", "2"}, "-n", 1, "p -n 2 ~ ~"},
        {"value that looks like a name", {"p", "-n", "-n", "5"}, "-n", 0, "p 5 ~ ~"},
        {"exact match only", {"p", "-nn", "4"}, "-n", -7, "p -nn 4"},
        {"skips emptied slots", {"~", "-n", "9"}, "-n", 9, "~ ~ ~"},
    };
    for (const auto &c : cases) {
        Args a(c.args);
        EXPECT_EQ(find_int_argument(a.argc(), a.argv.data(), c.name, -7), c.result) << c.what;
        EXPECT_EQ(a.text(), c.left) << c.what;
    }
}

TEST(Arguments, StringReaderReturnsTheEntryItselfOrTheDefault) {
    Args a({"p", "-out", "res.json", "cfg"});
    char *entry = a.argv[2];
    EXPECT_EQ(find_string_argument(a.argc(), a.argv.data(), "-out", "none"), entry);
    EXPECT_EQ(a.text(), "p cfg ~ ~");
    EXPECT_STREQ(find_string_argument(a.argc(), a.argv.data(), "-out", "none"), "none");
    EXPECT_EQ(find_string_argument(a.argc(), a.argv.data(), "-out", nullptr), nullptr);
    EXPECT_FLOAT_EQ(find_float_argument(a.argc(), a.argv.data(), "-t", 0.5f), 0.5f);
    EXPECT_EQ(a.text(), "p cfg ~ ~");
}

TEST(Arguments, RemoveArgumentShiftsAndEmptiesTheLastSlot) {
    Args a({"a", "b", "c"});
    remove_argument(a.argc(), a.argv.data(), 2);
    EXPECT_EQ(a.text(), "a b ~");
    remove_argument(a.argc(), a.argv.data(), 0);
    EXPECT_EQ(a.text(), "b ~ ~");

    // An index outside the array removes nothing and writes nothing (not even the last slot or the one before).
    Args b({"guard", "x", "y"});
    char **inner = b.argv.data() + 1;
    remove_argument(2, inner, 2);
    remove_argument(2, inner, -1);
    remove_argument(0, inner, 0);
    EXPECT_EQ(b.text(), "guard x y");
}

}  // namespace qxt_core_test_args
}  // namespace
