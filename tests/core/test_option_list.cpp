// Option lists, data files and metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/fixture_file.h"
#include "core/option_list.h"
#include "quillax.h"

namespace {
namespace qxt_core_test_option_list {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Owns an option list read from a fixture written with the given text.
struct DataFile {
    // Freed by the destructor. A copy of the struct would share this pointer and free it twice, so
    // tests keep it as a plain local.
    list *options;
    std::string errors;  // what reading printed on standard error
    DataFile(const std::string &name, const std::string &text) {
        std::string path = write_fixture(name, text);
        // Capturing starts just before the read and ends right after it, so errors holds only what
        // read_data_cfg printed.
        CaptureStderr();
        options = read_data_cfg(path.c_str());
        errors = GetCapturedStderr();
    }
    ~DataFile() {
        // The entries are reached through the list's nodes, so they must be released before the
        // list itself.
        free_list_contents_kvp(options);
        free_list(options);
    }
    // Returns the report on entries that no lookup has asked for. Call it after the lookups, since
    // what they found is left out.
    std::string unused() const {
        CaptureStderr();
        option_unused(options);
        return GetCapturedStderr();
    }
};

TEST(ReadDataCfg, SplitsStripsSkipsAndRefuses) {
    DataFile d("cfg_mixed",
               "classes = 80\n"
               "# a comment\n"
               "key=\n"
               "; another\n"
               "\n"
               "batch=64 # comment\r\n"
               "a=b=c\n"
               "flag\n"
               "=v\n"
               "[net]\n"
               "x=12.5\n"
               "y=abc\n"
               "z=416abc");
    // Only the refused line is reported, with its physical line number and its key.
    EXPECT_EQ(d.errors, "Config file error line 3, could parse: key\n");
    // The entries are classes, batch, a, flag, the empty key, [net], x, y and z. Comments, the
    // blank line and the refused "key=" add none.
    EXPECT_EQ(d.options->size, 9);
    // Blanks are removed inside the line too, so "64 # comment" is kept as "64#comment". The split
    // is at the first '=', which leaves "b=c" as the value of a.
    const std::pair<const char *, const char *> values[] = {
        {"classes", "80"}, {"batch", "64#comment"}, {"a", "b=c"}, {"", "v"}, {"x", "12.5"}};
    for (const auto &[k, v] : values) EXPECT_STREQ(option_find(d.options, k), v) << k;
    // A line without '=' is stored as a key with no value, so looking it up gives null.
    EXPECT_EQ(option_find(d.options, "[net]"), nullptr);
    // Keys are matched with regard to case.
    EXPECT_EQ(option_find(d.options, "Classes"), nullptr);
    // A comment after a number is not part of it.
    const std::pair<const char *, int> ints[] = {{"classes", 80}, {"batch", 64}};
    for (const auto &[k, v] : ints) EXPECT_EQ(option_find_int_quiet(d.options, k, -1), v) << k;
    EXPECT_FLOAT_EQ(option_find_float_quiet(d.options, "x", 0), 12.5f);
}

// Numbers are read whole: a comment after them is not part of them, a fraction cut off only where a number is
// stored into an int, and lists entry by entry.
TEST(OptionNumbers, ReadWholeWithinTheirRange) {
    // The texts cover both comment signs, a plus sign, an exponent, fractions on either side of
    // zero, and two lists.
    DataFile d("numbers_read", "a = 16 # filters\nb=-7;note\nc=+3\nf=.5e1\nt=-0.9\nu=1.99\nl=1, 2,3#x\nr=0.5,4\n");
    EXPECT_EQ(option_find_int_quiet(d.options, "a", 0, kPositiveInt), 16);
    EXPECT_EQ(option_find_int_quiet(d.options, "b", 0), -7);
    // A range whose two ends are equal lets through only that number, so this also checks that
    // both ends belong to it.
    EXPECT_EQ(option_find_int_quiet(d.options, "c", 0, integer_range{3, 3}), 3);
    EXPECT_FLOAT_EQ(option_find_float_quiet(d.options, "f", 0, real_range{5, 5}), 5.0f);
    // Truncated toward zero: -0.9 gives 0, 1.99 gives 1.
    EXPECT_EQ(option_find_float_as_int_quiet(d.options, "t", 9, kNonNegativeInt), 0);
    // The range applies to the number after the cut: 1.99 becomes 1, which is a valid flag.
    EXPECT_EQ(option_find_float_as_int_quiet(d.options, "u", 9, kFlag), 1);
    std::vector<int> ints;
    ASSERT_TRUE(option_find_int_list(d.options, "l", kPositiveInt, &ints));
    EXPECT_EQ(ints, (std::vector<int>{1, 2, 3}));
    std::vector<float> reals;
    ASSERT_TRUE(option_find_float_list(d.options, "r", kPositiveReal, &reals));
    EXPECT_EQ(reals, (std::vector<float>{0.5f, 4.0f}));
    // A missing key returns false and does not touch the vector, so a caller can fill in its
    // defaults beforehand.
    EXPECT_FALSE(option_find_int_list(d.options, "missing", kAnyInt, &ints));
    EXPECT_EQ(ints.size(), 3u);  // left alone
}

TEST(OptionNumbersDeathTest, AnythingElseNamesTheFileLineAndKey) {
    const std::string path = write_fixture("numbers_refused.data",
                                           "classes=abc\ntop=16x\nn=12.5\nz=0\nf=1e39\nh=2\nl=1,,3\n");
    const struct {
        // The lambdas capture nothing, so they convert to plain function pointers and fit in one
        // table.
        void (*lookup)(list *);
        // This becomes part of a regular expression, which is why the plus sign in the float limit
        // is escaped.
        const char *message;
    } cases[] = {
        {[](list *l) { option_find_int(l, "classes", 2, kPositiveInt); },
         "line 1, classes: 'abc' is not an integer of at least 1\n"},
        {[](list *l) { option_find_int(l, "top", 1, kPositiveInt); },
         "line 2, top: '16x' is not an integer of at least 1\n"},
        {[](list *l) { option_find_int_quiet(l, "n", 0); }, "line 3, n: '12.5' is not an integer\n"},
        {[](list *l) { option_find_int_quiet(l, "z", 1, kPositiveInt); },
         "line 4, z: '0' is out of range: it must be an integer of at least 1\n"},
        {[](list *l) { option_find_float_quiet(l, "f", 0); },
         "line 5, f: '1e39' is out of range: a float holds numbers of size up to 3.40282e\\+38\n"},
        {[](list *l) { option_find_float_as_int_quiet(l, "h", 0, kFlag); },
         "line 6, h: '2' is out of range: it must be a number above -1 and below 2\n"},
        {[](list *l) {
             // The empty entry between the two commas of "1,,3" is counted and refused as entry 2,
             // not skipped.
             std::vector<int> v;
             option_find_int_list(l, "l", kAnyInt, &v);
         },
         "line 7, l: entry 2 of 3: '' is not an integer\n"},
    };
    for (const auto &c : cases) {
        // The file is read inside the child process, so each case gets a fresh list and the parent
        // has nothing to free.
        auto run = [&] {
            list *options = read_data_cfg(path.c_str());
            c.lookup(options);
        };
        // The message must open standard error, and ".*" covers whatever directory the fixture was
        // written to.
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                    std::string("^Config file error: .*numbers_refused.data, ") + c.message)
            << c.message;
    }
    // The data file's classes, as every command reads them through get_metadata.
    EXPECT_EXIT(get_metadata(path.c_str()), ::testing::ExitedWithCode(1),
                "numbers_refused.data, line 1, classes: 'abc' is not an integer of at least 1");
}

TEST(ReadDataCfg, EmptyFileGivesEmptyList) {
    // An empty file is no error: it gives a list without nodes and prints nothing.
    DataFile d("cfg_empty", "");
    EXPECT_EQ(d.options->size, 0);
    EXPECT_EQ(d.options->front, nullptr);
    EXPECT_EQ(d.options->back, nullptr);
    EXPECT_EQ(d.errors, "");
}

TEST(ReadDataCfgDeathTest, MissingFileIsFatal) {
    // Unlike a malformed line, which is reported and passed over, a file that cannot be opened
    // ends the program.
    EXPECT_EXIT(read_data_cfg("/nonexistent/qx.data"), ::testing::ExitedWithCode(1),
                "^Couldn't open file: /nonexistent/qx.data\n$");
}

struct DefaultCase {
    const char *what;
    // Returns text, so that integer, float and string lookups can share one table.
    std::string (*lookup)(list *);
    std::string result;
    // The whole expected output on standard error; empty where the lookup must stay silent.
    std::string message;
};

TEST(OptionLookups, DefaultsAreAnnouncedUnlessQuiet) {
    // "flag" has no value, so a lookup falls back to the default just as it does for a key that is
    // absent.
    DataFile d("cfg_defaults", "flag\nk=1\n");
    // Silence has three causes here: a quiet lookup, a null string default, and a key that was
    // found.
    const DefaultCase cases[] = {
        {"int key-only", [](list *l) { return std::to_string(option_find_int(l, "flag", 5)); }, "5",
         "flag: Using default '5'\n"},
        {"int missing", [](list *l) { return std::to_string(option_find_int(l, "n", -3)); }, "-3",
         "n: Using default '-3'\n"},
        {"int quiet", [](list *l) { return std::to_string(option_find_int_quiet(l, "n", 7)); }, "7", ""},
        {"float", [](list *l) { return std::to_string(option_find_float(l, "f", 0.25f)); }, "0.250000",
         "f: Using default '0.250000'\n"},
        {"float quiet", [](list *l) { return std::to_string(option_find_float_quiet(l, "f", 0.5f)); }, "0.500000", ""},
        {"str", [](list *l) { return std::string(option_find_str(l, "s", "dflt")); }, "dflt", "s: Using default 'dflt'\n"},
        {"str null default", [](list *l) { return std::string(option_find_str(l, "s", nullptr) ? "set" : "null"); },
         "null", ""},
        {"str quiet", [](list *l) { return std::string(option_find_str_quiet(l, "s", "q")); }, "q", ""},
        {"str found", [](list *l) { return std::string(option_find_str(l, "k", "dflt")); }, "1", ""},
    };
    for (const auto &c : cases) {
        CaptureStderr();
        std::string got = c.lookup(d.options);
        // Reading the captured text also ends the capture, so it comes after the lookup and before
        // the next round starts a new one.
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.what;
        EXPECT_EQ(got, c.result) << c.what;
    }
    // Both entries were asked for, the key-only one included.
    EXPECT_EQ(d.unused(), "");
}

TEST(OptionUnused, ReportsDuplicatesAndKeyOnlyLines) {
    DataFile d("cfg_unused", "k=1\nk=2\nflag\nused=3\n");
    // The first of two equal keys wins, and only that entry is marked as used.
    EXPECT_STREQ(option_find(d.options, "k"), "1");
    EXPECT_EQ(option_find_int(d.options, "used", 0), 3);
    // The later duplicate is never found; a key-only line prints an empty value.
    EXPECT_EQ(d.unused(), "Unused field: 'k = 2'\nUnused field: 'flag = '\n");
}

// Writes a names file and a data file naming it; returns the data file's path.
std::string metadata_fixture(const std::string &name, const std::string &names, const std::string &data_tail,
                             const char *key = "names") {
    // The names file is written first because its path goes into the data file.
    std::string names_path = write_fixture(name + ".names", names);
    return write_fixture(name + ".data", std::string(key) + " = " + names_path + "\n" + data_tail);
}

TEST(GetMetadata, ReadsNamesAndClasses) {
    // The names file always holds three names, while classes runs from 3 down to 1: surplus names
    // are allowed. Both "names" and "labels" work as the key.
    const struct {
        const char *name;
        const char *key;
        std::string tail;
        int classes;
    } cases[] = {
        {"meta_names", "names", "classes=3\n", 3},
        {"meta_labels", "labels", "classes = 2\n", 2},
        {"meta_more_names", "names", "classes=1\n", 1},
    };
    for (const auto &c : cases) {
        // The first name ends in "\r\n" and the last has no line end, so the comparisons below
        // also check that line ends are cut off.
        std::string path = metadata_fixture(c.name, "cat\r\ndog\nbird", c.tail, c.key);
        CaptureStdout();
        metadata m = get_metadata(path.c_str());
        std::string out = GetCapturedStdout();
        EXPECT_EQ(m.classes, c.classes) << c.name;
        ASSERT_NE(m.names, nullptr) << c.name;
        EXPECT_STREQ(m.names[0], "cat");
        EXPECT_STREQ(m.names[2], "bird");
        EXPECT_NE(out.find("Loaded - names_list: "), std::string::npos) << out;
        EXPECT_NE(out.find(", classes = " + std::to_string(c.classes) + " \n"), std::string::npos) << out;
        // Three names were read whatever classes says, so the loop must not stop at m.classes.
        for (int i = 0; i < 3; ++i) std::free(m.names[i]);
        std::free(m.names);
    }
}

TEST(GetMetadata, WithoutNamesOrClassesSaysSo) {
    std::string path = write_fixture("meta_none.data", "train=x.list\n");
    CaptureStderr();
    metadata m = get_metadata(path.c_str());
    // The names are looked up before the classes, and the order of the two messages shows it.
    // Neither gap is fatal: classes becomes 2 and names stays null.
    EXPECT_EQ(GetCapturedStderr(), "No names or labels found\nclasses: Using default '2'\n");
    EXPECT_EQ(m.classes, 2);
    EXPECT_EQ(m.names, nullptr);
}

TEST(GetMetadataDeathTest, FewerNamesThanClassesIsFatal) {
    // Two names for three classes would leave class 2 without a name, so loading stops.
    std::string path = metadata_fixture("meta_short", "cat\ndog\n", "classes=3\n");
    EXPECT_EXIT(get_metadata(path.c_str()), ::testing::ExitedWithCode(1),
                "holds 2 names, fewer than classes = 3 in .*meta_short.data\n"
                "Quillax error location: src/option_list, get_metadata, line #[0-9]+\nToo few class names: ");
}

TEST(GetMetadataDeathTest, MissingNamesFileIsFatal) {
    // A names entry that points to no file is fatal, unlike having no such entry at all.
    std::string path = write_fixture("meta_missing.data", "names=/nonexistent/x.names\nclasses=1\n");
    EXPECT_EXIT(get_metadata(path.c_str()), ::testing::ExitedWithCode(1), "Couldn't open file: /nonexistent/x.names\n");
}

}  // namespace qxt_core_test_option_list
}  // namespace
