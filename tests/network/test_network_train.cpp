// Training steps and iterations on the host (counting, updating, the moving average and filter rejection
// schedules, the policy checks), and prediction over data sets with the classifier accuracies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "data/data_batch.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "quillax/data.h"
#include "test_network_util.h"
#if QX_GPU_HOST
#include "gpu/host/testing.h"
#endif

// Bound only when the GPU network module is linked in.

namespace {
namespace qxt_network_test_network_train {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Four inputs (2 x 2 x 1) through two convolutions and a connected layer into three classes.
network build(int batch, const std::string &extra = "") {
    // extra is spliced in before the first layer header, so it extends the [net] section. Each
    // option passed through it must therefore end in a newline, or it would run into
    // "[convolutional]" and spoil both lines.
    std::string cfg = "[net]\nbatch=" + std::to_string(batch) +
                      "\nsubdivisions=1\nwidth=2\nheight=2\nchannels=1\nlearning_rate=0.1\nmomentum=0\ndecay=0\n" +
                      extra +
                      "[convolutional]\nfilters=2\nsize=1\nstride=1\nactivation=leaky\n"
                      "[convolutional]\nfilters=2\nsize=1\nstride=1\nactivation=leaky\n"
                      "[connected]\noutput=3\nactivation=linear\n"
                      "[softmax]\n";
    // The file name depends on the batch alone, so a later build with the same batch uses the same
    // name again. That works because the file is parsed right below, before another build can
    // replace it.
    std::string path = qxtest::write_file("train_" + std::to_string(batch) + ".cfg", cfg);
    // googletest allows one open capture per stream, so build must not be called while the caller
    // is capturing stdout or stderr itself.
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    GetCapturedStderr();
    GetCapturedStdout();
    return net;
}

// rows samples: X row r = (r+1) * (0.1, -0.2, 0.3, 0.05), y one-hot at r % 3.
data samples(int rows) {
    // The caller owns both matrices and releases them with free_data.
    data d{};
    d.X = make_matrix(rows, 4);
    d.y = make_matrix(rows, 3);
    const float base[4] = {.1f, -.2f, .3f, .05f};
    for (int r = 0; r < rows; ++r) {
        // Odd rows get .1 * j on top of the scaled base, so they are not plain multiples of row 0:
        // row 1 is (0.2, -0.3, 0.8, 0.4).
        for (int j = 0; j < 4; ++j) d.X.vals[r][j] = (r + 1) * base[j] + (r % 2) * .1f * j;
        // Only the true class is written; the one-hot row relies on make_matrix returning zeros.
        d.y.vals[r][r % 3] = 1;
    }
    return d;
}

// Copies the weights of the layers that have them, in layer order, so that a snapshot taken before
// training can be compared with one taken after. Layers with a null weight pointer are skipped,
// and biases are not part of the snapshot.
std::vector<float> weights_of(const network &net) {
    std::vector<float> w;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.weights) w.insert(w.end(), l.weights, l.weights + l.nweights);
    }
    return w;
}

// The network is passed by value, yet its counters and weights sit behind pointers, so the caller
// sees what the training changed. Use train_network directly where the printed text matters, since
// this helper drops it.
float train_quietly(network net, data d) {
    CaptureStdout();
    float cost = train_network(net, d);
    GetCapturedStdout();
    return cost;
}

TEST(TrainNetwork, OneIterationFromAFreshNetworkCountsThenLearns) {
    network net = build(2);
    data d = samples(4);
    auto before = weights_of(net);
#if QX_GPU_HOST
    // Read after build, so that the comparison covers the training call and not the loading.
    unsigned long long calls = gpu_host::runtime_calls();
#endif
    train_quietly(net, d);
#if QX_GPU_HOST
    EXPECT_EQ(gpu_host::runtime_calls(), calls) << "a CPU network trains and updates without any CUDA call";
#endif
    // Four rows in batches of two make two steps of two images, yet they count as a single
    // iteration below.
    EXPECT_EQ(*net.seen, 4u) << "batch images per step";
    EXPECT_EQ(*net.current_iteration, 1);
    EXPECT_NE(weights_of(net), before) << "the first update already changes the weights";
    free_data(d);
    free_network(net);
}

TEST(TrainNetwork, SingleSampleRoundsLearnFromTheFirstRound) {
    network net = build(1);
    data d = samples(3);
    auto before = weights_of(net);
    float cost = train_network_random_batches(net, d, 1);
    EXPECT_TRUE(std::isfinite(cost));
    // One round is expected to count two images, although the batch is 1.
    EXPECT_EQ(*net.seen, 2u);
    EXPECT_NE(weights_of(net), before);
    free_data(d);
    free_network(net);
}

TEST(TrainNetwork, StepsWithoutAnUpdateLeaveTheWeightsAndAverageTheCost) {
    network net = build(2);
    data d = samples(4);
    auto before = weights_of(net);
    // Room for one batch of two rows: 2 * 4 inputs and 2 * 3 truths. The two copies below start at
    // rows 0 and 2, the same split train_network makes of the four rows.
    std::vector<float> x(8), y(6);
    copy_data_batch(d, 2, 0, x.data(), y.data());
    float c1 = train_network_datum(net, x.data(), y.data());
    copy_data_batch(d, 2, 2, x.data(), y.data());
    float c2 = train_network_datum(net, x.data(), y.data());
    EXPECT_EQ(*net.seen, 4u);
    // Three more steps of two images take the counter from 4 to 10. Like the single steps above,
    // they must leave the weights alone, or the cost comparison at the end would no longer hold.
    float sgd = train_network_sgd(net, d, 3);
    EXPECT_TRUE(std::isfinite(sgd));
    EXPECT_EQ(*net.seen, 10u);
    EXPECT_EQ(weights_of(net), before);
    // An iteration's result: the step costs over its samples, taken before its one update.
    EXPECT_FLOAT_EQ(train_quietly(net, d), (c1 + c2) / 4);
    // The five earlier steps raised seen but not the iteration, so this is the first one counted.
    EXPECT_EQ(*net.current_iteration, 1);
    free_data(d);
    free_network(net);
}

TEST(TrainNetwork, DontUpdateHoldsALayerUntilThatIteration) {
    network net = build(2);
    data d = samples(2);
    layer &fc = net.layers[2];
    // The hold is inclusive: iteration 500 still leaves the layer alone and 501 is the first to
    // change it. The iteration follows from the images seen, so 499 * 2 = 998 images at batch 2
    // place the next call at 500.
    fc.dont_update = 500;
    *net.seen = 499 * 2;
    std::vector<float> held(fc.weights, fc.weights + fc.nweights);
    train_quietly(net, d);  // iteration 500
    EXPECT_EQ(std::vector<float>(fc.weights, fc.weights + fc.nweights), held);
    train_quietly(net, d);  // iteration 501
    EXPECT_NE(std::vector<float>(fc.weights, fc.weights + fc.nweights), held);
    free_data(d);
    free_network(net);
}

TEST(TrainNetwork, MovingAverageAndRejectionSchedules) {
    network net = build(2, "max_batches=10000\nema_alpha=0.9\nweights_reject_freq=1000\n");
    data d = samples(2);
    // The expected marks for max_batches=10000: averaging starts at 5000 (half), runs up to 8999,
    // and its result is applied once at 9000 (nine tenths). Rejection falls on multiples of 1000,
    // but has stopped by 8000.
    const struct {
        int iteration;  // after the call
        bool init, update, apply, reject;
    } cases[] = {
        {1000, false, false, false, true},  {1001, false, false, false, false}, {4999, false, false, false, false},
        {5000, true, true, false, true},   {7000, false, true, false, true},   {8000, false, true, false, false},
        {8999, false, true, false, false},  {9000, false, false, true, false},  {9001, false, false, false, false},
    };
    // The order of the cases matters, because they share one network: the average set up at 5000
    // is the one that later cases update and 9000 applies.
    for (const auto &c : cases) {
        *net.current_iteration = c.iteration - 1;
        // train_quietly would throw away the text that the checks below search for.
        CaptureStdout();
        train_network(net, d);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.find(" EMA initialization \n") != std::string::npos, c.init) << c.iteration;
        EXPECT_EQ(out.find(" ema_update(), ema_alpha = 0.900000 \n") != std::string::npos, c.update) << c.iteration;
        EXPECT_EQ(out.find(" ema_apply() \n") != std::string::npos, c.apply) << c.iteration;
        EXPECT_EQ(out.find(" reject_similar_weights: i = 1,") != std::string::npos, c.reject) << c.iteration;
    }
    free_data(d);
    free_network(net);
}

TEST(TrainNetworkDeath, RowsMustFillWholeBatches) {
    network net = build(2);
    data d = samples(3);
    // The call exits in a child process, so the parent still owns the data and the network and has
    // to free them.
    EXPECT_EXIT(train_network(net, d), testing::ExitedWithCode(1), "d.X.rows % net.batch == 0");
    free_data(d);
    free_network(net);
}

TEST(TrainNetworkDeath, PoliciesWithoutTheirValuesStopTrainingNotLoading) {
    // The last case gives max_batches=100 but no sgdr_cycle and still gets past the cycle check,
    // which lets it reach the one for sgdr_mult.
    const struct {
        const char *options, *message;
    } cases[] = {
        {"policy=poly\n", "max_batches = 0: the poly policy"},
        {"policy=step\nstep=0\n", "step = 0: the step policy"},
        {"policy=sgdr\n", "sgdr_cycle = 0: the sgdr policy"},
        {"policy=sgdr\nmax_batches=100\nsgdr_mult=0\n", "sgdr_mult = 0"},
    };
    for (const auto &c : cases) {
        network net = build(2, c.options);  // loads for inference
        data d = samples(2);
        std::vector<float> x(8, .5f);
        EXPECT_NE(network_predict(net, x.data()), nullptr);
        EXPECT_EXIT(train_network(net, d), testing::ExitedWithCode(1), c.message);
        std::vector<float> y(6);
        // A single step has to make the same check as a whole iteration, since callers can enter
        // through either.
        EXPECT_EXIT(train_network_datum(net, x.data(), y.data()), testing::ExitedWithCode(1), c.message);
        free_data(d);
        free_network(net);
    }
}

// The prediction of one row on its own (batch slot 0, the other slots zero).
std::vector<float> predict_alone(network net, const float *row) {
    std::vector<float> x(static_cast<std::size_t>(net.batch) * 4, 0.f);
    std::copy(row, row + 4, x.begin());
    const float *out = network_predict(net, x.data());
    // Slot 0 holds the first three outputs. They are copied because the pointer leads to storage
    // this function does not own, and the callers run further predictions before comparing.
    return std::vector<float>(out, out + 3);
}

TEST(PredictData, EveryRowAsIfPredictedAlone) {
    network net = build(2);
    // Neither count fills its batches of two: 1 row leaves a slot empty, and 5 rows take three
    // batches with the last one half full. Unlike training, prediction must accept this.
    for (int rows : {1, 5}) {
        data d = samples(rows);
        matrix pred = network_predict_data(net, d);
        ASSERT_EQ(pred.rows, rows);
        ASSERT_EQ(pred.cols, 3);
        for (int r = 0; r < rows; ++r) {
            auto alone = predict_alone(net, d.X.vals[r]);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(pred.vals[r][j], alone[j], 1e-6f) << rows << " " << r;
        }
        // No layer here is random at prediction time, so the mean of three passes must equal a
        // single pass.
        matrix multi = network_predict_data_multi(net, d, 3);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(multi.vals[r][j], pred.vals[r][j], 1e-6f);
        free_matrix(pred);
        free_matrix(multi);
        free_data(d);
    }
    free_network(net);
}

TEST(PredictData, AccuraciesAgainstTheNetworksOwnAnswers) {
    network net = build(2);
    data d = samples(6);
    matrix pred = network_predict_data(net, d);
    for (int r = 0; r < 6; ++r) {
        int best = array_argmax(pred.vals[r], 3);
        // Making the network's own answers the truth forces an accuracy of exactly 1.
        for (int j = 0; j < 3; ++j) d.y.vals[r][j] = j == best ? 1.f : 0.f;
    }
    float *acc = network_accuracies(net, d, 2);
    EXPECT_EQ(acc[0], 1.f);
    EXPECT_EQ(acc[1], 1.f);
    // This compares pointers: both calls return the same storage, so the result must not be freed,
    // and a later call may replace its values.
    EXPECT_EQ(network_accuracies(net, d, 3), acc) << "the module's own storage";
    EXPECT_EQ(network_accuracy(net, d), 1.f);
    EXPECT_EQ(network_accuracy_multi(net, d, 2), 1.f);
    // Shift every truth to another class: top-1 is always wrong.
    for (int r = 0; r < 6; ++r) {
        int best = array_argmax(pred.vals[r], 3);
        for (int j = 0; j < 3; ++j) d.y.vals[r][j] = j == (best + 1) % 3 ? 1.f : 0.f;
    }
    EXPECT_EQ(network_accuracy(net, d), 0.f);
    free_matrix(pred);
    free_data(d);
    free_network(net);
}

TEST(PredictData, PredictedClassTakesTheFirstOfEqualOutputs) {
    network net = build(2);
    layer &out = net.layers[net.n - 1];
    // The outputs are set by hand, without a forward pass, to get an exact tie between classes 1
    // and 2. The lower index has to come first in both queries.
    out.output[0] = .2f, out.output[1] = .7f, out.output[2] = .7f;
    EXPECT_EQ(get_predicted_class_network(net), 1);
    int top[2];
    network_top_k(net, 2, top);
    EXPECT_EQ(top[0], 1);
    EXPECT_EQ(top[1], 2);
    free_network(net);
}

TEST(PredictData, CompareNetworksPrintsTheTableAndMcNemar) {
    // Both networks come from the same configuration; their different starting weights are what
    // makes them disagree.
    network first = build(2), second = build(2);
    // Rows where the two disagree become cells b (only the second right) and c (only the first right).
    std::vector<std::vector<float>> rows;
    std::vector<int> truths;
    int b = 0, c = 0, agree = 0;
    // Tries fixed sine inputs until the wanted mix is found, giving up after 4000. The first five
    // disagreements go to b and the sixth to c.
    for (int k = 0; k < 4000 && (b < 5 || c < 1 || agree < 2); ++k) {
        std::vector<float> x(4);
        for (int j = 0; j < 4; ++j) x[j] = static_cast<float>(std::sin(k * 1.7 + j * 2.3));
        int p1 = array_argmax(predict_alone(first, x.data()).data(), 3);
        int p2 = array_argmax(predict_alone(second, x.data()).data(), 3);
        if (p1 != p2 && b < 5) rows.push_back(x), truths.push_back(p2), ++b;
        else if (p1 != p2 && c < 1) rows.push_back(x), truths.push_back(p1), ++c;
        else if (p1 == p2 && agree < 2) rows.push_back(x), truths.push_back(p1), ++agree;
    }
    ASSERT_EQ(b, 5);
    ASSERT_EQ(c, 1);
    data d{};
    d.X = make_matrix(static_cast<int>(rows.size()), 4);
    d.y = make_matrix(static_cast<int>(rows.size()), 3);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r].begin(), rows[r].end(), d.X.vals[r]);
        d.y.vals[r][truths[r]] = 1;
    }
    CaptureStdout();
    compare_networks(first, second, d);
    // The rows of the table are 0 5 (neither right, only the second right) and 1 2 (only the first
    // right, both right). The statistic is (|5 - 1| - 1)^2 / (5 + 1) = 9 / 6 = 1.5.
    EXPECT_EQ(GetCapturedStdout(), "    0     5\n    1     2\n1.500000\n");
    CaptureStdout();
    compare_networks(first, first, d);  // never disagree: no division by zero
    // Against itself, the first network misses the five b rows and gets the other three right, so
    // both disagreement cells are zero.
    EXPECT_EQ(GetCapturedStdout(), "    5     0\n    0     3\n0.000000\n");
    free_data(d);
    free_network(first);
    free_network(second);
}

}  // namespace qxt_network_test_network_train
}  // namespace
