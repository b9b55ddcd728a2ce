// Delta filtering against bad labels: when it runs, the worked thresholds, and running cells that stay finite.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "heads/delta_filter.h"
#include "network/network.h"

namespace {
namespace qxt_heads_test_delta_filter {

// A network of its own for the shared cells; every cell starts at 0.
struct Cells {
    // Zero layers are enough here: the filter works on the delta array and on values the network
    // points to, so the accessors below read its results back through the same pointers.
    network net = make_network(0);
    ~Cells() { free_network(net); }
    void at(int iteration) { *net.current_iteration = iteration; }
    float max() const { return *net.delta_rolling_max; }
    float avg() const { return *net.delta_rolling_avg; }
    float std_dev() const { return *net.delta_rolling_std; }
    float reject() const { return *net.badlabels_reject_threshold; }
    bool ran = false;
    // Runs one filter step on delta in place. The return value goes to `ran` and the printed text
    // comes back to the caller, so a test can check the decision, the deltas and the report of a
    // single call.
    std::string filter(std::vector<float> &delta, int classes = 1) {
        ::testing::internal::CaptureStdout();
        ran = filter_bad_label_deltas(net, delta.data(), static_cast<int>(delta.size()), classes);
        return ::testing::internal::GetCapturedStdout();
    }
};

struct WhenCase {
    const char *name;
    float sigmas, percentage;
    int equidistant, max_batches, iteration;
    bool runs;
};

// Each mechanism is switched on alone, just before and just after its start. A run of 4 batches is
// not due at iteration 3 but is at 4, and the equidistant point itself, 1000, is still too early.
TEST(DeltaFilter, RunsOnlyWhenSwitchedOnAndDue) {
    const WhenCase cases[] = {
        {"all off", 0, 0, 0, 4, 1000, false},
        {"sigmas before start", 1, 0, 0, 4, 3, false},
        {"sigmas after start", 1, 0, 0, 4, 4, true},
        {"percentage before start", 0, 10, 0, 4, 3, false},
        {"percentage after start", 0, 10, 0, 4, 4, true},
        {"equidistant at the point", 0, 0, 1000, 2000, 1000, false},
        {"equidistant after the point", 0, 0, 1000, 2000, 1001, true},
    };
    for (const WhenCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh cells for each row, since rolling values left by one case would change the next
        // one's threshold.
        Cells cells;
        cells.net.num_sigmas_reject_badlabels = c.sigmas;
        cells.net.badlabels_rejection_percentage = c.percentage;
        cells.net.equidistant_point = c.equidistant;
        cells.net.max_batches = c.max_batches;
        cells.at(c.iteration);
        std::vector<float> delta = {1, -3, 0, .5f};
        std::string printed = cells.filter(delta);
        EXPECT_EQ(!printed.empty(), c.runs) << printed;
        EXPECT_EQ(cells.ran, c.runs);
        // The maximum starts at 0 and the deltas reach a magnitude of 3, so a non-zero cell means
        // the filter ran and 0 means it left the state alone.
        EXPECT_EQ(cells.max() != 0, c.runs);
        // Fresh cells: the equidistant threshold is built on an average of 0 and zeroes nothing.
        if (!c.runs || c.equidistant) {
            EXPECT_EQ(delta, (std::vector<float>{1, -3, 0, .5f}));
        }
    }
}

TEST(DeltaFilter, StatisticalThresholdWorkedNumbers) {
    // num_sigmas 1, max_batches 4 (start 3), iteration 4, fresh cells, non-zero deltas {1, -3}.
    Cells cells;
    cells.net.num_sigmas_reject_badlabels = 1;
    cells.net.max_batches = 4;
    cells.at(4);
    std::vector<float> delta = {1, 0, -3, 0};
    std::string printed = cells.filter(delta);
    EXPECT_FLOAT_EQ(cells.max(), 3);
    // The magnitudes 1 and 3 average 2, and a hundredth of that is blended into a cell of 0. The
    // maximum above is not blended: it jumps straight to 3.
    EXPECT_FLOAT_EQ(cells.avg(), .02f);
    // Signed deltas are measured from the new average: sqrt((0.98² + 3.02²) / 2) = 2.24508, of
    // which a hundredth enters the cell.
    EXPECT_NEAR(cells.std_dev(), .0224508f, 1e-7);
    EXPECT_EQ(delta, (std::vector<float>{1, 0, 0, 0}));  // threshold 2.006667
    // The text shows the spread from before this batch (0) but the average from after it (0.02),
    // so the order of the updates matters.
    EXPECT_NE(printed.find(" rolling_std = 0.000000, rolling_max = 3.000000, rolling_avg = 0.020000 \n"),
              std::string::npos)
        << printed;
    // Iteration 4 is a third of the way past start 3, and 3 - (3 - 0.02) / 3 = 2.006667. The new
    // spread of 0.02245 plays no part yet; with it the result would be about 2.0142.
    EXPECT_NE(printed.find(" badlabels loss_threshold = 2.006667, start_it = 3, progress = 33.333336 \n"),
              std::string::npos)
        << printed;
}

TEST(DeltaFilter, PercentageThresholdMovesByHundredths) {
    // 1 class: six entries per anchor slot. Same run and deltas as above, percentage 10.
    Cells cells;
    cells.net.badlabels_rejection_percentage = 10;
    cells.net.max_batches = 4;
    cells.at(4);
    std::vector<float> delta = {1, -3};
    std::string first = cells.filter(delta);
    EXPECT_EQ(delta, (std::vector<float>{1, -3}));  // threshold 3: nothing rejected
    // With nothing rejected, the share is under the wanted 10 percent, so the threshold drops by
    // 0.01 for the next call.
    EXPECT_NEAR(cells.reject(), 2.99f, 1e-6);
    EXPECT_NE(first.find(" badlabels_reject_threshold = 3.000000 \n"), std::string::npos) << first;
    EXPECT_NE(first.find(" decrease!!! \n"), std::string::npos);
    cells.at(5);
    delta = {1, -3};
    std::string second = cells.filter(delta);
    // The -3 now exceeds 2.99 and is zeroed, which overshoots the wanted share and moves the
    // threshold back up by 0.01.
    EXPECT_EQ(delta, (std::vector<float>{1, 0}));
    EXPECT_NEAR(cells.reject(), 3.0f, 1e-6);
    EXPECT_NE(second.find(" increase!!! \n"), std::string::npos) << second;
    // Two entries are a third of a six-entry slot, so one rejected delta counts as 1 / (2 / 6) =
    // 300 percent.
    EXPECT_NE(second.find("cur_percent = 300.000000, badlabels_rejection_percentage = 10.000000"), std::string::npos)
        << second;
}

// Both deltas stay under the threshold, so every call asks for a decrease. From 0.015 a plain step
// would give 0.005 and then negative values; the floor holds it at 0.01.
TEST(DeltaFilter, PercentageThresholdNeverDecreasesBelowAHundredth) {
    Cells cells;
    cells.net.badlabels_rejection_percentage = 50;
    cells.net.max_batches = 4;
    *cells.net.badlabels_reject_threshold = .015f;
    for (int it = 4; it < 8; ++it) {
        cells.at(it);
        std::vector<float> delta = {.001f, .002f};
        cells.filter(delta);
        EXPECT_GE(cells.reject(), .01f);
    }
    EXPECT_FLOAT_EQ(cells.reject(), .01f);
}

TEST(DeltaFilter, EmptyOrBrokenBatchesKeepEveryCellFinite) {
    // All three mechanisms on; batches with no non-zero delta, with a NaN, an infinity, and a run so short that
    // the statistical filter starts at iteration 1 (start 0).
    const std::vector<std::vector<float>> batches = {
        {0, 0, 0}, {NAN, 1, -2}, {INFINITY, 0, .5f}, {0, 0, 0}, {2, -1, 0},
    };
    for (int max_batches : {1, 8}) {
        SCOPED_TRACE(max_batches);
        Cells cells;
        cells.net.num_sigmas_reject_badlabels = 2;
        cells.net.badlabels_rejection_percentage = 5;
        cells.net.equidistant_point = max_batches;  // equal to max_batches: no span left
        cells.net.max_batches = max_batches;
        // Starting one past max_batches puts the first call beyond the equidistant point, which
        // must be strictly passed.
        int it = max_batches + 1;
        // Copied by value because the filter writes into the deltas and the second max_batches
        // needs the same batches again. The all-zero batch comes both first, on empty cells, and
        // later, on cells with history.
        for (std::vector<float> delta : batches) {
            cells.at(it++);
            std::string printed = cells.filter(delta);
            // Checked after each batch, because a NaN blended into a rolling value would stay
            // there for good.
            for (float v : {cells.max(), cells.avg(), cells.std_dev(), cells.reject()})
                EXPECT_TRUE(std::isfinite(v)) << printed;
            // The text also carries derived numbers, such as thresholds and percentages, that are
            // not stored in a cell.
            EXPECT_EQ(printed.find("nan"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("inf"), std::string::npos) << printed;
        }
        // Guards against passing by skipping everything: the ordinary values must still have
        // reached the maximum.
        EXPECT_GT(cells.max(), 0);
    }
}

}  // namespace qxt_heads_test_delta_filter
}  // namespace
