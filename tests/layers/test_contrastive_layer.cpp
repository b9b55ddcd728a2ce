// Contrastive layer: labels and pairs alone and tied to a head, the clipping and accuracy reports, the refused
// shapes, the backward pass adding, and the device forward against the host one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "layers/contrastive_layer.h"
#include "layers/gpu_layer_util.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/network.h"
#include "test_conv_util.h"
#include "test_network_util.h"

namespace {
namespace qxt_layers_test_contrastive_layer {

using namespace convtest;

// Builds small contrastive layers, directly or through the config parser, feeds them random inputs
// and reads the results out of the layer's own buffers. A test makes a layer with quiet, packs
// input, truth and network into a state with training, and calls run, which forwards and returns
// the printed text. The wrapper owns its layer, frees it once and forbids copying, since a second
// owner would free the same buffers again. Tests tied to a head declare the Head before the layers
// that point to it, so it is destroyed after them.
struct Contrastive {
    layer l;
    explicit Contrastive(layer built) : l(built) {}
    Contrastive(const Contrastive &) = delete;
    Contrastive &operator=(const Contrastive &) = delete;
    ~Contrastive() { free_layer(l); }
    layer *operator->() { return &l; }
};

// The layer's prints are captured and dropped. Both captures must end here, because gtest allows
// one capturer per stream and run opens its own.
layer quiet(int batch, int w, int h, int c, int classes, layer *head = nullptr) {
    CaptureStdout();
    CaptureStderr();
    layer l = make_contrastive_layer(batch, w, h, c, classes, w * h * c, head);
    GetCapturedStderr();
    GetCapturedStdout();
    return l;
}

// The state borrows x and truth, so both must outlive it, and truth may be null. The network is
// copied, so a flag set on net afterwards has no effect until a new state is built, as the
// adversarial switches below do.
network_state training(const std::vector<float> &x, const float *truth, network *net) {
    network_state s = make_state(const_cast<float *>(x.data()), nullptr, nullptr, 1);
    s.truth = const_cast<float *>(truth);
    s.net = *net;
    return s;
}

std::string run(layer &l, const network_state &s) {
    CaptureStdout();
    forward_contrastive_layer(l, s);
    return GetCapturedStdout();
}

TEST(ContrastiveLayer, AloneImagesPairUpAndTimeStepsStayApart) {
    Contrastive l(quiet(4, 1, 1, 3, 2));
    auto x = random_vector(12, 1);
    std::vector<float> truth(8, 0);
    network net{};
    run(l.l, training(x, truth.data(), &net));
    // With all-zero truth rows the images pair by order: 0 and 1 get label 0, 2 and 3 get label 1.
    EXPECT_EQ(std::vector<int>(l->labels, l->labels + 4), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_NE(l->cos_sim[1 * 4 + 2], 0) << "one time step: images 1 and 2 are paired";
    EXPECT_EQ(std::vector<float>(l->output, l->output + 12), x) << "the output is the input";
    net.adversarial = 1;
    l->steps = 2;
    // The first run left a nonzero similarity at row 1, column 2. Without this reset the zero
    // expected there after the second run could not show that the pair was skipped.
    std::fill(l->cos_sim, l->cos_sim + 16, 0.f);
    run(l.l, training(x, truth.data(), &net));
    EXPECT_EQ(std::vector<int>(l->labels, l->labels + 4), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(l->cos_sim[1 * 4 + 2], 0) << "steps 2: images 1 and 2 are in different time steps";
    EXPECT_NE(l->cos_sim[0 * 4 + 1], 0);
    truth[2 * 2 + 1] = 1;  // image 2 names class 1
    net.adversarial = 0;
    run(l.l, training(x, truth.data(), &net));
    EXPECT_EQ(l->labels[2], 1);
}

TEST(ContrastiveLayer, NotTrainingChangesNothing) {
    Contrastive l(quiet(2, 1, 1, 3, 2));
    auto x = random_vector(6, 2);
    // A fill of 7 tells an untouched delta from one that was cleared to zero.
    std::fill(l->delta, l->delta + 6, 7.f);
    network net{};
    network_state s = training(x, nullptr, &net);
    s.train = 0;
    EXPECT_EQ(run(l.l, s), "");
    EXPECT_EQ(l->delta[0], 7);
}

TEST(ContrastiveLayer, ClippedDeltaAccuracyAndTheAddingBackward) {
    Contrastive l(quiet(4, 1, 1, 3, 2));
    l->cls_normalizer = 100;
    l->max_delta = .5f;
    auto x = random_vector(12, 3);
    network net{};
    const std::string printed = run(l.l, training(x, nullptr, &net));
    // Even under a weight of 100, each of the 12 deltas has to end within [-0.5, 0.5].
    for (int i = 0; i < 12; ++i) {
        EXPECT_LE(l->delta[i], .5f);
        EXPECT_GE(l->delta[i], -.5f);
    }
    EXPECT_NE(printed.find(" contrastive loss = "), std::string::npos);
    // The cast truncates, so a fraction such as 66.7 would become 66 and fail the comparison.
    EXPECT_EQ(l->loss[0], (float)(int)l->loss[0]) << "the accuracy is a whole percentage";
    // A nonzero start separates adding from storing: a delta of 0.5 must give 0.75, while a plain
    // store would give 0.5.
    std::vector<float> prev(12, .25f);
    backward_contrastive_layer(l.l, make_state(x.data(), prev.data(), nullptr, 1));
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(prev[i], .25f + l->delta[i]);

    // Two images without truth form a single default pair with the same label, so there is nothing
    // to tell apart and the report is -1 instead of a percentage.
    Contrastive pair(quiet(2, 1, 1, 3, 2));
    auto y = random_vector(6, 4);
    run(pair.l, training(y, nullptr, &net));
    EXPECT_EQ(pair->loss[0], -1) << "no cell has a partner of another label";
}

// A [vorn]-like head record: a w x h grid of one anchor, its labels and classes per cell.
struct Head {
    layer l{};
    // These own the memory that l.labels and l.class_ids point into, so a copied Head would still
    // point at the vectors of the first one.
    std::vector<int> labels, classes;
    // Both lists hold one entry per cell, image after image, batch * w * h in all; a label of -1
    // marks a cell without an object.
    Head(int batch, int w, int h, int embedding, std::vector<int> lab, std::vector<int> cls)
        : labels(std::move(lab)), classes(std::move(cls)) {
        l.type = LAYER_VORN;
        l.batch = batch;
        l.w = w;
        l.h = h;
        l.n = 1;
        l.classes = 3;
        l.max_boxes = 4;
        l.truths = 4 * 5;
        l.embedding_size = embedding;
        // The pointers are taken from the members after the move, not from the parameters, which
        // die with the constructor.
        l.labels = labels.data();
        l.class_ids = classes.data();
    }
};

TEST(ContrastiveLayer, WithAHeadClassesNeverMixAndUnlabelledCellsGetNothing) {
    // 1 image of 2 x 2 cells, embeddings of 3: cells 0 and 1 share label 5 and class 0; cell 2 has label 5 but
    // class 1; cell 3 has no object.
    Head head(1, 2, 2, 3, {5, 5, 5, -1}, {0, 0, 1, 0});
    Contrastive l(quiet(1, 2, 2, 3, 0, &head.l));
    auto x = random_vector(12, 5);
    network net{};
    run(l.l, training(x, nullptr, &net));
    // Delta lies plane by plane: channel k of cell i is at k * 4 + i, so channel 2 of cell 3 is
    // element 11.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(l->delta[k * 4 + 2], 0) << "cell 2 has no partner of its class";
        EXPECT_EQ(l->delta[k * 4 + 3], 0) << "cell 3 is unlabelled";
    }
    // Exactly two records: p stays 0, so the positive part pulls with the full weight.
    float moved = 0;
    // Absolute values are summed so that channels of opposite sign cannot cancel to zero.
    for (int k = 0; k < 3; ++k) moved += std::fabs(l->delta[k * 4]);
    EXPECT_GT(moved, 0);
}

TEST(ContrastiveLayer, RecordLimitIsReportedInMegabytes) {
    Head head(4, 1, 1, 3, std::vector<int>(4, -1), std::vector<int>(4, 0));
    head.l.max_boxes = 200;
    CaptureStdout();
    CaptureStderr();
    // Called directly because quiet would throw away the printed size that is checked here.
    layer l = make_contrastive_layer(4, 1, 1, 3, 0, 3, &head.l);
    GetCapturedStderr();
    EXPECT_NE(GetCapturedStdout().find(" max_contr_size = 4 MB "), std::string::npos);
    free_layer(l);
    // The limit is the square of 20000 * 4 = 80000, which is 6,400,000,000 and beyond a 32-bit
    // int.
    EXPECT_EQ(contrastive_record_limit(20000, 4), (size_t)80000 * 80000) << "no int overflow";
}

TEST(ContrastiveLayerDeath, GridsThatLabelsCannotCoverAreRefused) {
    EXPECT_EXIT(make_contrastive_layer(2, 2, 1, 3, 2, 6, nullptr), ::testing::ExitedWithCode(1),
                "needs a 1 x 1 input");
    Head head(1, 2, 2, 3, {0, 0, 0, 0}, {0, 0, 0, 0});
    // A 1 x 4 input has as many cells as the 2 x 2 head and is still refused: the shape has to
    // match, not just the count.
    EXPECT_EXIT(make_contrastive_layer(1, 1, 4, 3, 2, 12, &head.l), ::testing::ExitedWithCode(1),
                "must have the \\[vorn\\] head's grid");
    EXPECT_EXIT(make_contrastive_layer(1, 2, 2, 6, 2, 24, &head.l), ::testing::ExitedWithCode(1),
                "embedding_size=6 isn't equal to \\[vorn\\] embedding_size=3");
}

network parse_text(const std::string &name, const std::string &sections, bool quiet = true) {
    const std::string path = ::testing::TempDir() + name;
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(("[net]\nbatch=4\nsubdivisions=1\nwidth=1\nheight=1\nchannels=6\n\n" + sections).c_str(), f);
    std::fclose(f);
    // A death test matches the child's stderr, so capturing it here would hide the message from
    // EXPECT_EXIT.
    if (!quiet) return parse_network_cfg_custom(const_cast<char *>(path.c_str()), 4, 0);
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg_custom(const_cast<char *>(path.c_str()), 4, 0);
    GetCapturedStderr();
    GetCapturedStdout();
    return net;
}

TEST(ContrastiveSection, KeysReachTheLayer) {
    network net = parse_text("contrastive_keys.cfg",
                             "[contrastive]\nclasses=2\ntemperature=0.5\ncls_normalizer=3\nmax_delta=2\n"
                             "contrastive_neg_max=5\n");
    const layer &l = net.layers[0];
    EXPECT_EQ(l.type, LAYER_CONTRASTIVE);
    EXPECT_EQ(l.classes, 2);
    // The section names no embedding size; 6 is the channel count of the input.
    EXPECT_EQ(l.embedding_size, 6);
    EXPECT_FLOAT_EQ(l.temperature, .5f);
    EXPECT_FLOAT_EQ(l.cls_normalizer, 3);
    EXPECT_FLOAT_EQ(l.max_delta, 2);
    EXPECT_EQ(l.contrastive_neg_max, 5);
    EXPECT_EQ(l.detection, 0);
    free_network(net);
}

TEST(ContrastiveSectionDeath, HeadMustBeAVornLayer) {
    // The index is relative: the contrastive section is layer 2, so -1 leads to layer 1, an
    // activation, which is the number in the message.
    EXPECT_EXIT(parse_text("contrastive_head.cfg",
                           "[activation]\nactivation=linear\n\n[activation]\nactivation=linear\n\n"
                           "[contrastive]\nvorn_layer=-1\n", false),
                ::testing::ExitedWithCode(1), "should point to the \\[vorn\\] layer instead of 1 layer");
}

#if QX_GPU_HOST
class ContrastiveLayerGpu : public qxgpu::GpuLayerTest {};

TEST_F(ContrastiveLayerGpu, DeviceForwardMatchesTheHostForward) {
    // With a head and more than two records, the device computes the probabilities.
    Head head(2, 2, 2, 3, {1, 1, 2, 2, 1, 2, 1, -1}, {0, 0, 0, 0, 0, 0, 0, 0});
    Contrastive cpu(qxgpu::build(false, [&] { return make_contrastive_layer(2, 2, 2, 3, 0, 12, &head.l); }));
    Contrastive gpu(qxgpu::build(true, [&] { return make_contrastive_layer(2, 2, 2, 3, 0, 12, &head.l); }));
    auto x = random_vector(24, 6);
    network net{};
    net.loss_scale = 1;
    run(cpu.l, training(x, nullptr, &net));
    // The previous gradient starts at 0.5, so the final comparison also shows that the device
    // backward adds.
    qxgpu::DeviceVector x_gpu(x), prev(std::vector<float>(24, .5f));
    CaptureStdout();
    gpu->forward_gpu(gpu.l, qxgpu::device_state(x_gpu.get(), nullptr, nullptr, 1, net));
    GetCapturedStdout();
    EXPECT_EQ(qxgpu::pull(gpu->output_gpu, 24), x);
    gpu->backward_gpu(gpu.l, qxgpu::device_state(x_gpu.get(), prev.get(), nullptr, 1, net));
    std::vector<float> got = prev.pull();
    for (int i = 0; i < 24; ++i) EXPECT_NEAR(got[i], .5f + cpu->delta[i], 1e-5f) << i;
}

// A network ending in a layer alone takes truth rows of its classes (8 here, its embedding 4) on the device too:
// the step stages them whole, the labels come from them, and the loss is the host step's.
TEST_F(ContrastiveLayerGpu, AloneAtTheEndItsClassesAreTheDeviceTruthRows) {
    // The average pool reduces the 2 x 2 map to 1 x 1 with 4 channels, the only grid accepted
    // without a head.
    const std::string cfg = qxtest::write_file("contrastive_end.cfg",
                                               "[net]\nbatch=4\nwidth=2\nheight=2\nchannels=3\ncontrastive=1\n"
                                               "[convolutional]\nfilters=4\nsize=1\nstride=1\npad=0\n"
                                               "activation=linear\n[avgpool]\n[contrastive]\nclasses=8\n");
    const std::string weights = qxtest::temp_dir() + "/contrastive_end.weights";
    CaptureStdout();
    CaptureStderr();
    current_gpu_index.store(-1);
    network cpu = parse_network_cfg(cfg.c_str());
    // Both networks must start from the same weights, or their losses could not be compared.
    save_weights(cpu, weights.c_str());
    cuda_set_device(0);
    network gpu = parse_network_cfg(cfg.c_str());
    load_weights(&gpu, weights.c_str());
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(gpu.layers[2].truths, 8);
    // Classes 3, 5, 3, 5 pair the images otherwise than the default pairing (0 with 1, 2 with 3).
    auto x = random_vector(4 * 12, 9);
    std::vector<float> y(4 * 8, 0.f);
    // Even images name class 3 and odd ones class 5; for image 1 that is element 8 + 5 = 13.
    for (int b = 0; b < 4; ++b) y[static_cast<std::size_t>(b) * 8 + (b % 2 ? 5 : 3)] = 1;
    CaptureStdout();
    const float host_loss = train_network_datum(cpu, x.data(), y.data());
    const float device_loss = train_network_datum(gpu, x.data(), y.data());
    GetCapturedStdout();
    EXPECT_EQ(std::vector<int>(gpu.layers[2].labels, gpu.layers[2].labels + 4), (std::vector<int>{3, 5, 3, 5}));
    // The tolerance is relative above a loss of 1 and absolute below it: a loss of 50 allows a
    // difference of 0.005.
    EXPECT_NEAR(device_loss, host_loss, 1e-4f * std::max(1.f, std::fabs(host_loss)));
    // The device network is freed before the index returns to -1, the setting under which the host
    // network was built.
    free_network(gpu);
    current_gpu_index.store(-1);
    free_network(cpu);
}
#endif

}  // namespace qxt_layers_test_contrastive_layer
}  // namespace
