// Text, path and descriptor utilities.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "data/fixture_file.h"
#include "core/utils.h"

namespace {
namespace qxt_core_test_utils_text {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using TextCase = std::pair<std::string, std::string>;

TEST(Text, StripFamilyAndTrimWorkInPlace) {
    std::string s = " a\tb\r\n c\t";
    strip_line_breaks_and_tabs(s.data());
    // The functions edit the characters but cannot change the size of the std::string, so results
    // are compared as C strings up to the new terminator. Spaces stay; only tabs, carriage returns
    // and line feeds go.
    EXPECT_STREQ(s.c_str(), " ab c");
    s = "a,b,,c";
    // The return value is the length that remains: "a,b,,c" has six characters and loses three
    // commas.
    EXPECT_EQ(strip_char(s.data(), ','), 3);
    EXPECT_STREQ(s.c_str(), "abc");

    const std::string long_text(10000, 'x');
    const TextCase trims[] = {
        {"  a b \t", "a b"}, {"   ", ""}, {"", ""}, {"\tx", "x"}, {"x y", "x y"},
        // No length limit: text past 8191 characters stays.
        {"  " + long_text + " ", long_text},
    };
    for (const auto &[in, out] : trims) {
        // trim writes into its argument, so it gets a copy and the table entry stays intact for
        // the failure message.
        std::string t = in;
        trim(t.data());
        EXPECT_STREQ(t.c_str(), out.c_str()) << '"' << in.substr(0, 20) << '"';
    }
}

TEST(Text, CopyStringAndFreePtrs) {
    EXPECT_EQ(copy_string(nullptr), nullptr);
    const char *original = "abc";
    // free_ptrs releases the two strings and then the array that holds them, so the array has to
    // come from malloc and not from new or the stack.
    void **ptrs = static_cast<void **>(std::malloc(2 * sizeof(void *)));
    ptrs[0] = copy_string(original);
    ptrs[1] = copy_string("");
    EXPECT_NE(ptrs[0], original);
    EXPECT_STREQ(static_cast<char *>(ptrs[0]), "abc");
    free_ptrs(ptrs, 2);  // a leak here shows under the sanitizer build
}

// out_any is what find_replace gives and out_suffix what find_replace_suffix gives for the same
// three inputs.
struct ReplaceCase {
    const char *str, *orig, *rep, *out_any, *out_suffix;
};

// The suffix form replaces only when the first occurrence is also the end of the text. In
// "a.jpg.jpg" the first ".jpg" sits in the middle, so find_replace gives "a.txt.jpg" and the
// suffix form leaves the text as it was. An empty replacement deletes the match.
TEST(FindReplace, FirstOccurrenceOnlyAndSuffixRule) {
    const ReplaceCase cases[] = {
        {"data/images/x.jpg", "images", "labels", "data/labels/x.jpg", "data/images/x.jpg"},
        {"a.jpg.jpg", ".jpg", ".txt", "a.txt.jpg", "a.jpg.jpg"},
        {"x.png", ".png", ".txt", "x.txt", "x.txt"},
        {"abc", "zz", "y", "abc", "abc"},
        {"", "a", "b", "", ""},
        {"aaa", "a", "", "aa", "aaa"},
    };
    for (const auto &c : cases) {
        // The calls below pass no capacity, so this buffer must hold the longest result of the
        // table. Keep new cases under 64 characters.
        char out[64];
        find_replace(c.str, c.orig, c.rep, out);
        EXPECT_STREQ(out, c.out_any) << c.str;
        find_replace_suffix(c.str, c.orig, c.rep, out);
        EXPECT_STREQ(out, c.out_suffix) << c.str;
        // The output may be the input buffer itself.
        std::strcpy(out, c.str);
        find_replace(out, c.orig, c.rep, out);
        EXPECT_STREQ(out, c.out_any) << c.str << " in place";
    }
}

// A 4096-byte buffer followed by guard bytes that no writer may touch.
struct GuardedBuffer {
    // The 64 bytes after the buffer hold '#'. A stray write there changes one of them, and
    // guard_intact() then reports it without depending on a crash.
    std::vector<char> bytes = std::vector<char>(QX_PATH_BUFFER + 64, '#');
    char *data() { return bytes.data(); }
    bool guard_intact() const {
        for (std::size_t i = QX_PATH_BUFFER; i < bytes.size(); ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
};

TEST(FindReplace, OutputIsCutToItsCapacity) {
    // The input has 8 + 5000 + 4 = 5012 characters, more than the 4096-byte buffer holds, so the
    // result is cut to 4095 characters and a terminator.
    const std::string input = "/images/" + std::string(5000, 'p') + ".jpg";
    GuardedBuffer exported;
    find_replace(input.c_str(), "/images/", "/labels/", exported.data());
    EXPECT_TRUE(exported.guard_intact());
    EXPECT_EQ(std::strlen(exported.data()), QX_PATH_BUFFER - 1);
    EXPECT_EQ(std::string(exported.data(), 8), "/labels/");

    char small[6];
    // Six bytes leave room for five characters and the terminator: "XYbcdefgh" is cut to "XYbcd".
    // The suffix call below first yields "abcdef" and then loses its last character in the same
    // way.
    find_replace("abcdefgh", "a", "XY", small, sizeof small);
    EXPECT_STREQ(small, "XYbcd");
    find_replace_suffix("abcdefgh", "gh", "", small, sizeof small);
    EXPECT_STREQ(small, "abcde");
}

// One image path, the label path expected for it and the exact text expected on standard error,
// which is empty when the path is recognised.
struct LabelCase {
    const char *image;
    const char *label;
    const char *warning;  // expected standard error
};

// Only the listed dataset folders turn into "labels"; a plain "d/images" keeps its name and just
// the extension changes. Surrounding blanks are trimmed. In "dir.jpg/a.jpg" the first ".jpg"
// belongs to the folder, so the suffix rule changes nothing and the warning appears. The name
// ".txt" alone is reported as too short.
TEST(LabelPath, FolderAndExtensionTable) {
    const char *infer = "Failed to infer label file name (check image extension is supported): ";
    // These two strings are named variables because the table keeps only their c_str() pointers,
    // which must stay valid through the loop.
    const std::string gif = std::string(infer) + "x.gif \n";
    const std::string dir = std::string(infer) + "dir.jpg/a.jpg \n";
    const LabelCase cases[] = {
        {"data/coco/images/train2017/0001.jpg", "data/coco/labels/train2017/0001.txt", ""},
        {"data/coco/images/val2017/0001.png", "data/coco/labels/val2017/0001.txt", ""},
        {"c/images/train2014/a.JPG", "c/labels/train2014/a.txt", ""},
        {"c/images/val2014/a.jpeg", "c/labels/val2014/a.txt", ""},
        {"voc/JPEGImages/a.JPEG", "voc/labels/a.txt", ""},
        {"C:\\d\\images\\train2017\\a.bmp", "C:\\d\\labels\\train2017\\a.txt", ""},
        {"C:\\d\\images\\val2017\\a.BMP", "C:\\d\\labels\\val2017\\a.txt", ""},
        {"C:\\d\\images\\train2014\\a.ppm", "C:\\d\\labels\\train2014\\a.txt", ""},
        {"C:\\d\\images\\val2014\\a.PPM", "C:\\d\\labels\\val2014\\a.txt", ""},
        {"C:\\voc\\JPEGImages\\a.tiff", "C:\\voc\\labels\\a.txt", ""},
        {"d/images/x.TIFF", "d/images/x.txt", ""},
        {"d/images/x.PNG", "d/images/x.txt", ""},
        {"  a.jpg.png\t", "a.jpg.txt", ""},
        {"x.gif", "x.gif", gif.c_str()},
        {"dir.jpg/a.jpg", "dir.jpg/a.jpg", dir.c_str()},
        {".jpg", ".txt", "Label file name is too short: .txt \n"},
    };
    for (const auto &c : cases) {
        char out[QX_PATH_BUFFER];
        CaptureStderr();
        image_path_to_label_path(c.image, out);
        EXPECT_EQ(GetCapturedStderr(), c.warning) << c.image;
        EXPECT_STREQ(out, c.label) << c.image;
    }
}

TEST(LabelPath, LongPathWritesNothingPastTheBuffer) {
    const std::string image = "data/images/train2017/" + std::string(5000, 'n') + ".jpg";
    GuardedBuffer out;
    CaptureStderr();
    image_path_to_label_path(image.c_str(), out.data());
    std::string warning = GetCapturedStderr();
    EXPECT_TRUE(out.guard_intact());
    EXPECT_EQ(std::strlen(out.data()), QX_PATH_BUFFER - 1);
    EXPECT_EQ(std::string(out.data(), 22), "data/labels/train2017/");
    // The cut removes the ".jpg" at the end, so no extension is left to replace. The folder, which
    // lies within the first 22 characters, is still changed.
    EXPECT_NE(warning.find("Failed to infer label file name"), std::string::npos);
}

TEST(Names, PathStemAndHashes) {
    // The stem starts after the last slash or backslash and ends at the first dot that follows, so
    // "small.net.cfg" gives "small" and the dot in the folder "b.c" does not count. A path that
    // ends in a separator has an empty stem.
    const TextCase stems[] = {{"C:\\nets\\tiny.cfg", "tiny"}, {"a/b.c/d", "d"}, {"cfg/small.net.cfg", "small"},
                              {"x", "x"}, {"dir/", ""}, {"/a\\b/c\\e.f.g", "e"}};
    for (const auto &[path, stem] : stems) {
        char *s = path_stem(path.c_str());
        EXPECT_STREQ(s, stem.c_str()) << path;
        // The stem is a separate allocation that the caller has to free.
        std::free(s);
    }
    // Each step is hash * 33 + character, starting from 5381: for "a" that is 177573 + 97 =
    // 177670. The "\xff" case fixes the character as signed: 177573 - 1 = 177572, where an
    // unsigned one would give 177828.
    const std::pair<const char *, std::uint32_t> hashes[] = {
        {"", 5381u}, {"a", 177670u}, {"abc", 193485963u}, {"\xff", 177572u},
        // Wraps around 32 bits.
        {"abcdefghijklmnop", 0xf814aa8du}};
    for (const auto &[text, hash] : hashes) EXPECT_EQ(hash_string_djb2(text), hash) << text;
}

TEST(Names, Base36StreamUrlAndCsvFields) {
    // Letters map as c - 'a' + 10 with no range check, so 'A' gives 65 - 97 + 10 = -22. In the
    // other direction, a value past 35 becomes '.'.
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'z', 35}, {'A', -22}};
    for (const auto &[c, v] : digits) EXPECT_EQ(base36_char_to_int(c), v) << c;
    const std::pair<int, char> chars[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {35, 'z'}, {36, '.'}};
    for (const auto &[v, c] : chars) EXPECT_EQ(int_to_base36_char(v), c) << v;
    EXPECT_EQ(is_stream_url("rtsp://cam/1"), 1);
    EXPECT_EQ(is_stream_url("video.mp4"), 0);
    // The count is the number of commas plus one, so even an empty line has one field.
    EXPECT_EQ(count_csv_fields(""), 1);
    EXPECT_EQ(count_csv_fields("a,b,,c"), 4);
}

// Copies the values out, so the result stays usable after the list is freed. It fits only lists
// whose values are C strings.
std::vector<std::string> strings_of(list *l) {
    std::vector<std::string> out;
    for (list_node *n = l->front; n; n = n->next) out.emplace_back(static_cast<char *>(n->value));
    return out;
}

TEST(Names, SplitCsvAndSplitString) {
    std::string line = "a,\"b,c\",,d";
    list *fields = split_csv_line(line.data());
    // A comma inside quotes does not split, and the quotes stay part of the field. Two commas in a
    // row give an empty field.
    EXPECT_EQ(strings_of(fields), (std::vector<std::string>{"a", "\"b,c\"", "", "d"}));
    // The fields are allocated one by one, so the contents are freed before the list nodes that
    // point to them.
    free_list_contents(fields);
    free_list(fields);

    std::string empty;
    fields = split_csv_line(empty.data());
    EXPECT_EQ(strings_of(fields), (std::vector<std::string>{""}));
    free_list_contents(fields);
    free_list(fields);

    std::string s = "a:b::c";
    list *parts = split_string(s.data(), ':');
    // split_string hands out pointers into the text it was given. Hence s has to outlive the list,
    // and only the nodes are freed at the end, not the contents.
    EXPECT_EQ(parts->front->value, s.data());
    EXPECT_EQ(strings_of(parts), (std::vector<std::string>{"a", "b", "", "c"}));
    free_list(parts);
}

TEST(Files, ReadMapAndCreateDirectory) {
    std::string path = write_fixture("map.txt", "3\n-1\n 7 \r\n");
    int *map = read_map(path.c_str());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0], 3);
    EXPECT_EQ(map[1], -1);
    // Blanks and a carriage return around the number are accepted.
    EXPECT_EQ(map[2], 7);
    std::free(map);
    EXPECT_EQ(read_map(write_fixture("map_empty.txt", "").c_str()), nullptr);

    // The process id keeps parallel runs from colliding on the same directory.
    std::string dir = ::testing::TempDir() + "qx_dir_" + std::to_string(getpid());
    EXPECT_EQ(create_directory(dir.c_str(), 0), 0);
    struct stat st {};
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory exists by now, so a second creation has to report failure.
    EXPECT_NE(create_directory(dir.c_str(), 0), 0);
    rmdir(dir.c_str());
}

// A pipe whose ends close with the fixture.
struct Pipe {
    // -1 marks an end that is not open, which the close functions test first.
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() { close_write(), close_read(); }
    // Closes the end once and then marks it, so that a later call or the destructor does not close
    // a descriptor number that may have been reused. The result is -1 in either case.
    int close_write() { return fd[1] >= 0 ? (close(fd[1]), fd[1] = -1) : -1; }
    int close_read() { return fd[0] >= 0 ? (close(fd[0]), fd[0] = -1) : -1; }
};

TEST(Descriptors, RoundTripAndEndOfData) {
    Pipe p;
    // One thread can write everything before it reads because these few bytes fit in the pipe's
    // buffer; a larger amount could block.
    write_int(p.fd[1], -123456);
    write_all(p.fd[1], "hello", 5);
    EXPECT_EQ(try_write_all(p.fd[1], "xy", 2), 0);
    EXPECT_EQ(try_read_int(p.fd[0]), -123456);
    char buf[8] = {};
    read_all(p.fd[0], buf, 5);
    EXPECT_STREQ(buf, "hello");
    // Two bytes ("xy") and then the end: neither a partial int nor a successful read.
    p.close_write();
    // The failed read has used up the two bytes, so the next one meets the end at once and returns
    // 1. With the write end still open, both would wait forever.
    EXPECT_EQ(try_read_int(p.fd[0]), -1);
    EXPECT_EQ(try_read_all(p.fd[0], buf, 1), 1);
}

// An ignored signal would not interrupt a blocked read, so a real handler is needed, even an empty
// one.
void ignore_signal(int) {}

TEST(Descriptors, SplitAndInterruptedReadsStillGiveTheWholeInt) {
    // Handler without SA_RESTART, so the blocked read really returns EINTR.
    struct sigaction action {}, previous {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    Pipe p;
    // Four different bytes, so a lost or misplaced byte changes the number.
    const int value = 0x01020304;
    // Taken before the writer starts, since pthread_self() inside the lambda would name the writer
    // instead of the thread that reads.
    pthread_t reader = pthread_self();
    // The signals arrive at about 30 ms, with nothing read yet, and at 90 ms, with half of the int
    // read. The two halves follow at about 60 and 120 ms, so the read has to resume from both
    // states.
    std::thread writer([&] {
        const char *bytes = reinterpret_cast<const char *>(&value);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write_all(p.fd[1], bytes, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write_all(p.fd[1], bytes + 2, 2);
    });
    int got = try_read_int(p.fd[0]);
    // The join has to come before the old handler returns: a late SIGUSR1 under the default action
    // would end the test process.
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(got, value);
}

TEST(DescriptorsDeathTest, TransfersThatCannotCompleteAreFatal) {
    EXPECT_EXIT(
        {
            Pipe p;
            p.close_write();
            char c;
            read_all(p.fd[0], &c, 1);
        },
        ::testing::ExitedWithCode(1), "Quillax error location: src/utils, read_all, line #[0-9]+\nread failed");
    // With SIGPIPE at its default the signal would kill the child before write could return an
    // error. Ignoring it turns the closed read end into an ordinary "Broken pipe" failure.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            Pipe p;
            p.close_read();
            write_all(p.fd[1], "x", 1);
        },
        ::testing::ExitedWithCode(1), "Quillax error location: src/utils, write_all, line #[0-9]+\nwrite failed: Broken pipe");
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            Pipe p;
            p.close_read();
            write_int(p.fd[1], 1);
        },
        ::testing::ExitedWithCode(1), "Quillax error location: src/utils, write_int, line #[0-9]+\nwrite failed");
    EXPECT_EXIT(read_map("/nonexistent/map.txt"), ::testing::ExitedWithCode(1),
                "^Couldn't open file: /nonexistent/map.txt\n$");
    // A class id is a whole number: atoi would read "7abc" as 7 and "x" as class 0.
    const std::string map = write_fixture("map_slip.txt", "3\n7abc\n");
    EXPECT_EXIT(read_map(map.c_str()), ::testing::ExitedWithCode(1),
                map + ", line 2: '7abc' is not an integer");
}

TEST(Descriptors, TryWriteToAClosedPipeReportsFailure) {
    // This test runs in the main test process, not in a child, so the earlier setting is kept and
    // put back at the end.
    auto previous = signal(SIGPIPE, SIG_IGN);
    Pipe p;
    p.close_read();
    EXPECT_EQ(try_write_all(p.fd[1], "x", 1), 1);
    signal(SIGPIPE, previous);
}

// Whole decimal numbers only: a sign is part of the number; trailing text, fractions and values past long are not.
TEST(Text, WholeNumbersAndNothingElse) {
    const struct {
        const char *text;
        bool whole;
        long value;
    } cases[] = {
        {"19", true, 19},     {"-3", true, -3},     {"0", true, 0},        {"+7", true, 7},
        {"", false, 0},       {"19x", false, 0},    {"1.5", false, 0},     {"x", false, 0},
        {" 19 ", true, 19},   {"1 9", false, 0},    {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        // A start value that no case expects, so a call that reports success without storing a
        // number is noticed. When the text is refused, the value is not checked.
        long value = -99;
        EXPECT_EQ(read_whole_number(c.text, &value), c.whole) << "\"" << c.text << "\"";
        if (c.whole) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace qxt_core_test_utils_text
}  // namespace
