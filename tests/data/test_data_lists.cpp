// Path lists and names files, and what every text reader shares: a byte-order mark skipped, binary files refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/option_list.h"
#include "core/tree.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/fixture_file.h"
#include "network/parser.h"

namespace {
namespace qxt_data_test_data_lists {

// A list's blank lines name no picture and are left out; a names file keeps every line, since names are indexed by
// class id.
TEST(ReadPathList, LinesInOrderWithoutLineEnds) {
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> paths, names;
    } cases[] = {
        {"paths_crlf", "a\r\nb", {"a", "b"}, {"a", "b"}},
        {"paths_empty", "", {}, {}},
        {"paths_blank_line", "x.jpg\n\ny.jpg\n", {"x.jpg", "y.jpg"}, {"x.jpg", "", "y.jpg"}},
        {"paths_blank_tail", "x.jpg\n \t\n\r\n", {"x.jpg"}, {"x.jpg", " \t", ""}},
        {"paths_blank_only", "\n\n", {}, {"", ""}},
    };
    for (const auto &c : cases) {
        std::string path = write_fixture(c.name, c.text);
        list *l = read_path_list(path.c_str());
        std::vector<std::string> got;
        for (list_node *n = l->front; n; n = n->next) got.emplace_back(static_cast<char *>(n->value));
        EXPECT_EQ(got, c.paths) << c.name;
        free_list_contents(l);
        free_list(l);

        int count = -1;
        char **names = get_label_names_counted(path.c_str(), &count);
        ASSERT_EQ(count, static_cast<int>(c.names.size())) << c.name;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(names[i], c.names[i]);
            std::free(names[i]);
        }
        std::free(names);
    }
}

// Every text reader, one row each: what it reads first from a small file of its kind.
struct text_reader {
    const char *kind, *text;
    std::string (*first)(const char *path);
};

std::string first_cfg_entry(const char *path) {
    list *sections = read_cfg(path);
    auto *s = static_cast<cfg_section *>(sections->front->value);
    std::string got = std::string(s->type) + " " + static_cast<option_entry *>(s->options->front->value)->key;
    for (list_node *n = sections->front; n; n = n->next) free_section(static_cast<cfg_section *>(n->value));
    free_list(sections);
    return got;
}

std::string first_data_entry(const char *path) {
    list *options = read_data_cfg(path);
    auto *e = static_cast<option_entry *>(options->front->value);
    std::string got = std::string(e->key) + "=" + e->value;
    free_list_contents_kvp(options);
    free_list(options);
    return got;
}

std::string first_name(const char *path) {
    int count = 0;
    char **names = get_label_names_counted(path, &count);
    std::string got = names[0];
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
    return got;
}

std::string first_path(const char *path) {
    list *l = read_path_list(path);
    std::string got = static_cast<char *>(l->front->value);
    free_list_contents(l);
    free_list(l);
    return got;
}

std::string first_tree_node(const char *path) {
    tree *t = read_tree(path);
    std::string got = t->names[0];
    free_tree(t);
    return got;
}

std::string first_map_entry(const char *path) {
    int count = 0;
    int *map = read_map_counted(path, &count);
    std::string got = std::to_string(map[0]);
    std::free(map);
    return got;
}

std::string first_csv_field(const char *path) {
    matrix m = csv_to_matrix(path);
    std::string got = std::to_string(static_cast<int>(m.vals[0][0]));
    free_matrix(m);
    return got;
}

const text_reader kTextReaders[] = {
    {"cfg file", "[net]\nwidth=8\n", first_cfg_entry},
    {"data file", "classes = 2\nnames=x.names\n", first_data_entry},
    {"names file", "cat\ndog\n", first_name},
    {"list file", "a.jpg\nb.jpg\n", first_path},
    {"tree file", "animal -1\ncat 0\n", first_tree_node},
    {"map file", "3\n1\n", first_map_entry},
    {"CSV file", "4,5\n6,7\n", first_csv_field},
};

// Some editors begin a UTF-8 file with a byte-order mark: every reader reads such a file as the same file without.
TEST(TextReaders, AByteOrderMarkIsSkippedByEveryReader) {
    for (const text_reader &r : kTextReaders) {
        const std::string plain = write_fixture("plain_text", r.text);
        const std::string marked = write_fixture("marked_text", std::string("\xEF\xBB\xBF") + r.text);
        const std::string expected = r.first(plain.c_str());
        EXPECT_EQ(r.first(marked.c_str()), expected) << r.kind;
        // Only at the start: elsewhere the bytes are text like any other (a map file's lines are class ids, so
        // there they are a line that is not a number: refused with the map readers' other slips).
        if (std::string(r.kind) == "map file") continue;
        const std::string inner = write_fixture("inner_mark", std::string(r.text) + "\xEF\xBB\xBF\n");
        EXPECT_EQ(r.first(inner.c_str()), expected) << r.kind;
    }
}

// A weights file or a picture named where a text file belongs (cfg and weights swapped) is refused by name as
// not that kind of file, without its bytes echoed; text in other encodings and with tabs and carriage returns
// is read.
TEST(TextReadersDeathTest, BinaryFilesAreRefusedByEveryReader) {
    const std::string weights("\0\0\0\0\2\0\0\0\5\0\0\0\x40\0\0\0\0\0\0\0\x3f\x80\0\0", 24);
    const struct {
        const char *name;
        std::string bytes, where;
    } files[] = {
        {"weights", weights, "byte 0 is 0x00"},
        {"png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "byte 8 is 0x00"},
        {"marked weights", "\xEF\xBB\xBF" + weights, "byte 3 is 0x00"},
        {"text then a control byte", "[net]\nwidth=8\x02\n", "byte 13 is 0x02"},
        {"a NUL after a long comment", std::string(70000, '#') + std::string("\n\0", 2), "byte 70001 is 0x00"},
    };
    for (const text_reader &r : kTextReaders) {
        for (const auto &f : files) {
            const std::string path = write_fixture("binary_text", f.bytes);
            EXPECT_EXIT(r.first(path.c_str()), ::testing::ExitedWithCode(1),
                        "^Config file error: [^\n]*binary_text is not a " + std::string(r.kind) + ": it is binary \\(" +
                            f.where + "\\), not text\n$")
                << r.kind << ", " << f.name;
        }
        if (std::string(r.kind) == "map file") continue;  // its lines are class ids: words are refused there
        const std::string latin =
            write_fixture("latin_text", std::string(r.text) + "caf\xE9\tna\xC3\xAFve\r\n\x1B[0m\f\n");
        EXPECT_EQ(r.first(latin.c_str()), r.first(write_fixture("plain_text", r.text).c_str())) << r.kind;
    }
}

TEST(GetLabelNames, ArrayOfLinesWithoutCount) {
    std::string path = write_fixture("names_plain", "person\nbicycle\n");
    char **names = get_label_names(path.c_str());
    EXPECT_STREQ(names[0], "person");
    EXPECT_STREQ(names[1], "bicycle");
    std::free(names[0]);
    std::free(names[1]);
    std::free(names);
}

TEST(DataListsDeathTest, MissingFileIsFatal) {
    EXPECT_EXIT(read_path_list("/nonexistent/a.list"), ::testing::ExitedWithCode(1),
                "^Couldn't open file: /nonexistent/a.list\n$");
    EXPECT_EXIT(get_label_names_counted("/nonexistent/b.names", nullptr), ::testing::ExitedWithCode(1),
                "^Couldn't open file: /nonexistent/b.names\n$");
}

}  // namespace qxt_data_test_data_lists
}  // namespace
