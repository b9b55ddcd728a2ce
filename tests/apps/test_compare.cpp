// The comparison command: the Elo arithmetic, the tournament's shrinking field, the merge sort under an
// inconsistent comparator, the validation parts, and the four subcommands run as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "apps/compare.h"
#include "core/random.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_compare {
using namespace qxtest::small_apps;

compare_candidate elo_candidate(float *scores) { return {network{}, "x", 0, 1, QX_ELO_START, scores}; }

TEST(CompareElo, WorkedNumbers) {
    struct row {
        float a, b;
        int a_wins;
        float a_after, b_after;
    } rows[] = {
        {1500, 1500, 1, 1516, 1484},
        {1500, 1500, 0, 1484, 1516},
        // EA = 1 / (1 + 10^-0.5) = 0.7597: the favourite gains 32 x 0.2403.
        {1600, 1400, 1, 1600 + 32 * (1 - 0.759747f), 1400 - 32 * (1 - 0.759747f)},
        {1600, 1400, 0, 1600 - 32 * 0.759747f, 1400 + 32 * 0.759747f},
    };
    for (const row &r : rows) {
        float sa[2] = {0, r.a}, sb[2] = {0, r.b};
        compare_candidate a = elo_candidate(sa), b = elo_candidate(sb);
        elo_update(&a, &b, 1, r.a_wins);
        EXPECT_NEAR(sa[1], r.a_after, 1e-3) << r.a << " " << r.b << " " << r.a_wins;
        EXPECT_NEAR(sb[1], r.b_after, 1e-3);
        EXPECT_EQ(sa[0], 0);  // other classes untouched
    }
    float s1 = 1600, s2 = 1400;
    compare_candidate a = elo_candidate(&s1), b = elo_candidate(&s2);
    elo_update(&a, &b, 0, 1);
    EXPECT_NEAR(s1 - 1600, 7.69, .01);

    // Higher score first; equal scores compare equal.
    float x = 1510, y = 1490;
    compare_candidate cx = elo_candidate(&x), cy = elo_candidate(&y);
    elo_sort_class = 0;
    EXPECT_EQ(elo_comparator(&cx, &cy), -1);
    EXPECT_EQ(elo_comparator(&cy, &cx), 1);
    EXPECT_EQ(elo_comparator(&cx, &cx), 0);
}

TEST(CompareRules, FieldsPartsAndCheckpoints) {
    std::vector<int> fields{1000 / 2};
    for (int r = 0; r < 3; ++r) fields.push_back(battle_next_field(fields.back()));
    EXPECT_EQ(fields, (std::vector<int>{500, 450, 404, 362}));
    EXPECT_EQ(battle_next_field(2), 0);

    // 25 pairs in 10 parts: every part starts on the first picture of a pair, and the parts cover every pair.
    int pairs = 0;
    for (int p = 0; p < 10; ++p) {
        EXPECT_EQ(compare_part_first_line(p, 25), 2 * pairs) << p;
        pairs += compare_part_pairs(p, 25);
    }
    EXPECT_EQ(pairs, 25);
    EXPECT_EQ(compare_part_first_line(3, 25), 14);  // line 7 would start inside a pair

    for (int minor : {100, 200}) EXPECT_TRUE(compare_minor_checkpoint_due(minor));
    for (int minor : {1, 99, 150}) EXPECT_FALSE(compare_minor_checkpoint_due(minor));
    for (int epoch : {22, 44}) EXPECT_TRUE(compare_rate_drop_due(epoch));
    EXPECT_FALSE(compare_rate_drop_due(21));
}

int random_order(const compare_candidate *, const compare_candidate *) { return qx_rand() % 2 ? 1 : -1; }
int by_score(const compare_candidate *a, const compare_candidate *b) {
    return a->score > b->score ? 1 : a->score < b->score ? -1 : 0;
}

TEST(CompareMergeSort, RandomComparatorGivesAPermutationAndAConsistentOneSorts) {
    qx_srand(17);
    for (int n : {0, 1, 2, 7, 64, 101}) {
        std::vector<compare_candidate> items(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) items[i] = {network{}, nullptr, i, 0, static_cast<float>((i * 37) % 53), nullptr};
        merge_sort_candidates(items.data(), n, random_order);
        std::vector<int> ids;
        for (const auto &c : items) ids.push_back(c.class_index);
        std::sort(ids.begin(), ids.end());
        for (int i = 0; i < n; ++i) ASSERT_EQ(ids[i], i) << n;
        merge_sort_candidates(items.data(), n, by_score);
        for (int i = 1; i < n; ++i) ASSERT_LE(items[i - 1].score, items[i].score) << n;
    }
}

// A pair network on 4 x 4 pictures: class 0 is held by red pictures, never by blue ones.
std::string compare_cfg(int channels, int max_batches) {
    return "[net]\nbatch=1024\nsubdivisions=16\nwidth=4\nheight=4\nchannels=" + std::to_string(channels) +
           "\nlearning_rate=0.5\nmomentum=0.9\ndecay=0\nmax_batches=" + std::to_string(max_batches) +
           "\n[connected]\noutput=40\nactivation=logistic\n[cost]\ntype=masked\n";
}

// Pictures imgs/r<i>.jpg (red, class 0 held) and imgs/b<i>.jpg (blue), their label files, and the three lists
// (pairs red-blue and blue-red alternating).
void write_compare_set() {
    make_dirs("imgs");
    make_dirs("labels");
    make_dirs("data");
    make_dirs("backup");
    make_dirs("results");
    std::string pairs, sort;
    for (int i = 0; i < 4; ++i) {
        const std::string r = "imgs/r" + std::to_string(i) + ".jpg", b = "imgs/b" + std::to_string(i) + ".jpg";
        write_solid_picture(r, 4, 4, .9f, .1f, .1f);
        write_solid_picture(b, 4, 4, .1f, .1f, .9f);
        write_text("labels/r" + std::to_string(i) + ".txt", "0 1\n");
        pairs += i % 2 ? b + "\n" + r + "\n" : r + "\n" + b + "\n";
        sort += r + "\n" + b + "\n";
    }
    write_text("data/compare.train.list", pairs);
    write_text("data/compare.val.list", pairs);
    write_text("data/compare.sort.list", sort);
}

TEST(CompareCommand, TrainLearnsAndSavesThenValidSortAndBattleRun) {
    qxtest::apps::scoped_workdir dir("compare_cli");
    write_compare_set();
    write_text("pair.cfg", compare_cfg(6, 24));
    cli_result train;
    ASSERT_NO_FATAL_FAILURE(run_learning_trainer("compare train pair.cfg", 24, &train));
    // Eight lines, 1024 pairs a step: each step ends epoch 128, 256, ..., saved under its number; nothing is
    // left half-written.
    EXPECT_TRUE(file_exists("backup/pair_128.weights"));
    EXPECT_TRUE(file_exists("backup/pair_256.weights"));
    EXPECT_TRUE(file_exists("backup/pair_final.weights"));
    EXPECT_EQ(std::system("ls backup | grep -q tmp"), 256);

    cli_result valid = run_quillax("compare valid pair.cfg backup/pair_final.weights");
    ASSERT_EQ(valid.status, 0) << valid.err;
    EXPECT_GE(number_after(valid.out, "10: Acc: "), .9f) << valid.out;

    cli_result sorted = run_quillax("compare sort pair.cfg backup/pair_final.weights");
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    EXPECT_NE(sorted.out.find("Sorting 8 boxes..."), std::string::npos);
    EXPECT_NE(sorted.out.find("Sorted in "), std::string::npos);

    cli_result battle = run_quillax("compare battle pair.cfg backup/pair_final.weights");
    ASSERT_EQ(battle.status, 0) << battle.err;
    EXPECT_NE(battle.out.find("Battling 8 boxes..."), std::string::npos);
    EXPECT_NE(battle.out.find("Tournament in "), std::string::npos);
    // Class 0: the field of 4 shrinks to 2 and then 0 in the first rounds; logs for all 20 classes.
    EXPECT_TRUE(file_exists("results/battle_0.log"));
    EXPECT_TRUE(file_exists("results/battle_19.log"));
}

TEST(CompareCommand, RefusalsAndUsage) {
    qxtest::apps::scoped_workdir dir("compare_bad");
    write_compare_set();
    write_text("three.cfg", compare_cfg(3, 2));
    expect_refusals({
        {"compare", 2, "usage: "},
        {"compare train", 2, "usage: "},
        {"compare train three.cfg", 1, "6 channels"},
        {"compare sort three.cfg", 1, "6 channels"},
        {"compare battle three.cfg", 1, "6 channels"},
        {"compare valid three.cfg", 1, "6 channels"},
        {"compare train missing.cfg", 1, "Couldn't open file: missing.cfg"},
    });
    write_text("pair.cfg", compare_cfg(6, 2));
    ASSERT_EQ(std::system("rmdir backup && touch backup && rm -rf results && touch results"), 0);
    for (const char *args : {"compare train pair.cfg", "compare battle pair.cfg"}) {
        cli_result res = run_quillax(args);
        EXPECT_EQ(res.status, 1) << args;
        EXPECT_NE(res.err.find("Couldn't open file"), std::string::npos) << args << "\n" << res.err;
    }
}

}  // namespace qxt_apps_test_compare
}  // namespace
