// Linked list, line reading and blank removal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/fixture_file.h"
#include "core/list.h"
#include "core/utils.h"

namespace {
namespace qxt_core_test_list {

// Walks the list both ways and checks that the links agree with size, front and back.
std::vector<int> values_checked(const list *l) {
    std::vector<int> forward;
    const list_node *last = nullptr;
    for (const list_node *n = l->front; n; n = n->next) {
        EXPECT_EQ(n->prev, last);
        forward.push_back(*static_cast<int *>(n->value));
        last = n;
    }
    EXPECT_EQ(last, l->back);
    EXPECT_EQ(static_cast<int>(forward.size()), l->size);
    return forward;
}

TEST(List, InsertPopKeepsLinksAndEnds) {
    int v[4] = {10, 20, 30, 40};
    list *l = make_list();
    EXPECT_EQ(l->size, 0);
    EXPECT_EQ(list_pop(l), nullptr);
    for (int &x : v) list_insert(l, &x);
    EXPECT_EQ(values_checked(l), (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(list_pop(l), &v[3]);
    EXPECT_EQ(values_checked(l), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(list_pop(l), &v[2]);
    EXPECT_EQ(list_pop(l), &v[1]);
    EXPECT_EQ(list_pop(l), &v[0]);
    // The last node gone: both ends null again, and the list is usable as new.
    EXPECT_EQ(l->size, 0);
    EXPECT_EQ(l->front, nullptr);
    EXPECT_EQ(l->back, nullptr);
    EXPECT_EQ(list_pop(l), nullptr);
    list_insert(l, &v[2]);
    EXPECT_EQ(values_checked(l), (std::vector<int>{30}));
    free_list(l);
}

TEST(List, ToArraySharesValuesInOrderAndLeavesListAlone) {
    list *l = make_list();
    void **empty = list_to_array(l);
    std::free(empty);
    for (int i = 0; i < 3; ++i) {
        int *p = static_cast<int *>(std::malloc(sizeof(int)));
        *p = i;
        list_insert(l, p);
    }
    void **a = list_to_array(l);
    EXPECT_EQ(l->size, 3);
    EXPECT_EQ(a[0], l->front->value);
    EXPECT_EQ(a[2], l->back->value);
    EXPECT_EQ(*static_cast<int *>(a[1]), 1);
    std::free(a);
    free_list_contents(l);
    free_list(l);
}

struct LineCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> lines;
};

TEST(Fgetl, ReadsWholeLinesWithoutTheirEnds) {
    const LineCase cases[] = {
        {"empty", "", {}},
        {"no_final_lf", "a\nlast", {"a", "last"}},
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
        {"empty_lines", "\n\nx\n", {"", "", "x"}},
        {"long", std::string(5000, 'q') + "\n" + std::string(1500, 'r'), {std::string(5000, 'q'), std::string(1500, 'r')}},
        // A carriage return second to last ends the line even without a line feed after it.
        {"cr_then_one", "ab\rc", {"ab"}},
        {"lone_cr_kept", "ab\r", {"ab\r"}},
        // A line starting with NUL reads as empty and the next line is not disturbed.
        {"leading_nul", std::string("\0abc\r\nnext\n", 11), {"", "next"}},
        {"only_nul", std::string("\0", 1), {""}},
    };
    for (const auto &c : cases) {
        std::string path = write_fixture(std::string("fgetl_") + c.name, c.bytes);
        FILE *f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<std::string> got;
        while (char *line = fgetl(f)) {
            got.emplace_back(line);
            std::free(line);
        }
        EXPECT_EQ(fgetl(f), nullptr) << c.name;
        std::fclose(f);
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST(StripWhitespace, RemovesBlanksTabsAndLineEndsAnywhere) {
    const std::pair<const char *, const char *> cases[] = {
        {" a = b\r", "a=b"}, {"\t\n", ""}, {"", ""}, {"names = data/x y.names\n", "names=data/xy.names"}, {"abc", "abc"}};
    for (const auto &[in, out] : cases) {
        std::string s = in;
        strip_whitespace(s.data());
        EXPECT_STREQ(s.c_str(), out) << '"' << in << '"';
    }
}

}  // namespace qxt_core_test_list
}  // namespace
