// Scoring detections for the mean average precision: matching, the threshold report, the per-class curves and
// their average precision, checked on worked examples and against an independent reference written from the
// definitions (ap_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apps/detector_map.h"
#include "apps_test_support.h"

namespace {
namespace qxt_apps_test_detector_map_score {
using qxtest::apps::read_text;

// Builds an annotation box; the braces zero the fields that are not set here.
labeled_box truth(int id, float x, float y, float w, float h) {
    labeled_box b{};
    b.id = id;
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    return b;
}

// Detection records with their own score arrays, one score per class.
class dets {
public:
    // Returns the object itself so that calls can be chained, one detection per call.
    dets &add(box b, std::vector<float> probs) {
        probs_.push_back(std::move(probs));
        detection d{};
        d.bbox = b;
        records_.push_back(d);
        return *this;
    }
    // Connects each record to its scores just before use. The pointers lead into probs_, and a
    // later add may move the records, so data() has to be called again after adding.
    detection *data() {
        for (std::size_t i = 0; i < records_.size(); ++i) {
            records_[i].prob = probs_[i].data();
            records_[i].classes = static_cast<int>(probs_[i].size());
        }
        return records_.data();
    }
    int count() const { return static_cast<int>(records_.size()); }

private:
    // Both vectors grow together in add, so record i always goes with score array i.
    std::vector<detection> records_;
    std::vector<std::vector<float>> probs_;
};

// The three boxes do not overlap each other, and their sides are powers of two, so the IoU values
// come out exact.
constexpr box kA = {.25f, .25f, .25f, .25f}, kB = {.75f, .75f, .25f, .25f}, kElsewhere = {.5f, .5f, .125f, .125f};

TEST(MapScore, WorkedExampleOfOneClass) {
    // Two truths; 0.9 finds one, 0.8 finds nothing, 0.7 finds the other.
    map_tally tally(1, .25f, .5f);
    dets d;
    d.add(kA, {.9f}).add(kElsewhere, {.8f}).add(kB, {.7f});
    tally.add_image(0, d.data(), d.count(), {truth(0, .25f, .25f, .25f, .25f), truth(0, .75f, .75f, .25f, .25f)}, {});
    EXPECT_EQ(tally.tp, 2);
    EXPECT_EQ(tally.fp, 1);
    threshold_report r = make_threshold_report(tally);
    EXPECT_EQ(r.fn, 0);
    // Two of three detections are right, so precision is 2/3. With recall 2/2 = 1, F1 is 2 * (2/3)
    // / (2/3 + 1) = 0.8. The average IoU counts the false positive as 0: (1 + 0 + 1) / 3.
    EXPECT_NEAR(r.precision, 2.0 / 3, 1e-6);
    EXPECT_FLOAT_EQ(r.recall, 1);
    EXPECT_NEAR(r.f1, .8, 1e-6);
    EXPECT_NEAR(r.avg_iou, 2.0 / 3, 1e-6);

    auto curves = precision_recall_curves(tally.ranked, tally.truth_per_class, tally.unique_truth_count);
    ASSERT_EQ(curves.size(), 1u);
    ASSERT_EQ(curves[0].size(), 3u);
    // Points hold running counts in falling score order: after 0.9 and 0.8 there is one hit and
    // one miss, hence 1/2.
    EXPECT_DOUBLE_EQ(curves[0][1].precision, .5);
    EXPECT_EQ(curves[0][2].fn, 0);
    // Area under the curve: precision 1 up to recall 1/2, then 2/3 up to recall 1, so 1/2 + 1/3 =
    // 5/6.
    EXPECT_NEAR(average_precision(curves[0], 0), 5.0 / 6, 1e-12);
    // Of the recalls 0, 0.1 to 1, six lie at or below 1/2 and take precision 1, five take 2/3: (6
    // + 10/3) / 11 = 28/33.
    EXPECT_NEAR(average_precision(curves[0], 11), 28.0 / 33, 1e-12);
    // The same with 101 recalls: 51 at precision 1 and 50 at 2/3 give (51 + 100/3) / 101 =
    // 253/303.
    EXPECT_NEAR(average_precision(curves[0], 101), 253.0 / 303, 1e-12);
}

TEST(MapScore, MatchingRules) {
    const box truth_box = {.5f, .5f, .25f, .25f};
    const labeled_box t0 = truth(0, .5f, .5f, .25f, .25f);
    // Twice the truth's width: IoU exactly 1/2.
    const box half = {.5f, .5f, .5f, .25f};
    {
        SCOPED_TRACE("IoU equal to the threshold does not match");
        // The two tallies differ only in the IoU threshold, which shows that the comparison is
        // strict: 0.5 fails against 0.5 and passes against 0.49.
        map_tally tally(1, .25f, .5f), looser(1, .25f, .49f);
        dets d;
        d.add(half, {.9f});
        tally.add_image(0, d.data(), 1, {t0}, {});
        looser.add_image(0, d.data(), 1, {t0}, {});
        EXPECT_EQ(tally.ranked[0].truth_flag, 0);
        EXPECT_EQ(tally.fp, 1);
        EXPECT_EQ(looser.ranked[0].truth_flag, 1);
        EXPECT_EQ(looser.tp, 1);
    }
    {
        SCOPED_TRACE("two detections of one truth: the higher ranks as TP, the later in the picture is FP");
        map_tally tally(1, .25f, .5f);
        dets d;
        // The lower score is stored first on purpose. The report goes through the picture in
        // stored order, so 0.6 takes the truth there, whereas the curve sorts by score and gives
        // it to 0.9.
        d.add(truth_box, {.6f}).add(truth_box, {.9f});
        tally.add_image(0, d.data(), 2, {t0}, {});
        EXPECT_EQ(tally.tp, 1);
        EXPECT_EQ(tally.fp, 1);
        auto curves = precision_recall_curves(tally.ranked, tally.truth_per_class, tally.unique_truth_count);
        EXPECT_FLOAT_EQ(static_cast<float>(curves[0][0].prob), .9f);
        EXPECT_EQ(curves[0][0].tp, 1);
        EXPECT_EQ(curves[0][1].fp, 1);
    }
    {
        SCOPED_TRACE("a detection below the threshold does not make a later one above it a repeat");
        map_tally tally(1, .25f, .5f);
        dets d;
        // 0.1 lies below the report threshold of 0.25, so it must neither count nor mark the truth
        // as taken.
        d.add(truth_box, {.1f}).add(truth_box, {.9f});
        tally.add_image(0, d.data(), 2, {t0}, {});
        EXPECT_EQ(tally.tp, 1);
        EXPECT_EQ(tally.fp, 0);
    }
    {
        SCOPED_TRACE("a difficult box of the class takes the entry out of the ranks, not out of the report");
        map_tally tally(2, .25f, .5f);
        dets d;
        // The difficult box has class 0, so only the 0.9 entry leaves the ranks. The 0.8 entry of
        // class 1 overlaps the same box and stays.
        d.add(truth_box, {.9f, 0}).add(truth_box, {0, .8f});
        tally.add_image(0, d.data(), 2, {}, {t0});
        ASSERT_EQ(tally.ranked.size(), 1u);
        EXPECT_EQ(tally.ranked[0].class_id, 1);
        EXPECT_EQ(tally.fp, 2);
    }
    {
        SCOPED_TRACE("one detection scoring two classes gives two entries; truths are numbered over the run");
        map_tally tally(2, .25f, .5f);
        dets first, second;
        // A class with score 0 makes no entry, which is why this picture adds one entry and the
        // next one two.
        first.add(kA, {.3f, 0});
        second.add(truth_box, {.4f, .6f});
        tally.add_image(0, first.data(), 1, {truth(0, .25f, .25f, .25f, .25f), truth(1, .75f, .75f, .25f, .25f)}, {});
        // Two equal truth boxes: the earlier one is the match.
        tally.add_image(1, second.data(), 1, {truth(1, .5f, .5f, .25f, .25f), t0, t0}, {});
        ASSERT_EQ(tally.ranked.size(), 3u);
        // The first picture holds truths 0 and 1, the second 2, 3 and 4. Entries of one detection
        // follow in class order: class 0 matches truth 3, the first of the equal boxes, and class
        // 1 matches truth 2.
        EXPECT_EQ(tally.ranked[0].unique_truth_index, 0);
        EXPECT_EQ(tally.ranked[1].unique_truth_index, 3);
        EXPECT_EQ(tally.ranked[2].unique_truth_index, 2);
        EXPECT_EQ(tally.unique_truth_count, 5);
        EXPECT_EQ(tally.truth_per_class, (std::vector<int>{3, 2}));
    }
}

TEST(MapScore, EmptyDenominatorsGiveZero) {
    map_tally nothing(2, .25f, .5f), only_truths(1, .25f, .5f);
    // A null detection pointer goes with a count of 0, as for a picture in which nothing was
    // found.
    nothing.add_image(0, nullptr, 0, {}, {});
    only_truths.add_image(0, nullptr, 0, {truth(0, .5f, .5f, .1f, .1f), truth(0, .2f, .2f, .1f, .1f)}, {});
    for (map_tally *tally : {&nothing, &only_truths}) {
        threshold_report r = make_threshold_report(*tally);
        EXPECT_EQ(r.precision, 0);
        EXPECT_EQ(r.recall, 0);
        EXPECT_EQ(r.f1, 0);
        EXPECT_EQ(r.avg_iou, 0);
        auto curves = precision_recall_curves(tally->ranked, tally->truth_per_class, tally->unique_truth_count);
        for (const auto &curve : curves) {
            // A division of zero by zero would give NaN, which equals nothing and so fails here.
            // The single recall point is included because a spacing of 1 / (points - 1) would have
            // no value for it.
            for (int points : {0, 1, 11, 101}) EXPECT_EQ(average_precision(curve, points), 0);
        }
    }
    EXPECT_EQ(make_threshold_report(only_truths).fn, 2);
}

TEST(MapScore, ClassIdsOutsideTheDetectorAreSkippedAndNoted) {
    qxtest::apps::scoped_workdir dir("map_bad_ids");
    // With two classes, -1 and 2 are the nearest ids outside the range on either side. The valid
    // ones stand between and after them, so the order of the kept boxes is checked too.
    labeled_box boxes[] = {truth(-1, .5f, .5f, .1f, .1f), truth(0, .5f, .5f, .1f, .1f), truth(2, .5f, .5f, .1f, .1f),
                           truth(1, .5f, .5f, .1f, .1f)};
    std::vector<labeled_box> kept = boxes_with_valid_classes("x.txt", boxes, 4, 2);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, 0);
    EXPECT_EQ(kept[1].id, 1);
    EXPECT_EQ(dir.file("bad_label.list"),
              "x.txt \"Wrong annotation: class_id = -1. But class_id should be [from 0 to 1]\"\n"
              "x.txt \"Wrong annotation: class_id = 2. But class_id should be [from 0 to 1]\"\n");
}

// A random run of ranked entries (distinct scores, repeats of truth boxes included), scored here and by the
// reference script from the definitions.
TEST(MapScore, CurvesAgreeWithAnIndependentReference) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const int classes = 3;
        // first[c] is the run-wide number of the first truth of class c: counts of 3, 0 and 5 give
        // 0, 3 and 3.
        std::vector<int> truths(classes), first(classes);
        int total = 0;
        for (int c = 0; c < classes; ++c) {
            // Gives 0 to 6 truths, so that classes without a truth can occur.
            truths[c] = static_cast<int>(rng() % 7);
            first[c] = total;
            total += truths[c];
        }
        int count = 10 + static_cast<int>(rng() % 50);
        // Scores are drawn without repetition from 1 to 1000. Equal scores would leave the ranking
        // open, and both sides could be right with different curves.
        std::vector<int> scores(1000);
        for (int i = 0; i < 1000; ++i) scores[i] = i + 1;
        std::shuffle(scores.begin(), scores.end(), rng);
        std::vector<ranked_detection> ranked;
        std::ostringstream fixture;
        fixture << "truths";
        for (int t : truths) fixture << ' ' << t;
        fixture << '\n';
        for (int i = 0; i < count; ++i) {
            int c = static_cast<int>(rng() % classes);
            // The test for truths[c] > 0 comes first because the remainder by 0 is undefined.
            // About two entries in three hit a truth of their class; -1 marks a miss.
            int t = truths[c] > 0 && rng() % 3 != 0 ? first[c] + static_cast<int>(rng() % truths[c]) : -1;
            float p = static_cast<float>(scores[i]) / 1000.f;
            ranked.push_back(ranked_detection{{0, 0, 0, 0}, p, c, 0, t >= 0, t});
            char line[64];
            // Nine significant digits are enough to read a float back unchanged, so the script
            // ranks the very same scores.
            std::snprintf(line, sizeof line, "det %d %.9g %d\n", c, static_cast<double>(p), t);
            fixture << line;
        }
        std::string in = qxtest::write_file("ap_fixture.txt", fixture.str());
        std::string out = qxtest::temp_dir() + "/ap_reference.out";
        std::string command = "python3 " QX_TEST_DATA_DIR "/../apps/ap_reference.py " + in + " > " + out;
        ASSERT_EQ(std::system(command.c_str()), 0);
        auto curves = precision_recall_curves(ranked, truths, total);
        std::istringstream expected(read_text(out));
        for (int c = 0; c < classes; ++c) {
            int id = -1;
            double area = -1, eleven = -1, hundred = -1;
            // The script prints one line per class: the id, the area, and the values for 11 and
            // 101 points. A short or malformed output stops the test here.
            ASSERT_TRUE(expected >> id >> area >> eleven >> hundred);
            EXPECT_EQ(id, c);
            EXPECT_NEAR(average_precision(curves[c], 0), area, 1e-12) << c;
            EXPECT_NEAR(average_precision(curves[c], 11), eleven, 1e-12) << c;
            EXPECT_NEAR(average_precision(curves[c], 101), hundred, 1e-12) << c;
        }
    }
}
}  // namespace qxt_apps_test_detector_map_score
}  // namespace
