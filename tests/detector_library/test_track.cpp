// The embedding tracker: the mixed score, when a detection matches an earlier one, the ids it earns over three
// frames, what the history keeps, and records it must survive (no, NaN or mismatched embeddings).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "detector_library/track.h"

namespace {
namespace qxt_detector_library_test_track {

// Detections of one frame with arrays owned here (a deque keeps them in place as records are added).
struct Frame {
    std::deque<std::vector<float>> arrays;
    std::vector<detection> dets;

    // The returned reference points into dets, a vector that may move its records when it grows,
    // so it is good only until the next add. The detection itself holds bare pointers into arrays,
    // so the Frame must outlive any use of them.
    detection &add(box b, std::vector<float> prob, std::vector<float> embedding) {
        detection d{};
        d.bbox = b;
        // Sizes are taken before the vectors are moved into arrays; read afterwards they would no
        // longer be reliable.
        d.classes = static_cast<int>(prob.size());
        d.prob = arrays.emplace_back(std::move(prob)).data();
        d.embedding_size = static_cast<int>(embedding.size());
        // An empty embedding becomes a null pointer with size 0, which is how the tests describe a
        // detection without one.
        d.embeddings = embedding.empty() ? nullptr : arrays.emplace_back(std::move(embedding)).data();
        return dets.emplace_back(d);
    }
    // The class threshold is fixed at 0.25. With for_track and for_show at 1, a detection with
    // sort_class 0 is hidden, 1 is shown without an id, and 2 earns an id.
    void track(float sim_thresh = 0.8f, float norm = 0.01f, int history = 5, int for_track = 1, int for_show = 1) {
        set_track_id(dets.data(), static_cast<int>(dets.size()), 0.25f, sim_thresh, norm, history, for_track,
                     for_show);
    }
};

// The history and the id counter outlive a call to set_track_id, so they are cleared on both sides
// of a test; otherwise a detection could match a record left by another test.
class Tracker : public testing::Test {
protected:
    void SetUp() override { reset_track_history(); }
    void TearDown() override { reset_track_history(); }
};

constexpr box unit_box{0.5f, 0.5f, 0.2f, 0.2f};
constexpr box half_box{0.5f, 0.5f, 0.2f, 0.1f};  // IoU 0.5 with unit_box
constexpr box far_box{0.1f, 0.1f, 0.05f, 0.05f};  // no overlap with unit_box
// The best class is 0 for cat and 1 for dog, and both best values lie above the 0.25 that
// Frame::track uses.
const std::vector<float> cat{0.9f, 0.1f}, dog{0.1f, 0.9f};
// sim09 has length 1, as 0.81 + 0.19 = 1, so its cosine with east is simply its first element.
const std::vector<float> east{1, 0}, sim09{0.9f, 0.43588989f};  // cosine 0.9 with east

struct ScoreCase {
    float sim, norm, score;
};

TEST(TrackScore, MixesSimilarityAndOverlap) {
    // The score is sim * (1 - norm) + IoU * norm. For the first row that is 0.9 * 0.99 + 0.5 *
    // 0.01 = 0.891 + 0.005 = 0.896.
    const ScoreCase cases[] = {{0.9f, 0.01f, 0.896f}, {0.9f, 0.0f, 0.9f}, {0.9f, 1.0f, 0.5f}, {0.0f, 0.5f, 0.25f}};
    // The similarity is passed in, so these detections need only their boxes.
    detection a{}, b{};
    a.bbox = unit_box;
    b.bbox = half_box;
    for (const ScoreCase &c : cases)
        EXPECT_NEAR(track_match_score(c.sim, a, b, c.norm), c.score, 1e-6) << c.sim << " " << c.norm;
}

struct MatchCase {
    const char *name;
    box old_box, new_box;
    std::vector<float> old_prob, new_prob, old_emb, new_emb;
    float sim_thresh, norm;
    bool matches;
};

TEST_F(Tracker, MatchesOnlyAboveTheThresholdAndWithinTheBestClass) {
    const MatchCase cases[] = {
        {"sim 0.9, IoU 0.5, norm 0.01", unit_box, half_box, cat, cat, east, sim09, 0.8f, 0.01f, true},
        {"score equal to the threshold", far_box, unit_box, cat, cat, east, east, 1.0f, 0.0f, false},
        {"another best class", unit_box, unit_box, cat, dog, east, east, 0.8f, 0.01f, false},
        {"norm 0: embeddings alone", far_box, unit_box, cat, cat, east, east, 0.8f, 0.0f, true},
        {"norm 1: overlap alone, same box", unit_box, unit_box, cat, cat, east, {0, 1}, 0.8f, 1.0f, true},
        {"norm 1: overlap alone, apart", far_box, unit_box, cat, cat, east, east, 0.8f, 1.0f, false},
        {"no class above thresh", unit_box, unit_box, cat, {0.2f, 0.1f}, east, east, 0.8f, 0.01f, false},
    };
    for (const MatchCase &c : cases) {
        // The cases share one history, so without this reset a case could match the record of the
        // case before it.
        reset_track_history();
        Frame first, second;
        first.add(c.old_box, c.old_prob, c.old_emb);
        first.track(c.sim_thresh, c.norm);
        detection &d = second.add(c.new_box, c.new_prob, c.new_emb);
        second.track(c.sim_thresh, c.norm);
        // sort_class is one more than that of the matched record. The first frame stores 0, so a
        // match gives 1 and a new detection stays at 0.
        EXPECT_EQ(d.sort_class, c.matches ? 1 : 0) << c.name;
        // sim receives the mixed score, not the bare cosine: in the row with equal boxes and norm
        // 1 the embeddings are orthogonal, yet sim must be above 0. Without a match it stays 0,
        // even where the score equals the threshold.
        EXPECT_EQ(d.sim > 0, c.matches) << c.name;
    }
}

TEST_F(Tracker, ThreeFramesEarnAnId) {
    // The first embedding is slightly turned, so that the third frame has a clear best match.
    // Against frame 1 it scores about 0.958 * 0.99 + 0.01 = 0.958, against frame 2 it scores 1.0.
    // It therefore continues from frame 2 and reaches count 2; continuing from frame 1 would give
    // only 1.
    const std::vector<float> embeddings[] = {{1, 0.3f}, {1, 0}, {1, 0}};
    const int shown_id[] = {-1, 0, 1};  // -1: hidden (all probabilities 0)
    for (int f = 0; f < 3; ++f) {
        Frame frame;
        detection &d = frame.add(unit_box, cat, embeddings[f]);
        frame.track();
        const bool shown = std::any_of(d.prob, d.prob + d.classes, [](float p) { return p > 0; });
        EXPECT_EQ(shown, shown_id[f] >= 0) << "frame " << f + 1;
        // A hidden detection has no id either, so the -1 of the table is compared as 0.
        EXPECT_EQ(d.track_id, std::max(shown_id[f], 0)) << "frame " << f + 1;
        EXPECT_EQ(d.sort_class, f) << "frame " << f + 1;
    }
    // One id, 1, was handed out in the three frames; the two earlier frames used none up.
    EXPECT_EQ(next_track_id(), 2);
}

TEST_F(Tracker, StoredFrameKeepsProbabilitiesAndSkipsDetectionsBelowThresh) {
    Frame frame;
    frame.add(unit_box, cat, east);
    frame.add(far_box, {0.2f, 0.1f}, east);  // no class above 0.25
    frame.track();
    EXPECT_EQ(frame.dets[0].prob[0], 0.0f);  // hidden: its track is too short
    ASSERT_EQ(track_history().size(), 1u);
    ASSERT_EQ(track_history()[0].size(), 1u);
    // Hiding zeroes the caller's array, while the history holds its own copy with the original
    // values. If the zeros were stored, the next frame would find no best class to match against.
    EXPECT_EQ(track_history()[0][0].prob, cat);
    EXPECT_EQ(track_history()[0][0].embeddings, east);
}

TEST_F(Tracker, FirstCallGivesIdsOnlyToLongTracks) {
    Frame frame;
    // With an empty history the caller's own sort_class counts: 2 is above for_track, so this
    // record gets id 1 at once, while the second one starts at 0 and gets none.
    frame.add(unit_box, cat, east).sort_class = 2;
    frame.add(far_box, cat, east);
    frame.track();
    EXPECT_EQ(frame.dets[0].track_id, 1);
    EXPECT_EQ(frame.dets[1].track_id, 0);
}

TEST_F(Tracker, HistoryKeepsAtMostItsSizeAndANegativeSizeKeepsAll) {
    for (int i = 0; i < 4; ++i) {
        Frame frame;
        frame.add(unit_box, cat, east);
        frame.track(0.8f, 0.01f, 2);
    }
    EXPECT_EQ(track_history().size(), 2u);
    reset_track_history();
    for (int i = 0; i < 4; ++i) {
        Frame frame;
        frame.add(unit_box, cat, east);
        frame.track(0.8f, 0.01f, -1);
    }
    EXPECT_EQ(track_history().size(), 4u);
}

TEST_F(Tracker, MissingMismatchedOrNanEmbeddingsNeverMatch) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // In order: no embedding, size 3, NaN, a cosine that becomes infinity over infinity and so
    // NaN, and size 2. Box and class are equal throughout, so nothing but the embedding can keep
    // two records apart.
    const std::vector<float> embeddings[] = {{}, {1, 0, 0}, {nan, 1}, {inf, inf}, {1, 0}};
    for (int f = 0; f < 3; ++f) {
        Frame frame;
        for (const auto &e : embeddings) frame.add(unit_box, cat, e);
        frame.track(0.8f, 0.0f);  // similarity alone decides
        // Only the sound embeddings (sizes 3 and 2) match their twins, from the second frame on; with equal
        // scores the oldest record wins, so the count stays 1.
        for (std::size_t i = 0; i < frame.dets.size(); ++i) {
            const bool sound = i == 1 || i == 4;
            EXPECT_EQ(frame.dets[i].sort_class, sound && f > 0 ? 1 : 0) << "frame " << f << " record " << i;
        }
    }
}

TEST(TrackSimilarity, ZeroWhenEmbeddingsAreMissingOrOfAnotherSize) {
    std::vector<float> two{1, 0}, three{1, 0, 0};
    detection a{}, b{};
    a.embeddings = two.data();
    a.embedding_size = 2;
    b.embeddings = three.data();
    b.embedding_size = 3;
    // The first two elements agree, so a comparison over the shorter length would give 1; the
    // differing sizes must give 0 before any element counts.
    EXPECT_EQ(embedding_similarity(a, b), 0.0f);
    b.embeddings = nullptr;
    // The size now equals that of a, so that only the null pointer can cause the 0, whichever side
    // it is on.
    b.embedding_size = 2;
    EXPECT_EQ(embedding_similarity(a, b), 0.0f);
    EXPECT_EQ(embedding_similarity(b, a), 0.0f);
    EXPECT_EQ(embedding_similarity(a, a), 1.0f);
}

TEST(TrackSimilarity, SortPutsNanLastAndKeepsTiesInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<similarity_detections_t> pairs{{0, 0, 0.5f}, {1, 0, nan}, {2, 0, 0.9f}, {3, 0, 0.5f}, {4, 0, nan}};
    // The comparison must give NaN a fixed place. With a plain greater-than, NaN would be
    // equivalent to 0.9 and to 0.5 while those two differ, which is no valid ordering for a sort.
    // Ids 0 and 3 share 0.5 and keep their order, as do the two NaN records 1 and 4.
    std::stable_sort(pairs.begin(), pairs.end(), compare_similarity_desc);
    std::vector<int> order;
    for (const auto &p : pairs) order.push_back(p.old_id);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1, 4}));
}

TEST(TrackClasses, DifferentClassCountsAreReportedAndNeverTheSame) {
    // The third probability is 0, so both detections have best class 0 and only the class counts
    // differ.
    std::vector<float> two{0.9f, 0.1f}, three{0.9f, 0.1f, 0.0f};
    detection a{}, b{};
    a.classes = 2;
    a.prob = two.data();
    b.classes = 3;
    b.prob = three.data();
    // Standard input from /dev/null, so that no run waits for a key even from a terminal.
    const int saved_stdin = dup(STDIN_FILENO);
    const int null_input = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_input, 0);
    dup2(null_input, STDIN_FILENO);
    close(null_input);
    testing::internal::CaptureStdout();
    const bool same = is_same_best_class(a, b, 0.25f);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Standard input is put back before the expectations, so that a failing one cannot leave later
    // tests reading from /dev/null.
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    EXPECT_FALSE(same);
    EXPECT_EQ(printed, " Error: det1.classes != det2.classes \n");
    EXPECT_TRUE(is_same_best_class(a, a, 0.25f));
    EXPECT_FALSE(is_same_best_class(a, a, 0.95f));  // no class above thresh
}

TEST(TrackClasses, BestClassIsTheLowestIndexOfTheLargest) {
    std::vector<float> tie{0.3f, 0.7f, 0.7f};
    detection d{};
    d.classes = 3;
    d.prob = tie.data();
    EXPECT_EQ(best_class_above_thresh(d, 0.25f), 1);
    // The threshold is strict: a best value equal to 0.7 does not count as above it, and -1 stands
    // for no class.
    EXPECT_EQ(best_class_above_thresh(d, 0.7f), -1);
}

}  // namespace qxt_detector_library_test_track
}  // namespace
