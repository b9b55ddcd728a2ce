// Path lists and names files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data/data.h"
#include "data/fixture_file.h"

namespace {
namespace qxt_data_test_data_lists {

TEST(ReadPathList, LinesInOrderWithoutLineEnds) {
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"paths_crlf", "a\r\nb", {"a", "b"}},
        {"paths_empty", "", {}},
        {"paths_blank_line", "x.jpg\n\ny.jpg\n", {"x.jpg", "", "y.jpg"}},
    };
    for (const auto &c : cases) {
        std::string path = write_fixture(c.name, c.text);
        list *l = read_path_list(path.c_str());
        std::vector<std::string> got;
        for (list_node *n = l->front; n; n = n->next) got.emplace_back(static_cast<char *>(n->value));
        EXPECT_EQ(got, c.lines) << c.name;
        free_list_contents(l);
        free_list(l);

        int count = -1;
        char **names = get_label_names_counted(path.c_str(), &count);
        ASSERT_EQ(count, static_cast<int>(c.lines.size())) << c.name;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(names[i], c.lines[i]);
            std::free(names[i]);
        }
        std::free(names);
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
