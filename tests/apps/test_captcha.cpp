// The captcha command: the truth fix-up, the validation truth, and the three subcommands run as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/captcha.h"
#include "core/matrix.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_captcha {
using namespace qxtest::small_apps;

TEST(CaptchaLabels, PairsRewrittenByMode) {
    struct row {
        int mode;
        float a, b, a_after, b_after;
    } rows[] = {
        {1, 0, 0, -1234, -1234}, {1, 1, 1, 0, 1}, {1, 1, 0, 1, 0}, {1, 0, 1, -1234, -1234},
        {0, 1, 7, 1, 0},         {0, 0, 7, 0, 1}, {0, 1, 0, 1, 0}, {0, 0, 0, 0, 1},
    };
    for (const row &r : rows) {
        data d{};
        d.y = make_matrix(1, 3);  // an odd column count: the last column has no partner and stays
        d.y.vals[0][0] = r.a;
        d.y.vals[0][1] = r.b;
        d.y.vals[0][2] = 5;
        fix_captcha_data_labels(d, r.mode);
        EXPECT_EQ(d.y.vals[0][0], r.a_after) << r.mode << " " << r.a << " " << r.b;
        EXPECT_EQ(d.y.vals[0][1], r.b_after) << r.mode << " " << r.a << " " << r.b;
        EXPECT_EQ(d.y.vals[0][2], 5);
        free_matrix(d.y);
    }
}

TEST(CaptchaLabels, ValidationTruthIsTheLastOfTheFirstThirteenNames) {
    std::vector<std::string> texts;
    for (int i = 0; i < 15; ++i) texts.push_back(join("n", 100 + i));
    std::vector<char *> names;
    for (auto &t : texts) names.push_back(t.data());
    EXPECT_EQ(captcha_truth("x/n102_n108.png", names.data(), 15), 8);
    EXPECT_EQ(captcha_truth("x/n113.png", names.data(), 15), -1);  // the 14th name is never considered
    EXPECT_EQ(captcha_truth("x/n100.png", names.data(), 15), 0);
    // A names file shorter than 13: only its names are looked up.
    EXPECT_EQ(captcha_truth("x/n102_n108.png", names.data(), 5), 2);
    EXPECT_EQ(captcha_truth("x/none.png", names.data(), 15), -1);
    for (int i : {100, 200}) EXPECT_TRUE(captcha_checkpoint_due(i));
    EXPECT_FALSE(captcha_checkpoint_due(150));
}

const char *kColours[3][3] = {{"0.9", "0.1", "0.1"}, {"0.1", "0.1", "0.9"}, {"0.1", "0.9", "0.1"}};

std::string captcha_cfg(int outputs, int max_batches) {
    return join("[net]\nbatch=1024\nsubdivisions=16\nwidth=8\nheight=8\nchannels=3\nlearning_rate=0.5\n"
                "momentum=0.9\ndecay=0\nmax_batches=",
                max_batches, "\n[connected]\noutput=", outputs, "\nactivation=logistic\n[cost]\ntype=masked\n");
}

// 26 names c00 .. c25; pictures of classes c00, c02 and c04 in three colours, listed for training and validation.
void write_captcha_set(int name_count = 26) {
    make_dirs("data/captcha");
    make_dirs("imagenet_backup");
    make_dirs("pics");
    std::string names, list;
    for (int i = 0; i < name_count; ++i) names += join(i < 10 ? "c0" : "c", i, "\n");
    for (int k = 0; k < 3; ++k) {
        const std::string path = join("pics/c0", 2 * k, "_a.png");
        write_solid_picture(path, 8, 8, std::stof(kColours[k][0]), std::stof(kColours[k][1]),
                            std::stof(kColours[k][2]));
        list += join(path, "\n");
    }
    write_text("data/captcha/reimgs.labels.list", names);
    write_text("data/captcha/reimgs.solved.list", list);
    write_text("data/captcha/reimgs.fg.list", list);
}

TEST(CaptchaCommand, TrainLearnsResumesAndSavesEveryHundred) {
    qxtest::apps::scoped_workdir dir("captcha_train");
    write_captcha_set();
    write_text("cap.cfg", captcha_cfg(26, 20));
    cli_result fresh;
    ASSERT_NO_FATAL_FAILURE(run_learning_trainer("captcha train cap.cfg", 20, &fresh));

    // Resumed after 99 x 1024 images: the count goes on from 99, and step 100 is saved.
    write_text("cap.cfg", captcha_cfg(26, 101));
    write_weights_seen("cap.cfg", "seen.weights", 99 * 1024);
    cli_result resumed = run_quillax("captcha train cap.cfg seen.weights");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("\n100: "), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("\n101: "), std::string::npos);
    EXPECT_TRUE(file_exists("imagenet_backup/cap_100.weights"));
    EXPECT_FALSE(file_exists("imagenet_backup/cap_101.weights"));
}

// The comma counts of the output lines that hold commas, the network's set-up lines ("name = value, ...") left out.
std::vector<int> score_lines(const std::string &out) {
    std::vector<int> commas;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const int n = static_cast<int>(std::count(out.begin() + static_cast<long>(start),
                                                  out.begin() + static_cast<long>(end), ','));
        if (n > 0 && out.substr(start, end - start).find(" = ") == std::string::npos) commas.push_back(n);
        start = end + 1;
    }
    return commas;
}

TEST(CaptchaCommand, TestAndValidAreBoundedByTheRealCounts) {
    qxtest::apps::scoped_workdir dir("captcha_test");
    write_captcha_set(3);  // three names for a network of 26 outputs
    write_text("cap.cfg", captcha_cfg(26, 1));
    write_weights_seen("cap.cfg", "cap.weights", 0);

    cli_result test = run_quillax("captcha test cap.cfg cap.weights pics/c00_a.png");
    ASSERT_EQ(test.status, 0) << test.err;
    // 26 scores on one line; the classes past the three names are named by their numbers.
    EXPECT_EQ(score_lines(test.out), (std::vector<int>{25})) << test.out;
    EXPECT_NE(test.out.find("c01 "), std::string::npos);
    EXPECT_NE(test.out.find("25 "), std::string::npos);
    cli_result typed = run_quillax("captcha test cap.cfg cap.weights", "data/captcha/reimgs.fg.list");
    ASSERT_EQ(typed.status, 0) << typed.err;
    // One line of 26 scores for each of the three pictures read from standard input.
    EXPECT_EQ(score_lines(typed.out), (std::vector<int>{25, 25, 25})) << typed.out;
    cli_result none = run_quillax("captcha test cap.cfg cap.weights");
    EXPECT_EQ(none.status, 0) << "standard input closed: nothing to test";

    write_text("data/captcha/reimgs.fg.list", "pics/c00_a.png\npics/c02_a.png\n");
    cli_result valid = run_quillax("captcha valid cap.cfg cap.weights");
    ASSERT_EQ(valid.status, 0) << valid.err;
    EXPECT_NE(valid.out.find("\n0, "), std::string::npos) << valid.out;
    EXPECT_NE(valid.out.find("\n2, "), std::string::npos) << valid.out;  // c02 is the third name
    // c04 is not among the three names: the run stops there.
    write_text("data/captcha/reimgs.fg.list", "pics/c00_a.png\npics/c04_a.png\npics/c02_a.png\n");
    cli_result bad = run_quillax("captcha valid cap.cfg cap.weights");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad: pics/c04_a.png"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out.find("\n2, "), std::string::npos) << bad.out;
}

TEST(CaptchaCommand, RefusalsAndUsage) {
    qxtest::apps::scoped_workdir dir("captcha_bad");
    write_captcha_set(3);
    write_text("cap.cfg", captcha_cfg(26, 1));
    expect_refusals({
        {"captcha", 2, "usage: "},
        {"captcha train", 2, "usage: "},
        {"captcha train cap.cfg", 1, "names 3 classes, 26 needed"},
    });
    ASSERT_EQ(std::system("rmdir imagenet_backup"), 0);
    cli_result res = run_quillax("captcha train cap.cfg");
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("Couldn't open file: imagenet_backup/"), std::string::npos) << res.err;
}

}  // namespace qxt_apps_test_captcha
}  // namespace
