// Class trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/fixture_file.h"
#include "core/tree.h"

namespace {
namespace qxt_core_test_tree {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Copies a plain array into a vector so that it can be compared with an expected list in one step.
// With n = 0 nothing is read and the result is empty.
std::vector<int> ints(const int *a, int n) { return std::vector<int>(a, a + n); }

// Owns a tree read from a fixture with the given lines.
struct TreeFile {
    tree *t;
    // The path is a temporary string that lives until the end of the full expression, so its
    // c_str() stays valid for the whole read_tree call.
    TreeFile(const std::string &name, const std::string &text) { t = read_tree(write_fixture(name, text).c_str()); }
    // The tree is released here even when an ASSERT leaves the test early. A copy of a TreeFile
    // would release the same tree twice, so pass it by reference.
    ~TreeFile() { free_tree(t); }
};

// Nodes are numbered by line from 0: animal 0, plant 1, dog 2, cat 3, rose 4. The number after a
// name is its parent's node, with -1 for a root.
const char *const kPlants = "animal -1\nplant -1\ndog 0\ncat 0\nrose 1\n";

TEST(ReadTree, GroupsLeavesAndChildGroups) {
    const struct {
        const char *name;
        const char *text;
        // parent, group_of, is_leaf and child_group have one entry per node, while group_size and
        // group_offset have one per group. In the first case the groups are nodes 0-1, 2-3 and 4,
        // which gives sizes 2, 2, 1 and offsets 0, 2, 4.
        std::vector<int> parent, group_of, group_size, group_offset, is_leaf, child_group;
    } cases[] = {
        {"tree_grouped", kPlants, {-1, -1, 0, 0, 1}, {0, 0, 1, 1, 2}, {2, 2, 1}, {0, 2, 4}, {0, 0, 1, 1, 1},
         {1, 2, -1, -1, -1}},
        // Siblings written apart form groups of their own; a parent's child group is the first of them.
        {"tree_interleaved", "animal -1\nplant -1\ndog 0\nrose 1\ncat 0", {-1, -1, 0, 1, 0}, {0, 0, 1, 2, 3},
         {2, 1, 1, 1}, {0, 2, 3, 4}, {0, 0, 1, 1, 1}, {1, 2, -1, -1, -1}},
        // A line without a parent number is a root; a blank line is a nameless root.
        {"tree_no_numbers", "a\nb x\n\nc 2\r\n", {-1, -1, -1, 2}, {0, 0, 0, 1}, {3, 1}, {0, 3}, {1, 1, 0, 1},
         {-1, -1, 1, -1}},
        {"tree_empty", "", {}, {}, {0}, {0}, {}, {}},
    };
    for (const auto &c : cases) {
        TreeFile f(c.name, c.text);
        const tree *t = f.t;
        int n = static_cast<int>(c.parent.size());
        // The counts are asserted before the arrays are read, because the copies below take their
        // lengths from them.
        ASSERT_EQ(t->node_count, n) << c.name;
        // An empty file has no nodes but still one group, of size 0 at offset 0.
        ASSERT_EQ(t->group_count, static_cast<int>(c.group_size.size())) << c.name;
        EXPECT_EQ(ints(t->parent, n), c.parent) << c.name;
        EXPECT_EQ(ints(t->group_of, n), c.group_of) << c.name;
        EXPECT_EQ(ints(t->group_size, t->group_count), c.group_size) << c.name;
        EXPECT_EQ(ints(t->group_offset, t->group_count), c.group_offset) << c.name;
        EXPECT_EQ(ints(t->is_leaf, n), c.is_leaf) << c.name;
        EXPECT_EQ(ints(t->child_group, n), c.child_group) << c.name;
    }
}

TEST(ReadTree, NamesAreCutTo255Characters) {
    const std::string long_name(300, 'n');
    TreeFile f("tree_long", "root -1\n" + long_name + " 0\nleaf 1\n");
    EXPECT_STREQ(f.t->names[0], "root");
    EXPECT_EQ(std::string(f.t->names[1]), long_name.substr(0, 255));
    // The parent after an over-long name is still read.
    EXPECT_EQ(f.t->parent[1], 0);
    // Node 1 is the over-long name, so a parent of 1 here shows that the rest of its line was not
    // taken for a further node.
    EXPECT_EQ(f.t->parent[2], 1);
}

// Each bad parent ends the process with code 1 and a message that counts lines from 1. Numbers are
// reported as written: -4294967297 is -(2^32 + 1), which would turn into a valid -1 if cut to 32
// bits.
TEST(ReadTreeDeathTest, ParentsMustBeEarlierLines) {
    const struct {
        const char *name;
        const char *text;
        const char *message;
    } cases[] = {
        {"tree_parent_past_end", "a -1\nb 7\n", "line 2: parent 7 is neither -1 nor an earlier line"},
        {"tree_parent_below", "a -1\nb -2\n", "line 2: parent -2 is neither"},
        {"tree_parent_after_child", "a -1\nb 2\nc 0\n", "line 2: parent 2 is neither"},
        {"tree_self_parent", "a 0\n", "line 1: parent 0 is neither"},
        // A number beyond the int range must not wrap onto an earlier line (2^32 would read as 0).
        {"tree_parent_wraps", "a -1\nb 4294967296\n", "line 2: parent 4294967296 is neither"},
        {"tree_parent_wraps_negative", "a -1\nb -4294967297\n", "line 2: parent -4294967297 is neither"},
    };
    for (const auto &c : cases) {
        std::string path = write_fixture(c.name, c.text);
        EXPECT_EXIT(read_tree(path.c_str()), ::testing::ExitedWithCode(1),
                    std::string("Quillax error location: src/tree, read_tree, line #[0-9]+\nTree file .*") + c.message +
                        ".*: Invalid argument")
            << c.name;
    }
    EXPECT_EXIT(read_tree("/nonexistent/t.tree"), ::testing::ExitedWithCode(1),
                "^Couldn't open file: /nonexistent/t.tree\n$");
}

TEST(TreePredictions, PropagateAndPathProbability) {
    TreeFile f("tree_predict", kPlants);
    const float conditional[5] = {0.6f, 0.4f, 0.5f, 0.5f, 1.0f};
    // Each value is the node's own number times those of its ancestors: dog is 0.6 * 0.5 = 0.3 and
    // rose is 0.4 * 1.0 = 0.4.
    const std::vector<float> absolute = {0.6f, 0.4f, 0.3f, 0.3f, 0.4f};
    const std::vector<float> leaves_only = {0, 0, 0.3f, 0.3f, 0.4f};
    for (int only_leaves : {0, 1}) {
        // The call overwrites its input, so each pass starts from a fresh copy. With only_leaves
        // set, the inner nodes 0 and 1 end at 0 while the leaves keep their products.
        std::vector<float> p(conditional, conditional + 5);
        tree_propagate_predictions(p.data(), 5, f.t, only_leaves);
        const auto &expected = only_leaves ? leaves_only : absolute;
        for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(p[i], expected[i]) << i << " only_leaves " << only_leaves;
    }
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(tree_path_probability(conditional, f.t, i), absolute[i]) << i;
}

TEST(TreePredictions, TopPredictionDescendsWhileAboveThreshold) {
    TreeFile f("tree_top", kPlants);
    const float conditional[5] = {0.6f, 0.4f, 0.5f, 0.5f, 1.0f};
    // At 0.25 the path goes from animal (0.6) to dog (0.6 * 0.5 = 0.3); cat ties with dog and the
    // first one wins. At 0.35 the product 0.3 is too low, so the answer stays at animal. At 0.7
    // even animal is below the threshold, yet the best root is still returned.
    const std::pair<float, int> cases[] = {{0.25f, 2}, {0.35f, 0}, {0.7f, 0}, {-1.0f, 2}};
    for (const auto &[threshold, node] : cases) {
        EXPECT_EQ(tree_top_prediction(conditional, f.t, threshold, 1), node) << threshold;
    }
    // Predictions read with a stride; plant's branch wins here.
    const float strided[10] = {0.3f, 9, 0.7f, 9, 0.5f, 9, 0.5f, 9, 0.9f, 9};
    // With stride 2 the values are 0.3, 0.7, 0.5, 0.5, 0.9, and the 9s between them must be
    // skipped. Plant leads to rose with 0.7 * 0.9 = 0.63, which is above 0.5.
    EXPECT_EQ(tree_top_prediction(strided, f.t, 0.5f, 2), 4);
    // No prediction above 0 under a negative threshold still ends (at a leaf of the first branch).
    const float zeros[5] = {};
    EXPECT_EQ(tree_top_prediction(zeros, f.t, -1.0f, 1), 2);
}

TEST(TreeLeaves, MarkFromList) {
    TreeFile f("tree_mark", kPlants);
    std::string list_path = write_fixture("tree_leaves.list", "dog\r\nrose\nlion\n");
    CaptureStderr();
    mark_tree_leaves(f.t, list_path.c_str());
    EXPECT_EQ(GetCapturedStderr(), "Found 2 leaves.\n");
    // Reading the tree had marked dog, cat and rose as leaves. The list replaces those marks, so
    // cat drops to 0. The carriage return after dog does not spoil the match, and lion, which is
    // not in the tree, is not counted.
    EXPECT_EQ(ints(f.t->is_leaf, 5), (std::vector<int>{0, 0, 1, 0, 1}));
}

}  // namespace qxt_core_test_tree
}  // namespace
