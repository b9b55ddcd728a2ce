// Anchor calculation: the order, fit and text of anchors, clustering of label sets with known clusters, the
// counters and notes of calc_anchors, and its refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apps/detector.h"
#include "apps/detector_anchors.h"
#include "apps_test_support.h"
#include "core/random.h"

namespace {
namespace qxt_apps_test_detector_anchors {
using qxtest::apps::scoped_workdir;

// A training list of pictures (never opened) with one label file each, written in the working directory, and a
// data file naming it.
std::string write_label_set(const std::vector<std::string> &label_files, const std::string &extra = "classes=2\n") {
    // Label files differ from the listed picture paths only in their extension, picture0.txt
    // beside picture0.jpg, so the labels can be found from a list whose pictures do not exist.
    std::string list;
    for (std::size_t i = 0; i < label_files.size(); ++i) {
        std::string stem = "picture" + std::to_string(i);
        qxtest::write_file(stem + ".txt", label_files[i]);
        list += qxtest::temp_dir() + "/" + stem + ".jpg\n";
    }
    std::string list_path = qxtest::write_file("anchors.list", list);
    return qxtest::write_file("anchors.data", "train=" + list_path + "\n" + extra);
}

// Turns the commas into blanks first, because stream extraction stops at the first character that
// is no number. Padding blanks, as in " 42, 83", are skipped, and an empty text gives an empty
// vector.
std::vector<float> read_numbers(const std::string &text) {
    std::vector<float> values;
    std::string copy = text;
    for (char &c : copy) {
        if (c == ',') c = ' ';
    }
    std::istringstream in(copy);
    float v;
    while (in >> v) values.push_back(v);
    return values;
}

// Sizes (in pixels of a 100 x 100 input) scattered by up to 4 % around the given centres, count boxes each.
std::vector<float> clustered_sizes(const std::vector<float> &centres, int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(.96f, 1.04f);
    std::vector<float> sizes;
    // Each round adds one box per centre, width before height, so the position modulo
    // centres.size() tells both the cluster and the side. cluster_means and the label sets built
    // from these sizes depend on this interleaving.
    for (int i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < centres.size(); c += 2) {
            sizes.push_back(centres[c] * jitter(rng));
            sizes.push_back(centres[c + 1] * jitter(rng));
        }
    }
    return sizes;
}

// Mean (w, h) of each cluster of clustered_sizes, scaled by (sx, sy): the centres k-means must end at.
std::vector<float> cluster_means(const std::vector<float> &sizes, std::size_t clusters, float sx, float sy) {
    std::vector<double> sums(2 * clusters);
    for (std::size_t i = 0; i < sizes.size(); ++i) sums[i % sums.size()] += sizes[i];
    std::vector<float> means;
    // The whole-number division is exact because clustered_sizes adds full rounds: 12 boxes around
    // 3 centres are 72 values over 6 sums, 12 each.
    double count = static_cast<double>(sizes.size() / sums.size());
    // Even slots hold widths and take sx, odd slots hold heights and take sy.
    for (std::size_t i = 0; i < sums.size(); ++i) means.push_back(static_cast<float>(sums[i] / count) * (i % 2 ? sy : sx));
    return means;
}

void expect_near_all(const std::vector<float> &got, const std::vector<float> &want, float tolerance) {
    // A fatal failure leaves only this helper, which is enough to keep the loop from reading past
    // the shorter vector; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

TEST(Anchors, IouOrderAndText) {
    // Boxes are compared as if they shared a centre: the overlap is 10 x 10 = 100, the union 200 +
    // 200 - 100 = 300.
    EXPECT_FLOAT_EQ(anchor_iou(10, 20, 20, 10), 1.f / 3);
    // The overlaps are 1/3, 180/200 = 0.9 and 200/240 = 0.83, so the index of the pair wins, not
    // its offset in the flat list.
    EXPECT_EQ(best_anchor(10, 20, {20, 10, 10, 18, 10, 24}), 1);
    // With two equal best anchors the first one is kept.
    EXPECT_EQ(best_anchor(10, 20, {20, 10, 10, 18, 10, 18}), 1);
    float rows[3][2] = {{10, 10}, {5, 10}, {30, 30}};
    float *pointers[3] = {rows[0], rows[1], rows[2]};
    // Sorting the pointers leaves the rows where they are, so the addresses can be checked. This
    // has to come before the sort below, which moves the contents of the rows themselves.
    std::qsort(pointers, 3, sizeof(float *), compare_anchor_area_ptr);
    EXPECT_EQ(pointers[0], rows[1]);
    EXPECT_EQ(pointers[2], rows[2]);
    std::qsort(rows, 3, sizeof rows[0], compare_anchor_area);
    EXPECT_EQ(rows[0][0] * rows[0][1], 50);
    EXPECT_EQ(rows[1][0] * rows[1][1], 100);
    // The width picks the format: 1 and 32 give four decimals, 33 and 416 give whole numbers
    // padded to three places. A bare comma joins width and height, a comma and a blank separate
    // the pairs.
    struct row {
        std::vector<float> anchors;
        int width;
        const char *text;
    } table[] = {{{10.4f, 20.6f, 100, 200}, 416, " 10, 21, 100,200"},
                 {{.12345f, .5f, 1, 2}, 1, "0.1235,0.5000, 1.0000,2.0000"},
                 {{3, 4}, 32, "3.0000,4.0000"},
                 {{3, 4}, 33, "  3,  4"},
                 {{}, 416, ""}};
    for (const row &r : table) EXPECT_EQ(format_anchors(r.anchors, r.width), r.text) << r.width;
}

TEST(Anchors, KnownClustersAreFound) {
    const std::vector<float> centres = {10, 10, 30, 20, 60, 80};
    // k-means from a random start ends in a local optimum when two starting rows share a cluster (seed 7 does
    // that here); these seeds start in three clusters.
    for (unsigned seed : {1u, 2u, 12345u}) {
        SCOPED_TRACE(seed);
        qx_srand(seed);
        std::vector<float> sizes = clustered_sizes(centres, 12, seed);
        // The comparison goes by position, so the centres above are listed by growing area (100,
        // 600, 4800), the order in which the anchors come back.
        expect_near_all(cluster_anchors(sizes, 3), cluster_means(sizes, 3, 1, 1), 1e-3f);
    }
}

TEST(CalcAnchors, FindsTwoClustersOfALabelSet) {
    scoped_workdir dir("anchors_clusters");
    // Relative sizes on a 200 x 100 input: about (20, 10) and (120, 80) pixels.
    std::vector<float> sizes = clustered_sizes({.1f, .1f, .6f, .8f}, 10, 3);
    std::vector<std::string> labels;
    // Four values are two boxes, one from each cluster, so the 20 boxes make ten label files with
    // one line of class 0 and one of class 1.
    for (std::size_t i = 0; i < sizes.size(); i += 4) {
        char text[128];
        std::snprintf(text, sizeof text, "0 0.5 0.5 %f %f\n1 0.5 0.5 %f %f\n", static_cast<double>(sizes[i]),
                      static_cast<double>(sizes[i + 1]), static_cast<double>(sizes[i + 2]),
                      static_cast<double>(sizes[i + 3]));
        labels.push_back(text);
    }
    std::string data = write_label_set(labels);
    // Rounding to whole pixels can move a value by 0.5, hence the tolerance just above that in the
    // check of anchors.txt.
    EXPECT_EQ(calc_anchors(data.c_str(), 2, 200, 100), QX_EXIT_OK);
    // Written without decimals.
    expect_near_all(read_numbers(dir.file("anchors.txt")), cluster_means(sizes, 2, 200, 100), .51f);
    EXPECT_EQ(dir.file("counters_per_class.txt"), "counters_per_class = 10, 10");
}

TEST(CalcAnchors, EveryBoxItsOwnAnchor) {
    scoped_workdir dir("anchors_each_box");
    // Class 7 of 2 grows the counters to 8; a negative class is a wrong label without a counter; x = 0 is a wrong
    // label too; all four sizes are clustered.
    std::string data = write_label_set({"0 0.5 0.5 0.1 0.1\n7 0.5 0.5 0.2 0.3\n", "-1 0.5 0.5 0.4 0.4\n1 0 0.5 0.3 0.1\n"});
    testing::internal::CaptureStdout();
    int status = calc_anchors(data.c_str(), 4, 10, 10);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, QX_EXIT_OK);
    // The relative sizes times 10, ordered by area: 1, 3, 6 and 16. With as many clusters as boxes
    // each anchor equals its box, which is why the average IoU is 100 %.
    EXPECT_EQ(dir.file("anchors.txt"), "1.0000,1.0000, 3.0000,1.0000, 2.0000,3.0000, 4.0000,4.0000");
    // The line with x = 0 still counts for class 1; only the negative class is left out.
    EXPECT_EQ(dir.file("counters_per_class.txt"), "counters_per_class = 1, 1, 0, 0, 0, 0, 0, 1");
    EXPECT_NE(printed.find("\n avg IoU = 100.00 % \n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\ncounters_per_class = 1, 1, 0, 0, 0, 0, 0, 1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("anchors = 1.0000,1.0000, 3.0000,1.0000, 2.0000,3.0000, 4.0000,4.0000\n"),
              std::string::npos);
    std::string notes = dir.file("bad_label.list");
    std::string picture1 = qxtest::temp_dir() + "/picture1.txt";
    // The note names the label file, not the picture, and j is the line's index in that file, from
    // 0.
    EXPECT_NE(notes.find("\"Wrong label: " + picture1 + " - j = 0, class_id = -1\"\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("\"Wrong label: " + picture1 +
                         " - j = 1, x = 0.000000, y = 0.500000, width = 0.300000, height = 0.100000\"\n"),
              std::string::npos)
        << notes;
}

TEST(CalcAnchors, RefusesWhatCannotBeClustered) {
    struct row {
        const char *name;
        std::vector<std::string> labels;
        int clusters, width, height, status;
    } rows[] = {
        {"no width", {"0 0.5 0.5 0.1 0.1\n"}, 1, -1, 10, QX_EXIT_USAGE},
        {"no height", {"0 0.5 0.5 0.1 0.1\n"}, 1, 10, -1, QX_EXIT_USAGE},
        {"width 0", {"0 0.5 0.5 0.1 0.1\n"}, 1, 0, 10, QX_EXIT_USAGE},
        {"negative height", {"0 0.5 0.5 0.1 0.1\n"}, 1, 10, -7, QX_EXIT_USAGE},
        {"no cluster", {"0 0.5 0.5 0.1 0.1\n"}, 0, 10, 10, QX_EXIT_USAGE},
        {"more clusters than boxes", {"0 0.5 0.5 0.1 0.1\n", "1 0.5 0.5 0.2 0.1\n"}, 3, 10, 10, QX_EXIT_FAILED},
        {"no boxes", {"", ""}, 1, 10, 10, QX_EXIT_FAILED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row keeps the files of one case out of the next.
        scoped_workdir dir("anchors_refused");
        std::string data = write_label_set(r.labels);
        // Unusable arguments end with the usage status, while arguments that are fine but ask too
        // much of the label set end with the failed status.
        EXPECT_EQ(calc_anchors(data.c_str(), r.clusters, r.width, r.height), r.status);
        EXPECT_EQ(dir.file("anchors.txt"), "");
    }
}

TEST(QuillaxCommand, CalcAnchorsEndsWithStandardInputClosed) {
    scoped_workdir dir("anchors_cli");
    std::string data = write_label_set({"0 0.5 0.5 0.1 0.2\n1 0.5 0.5 0.3 0.3\n"});
    // The command writes its results to the current directory, hence the cd.
    std::string command = "cd " + dir.path() + " && " QX_CLI_PATH " -i -1 detector calc_anchors " + data +
                          " -num_of_clusters 2 -width 416 -height 416 </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // 0.1, 0.2 and 0.3 of 416 are 41.6, 83.2 and 124.8, rounded to the nearest pixel.
    EXPECT_EQ(dir.file("anchors.txt"), " 42, 83, 125,125");
    // Without a cluster count and input size the command must stop with the usage status.
    command = QX_CLI_PATH " -i -1 detector calc_anchors " + data + " </dev/null >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // std::system returns a wait status, whose exit code is meaningful only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
}  // namespace qxt_apps_test_detector_anchors
}  // namespace
