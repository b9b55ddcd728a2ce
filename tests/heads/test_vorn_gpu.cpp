// The anchor head on the device (host back end): inference output and training deltas, loss and counters equal
// the CPU path's; the backward pass scales by loss_scale * delta_normalizer; pinned host arrays, resizing; and the
// class-id map that must cover every class.
#include "test_gpu_twin_util.h"

#if QX_GPU_HOST
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heads/vorn_layer.h"
#include "layers/layer_harness.h"
#include "network/network.h"

namespace {
namespace qxt_heads_test_vorn_gpu {

using gpu_twin::DeviceVector;

// The head's options that the cases vary.
struct HeadCase {
    const char *name;
    int batch, w, h, n, classes;
    int new_coords;
    float scale_x_y;
    IOU_LOSS iou_loss;
    int objectness_smooth;
    float iou_thresh, truth_thresh;
    float label_smooth_eps;
};

// Entries are filled by position, so a new HeadCase field needs its value at the same place in
// each row. Tests below also pick rows by index: the map tests rely on kCases[0] having 3 classes,
// and the pinned-memory fallback test on its plain logistic x with scale_x_y 1.
const HeadCase kCases[] = {
    {"plain_mse", 2, 4, 4, 2, 3, 0, 1.f, MSE, 0, 1.f, 1.f, 0.f},
    {"ciou_shifted", 2, 5, 3, 3, 2, 0, 1.05f, CIOU, 0, .213f, 1.f, 0.f},
    {"giou_smooth_objectness", 1, 4, 4, 2, 4, 0, 2.f, GIOU, 1, .5f, .8f, .1f},
    {"new_coords", 2, 4, 4, 3, 2, 1, 2.f, CIOU, 0, 1.f, 1.f, 0.f},
};

// One head built on the CPU path or on device 0, on a network record of its own (counters and input size).
struct Head {
    network net;
    layer l;
    // The path is chosen through the global current_gpu_index while make_vorn_layer runs: device 0
    // for a device head, -1 for a CPU one. The old value is put back afterwards, so both kinds can
    // be built in one test without the second inheriting the first one's setting.
    Head(const HeadCase &c, bool gpu) : net(make_network(0)) {
        const int saved = current_gpu_index.load();
        if (gpu) cuda_set_device(0);
        else current_gpu_index.store(-1);
        ::testing::internal::CaptureStderr();
        // 2 * n anchors are declared for n slots, which leaves half of them outside the mask. The
        // last argument allows 4 truth records per image, one more than truth_rows fills, so a
        // zero record remains as the end mark.
        l = make_vorn_layer(c.batch, c.w, c.h, c.n, 2 * c.n, nullptr, c.classes, 4);
        ::testing::internal::GetCapturedStderr();
        current_gpu_index.store(saved);
        net.w = net.h = 64;
        net.loss_scale = 1;
        const float anchors[] = {10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319};
        // An anchor takes two values: n = 3 has 6 anchors and uses all 12 numbers, n = 2 stops
        // after 8. The bound of 12 keeps a larger n from reading past the table.
        for (int i = 0; i < 4 * c.n && i < 12; ++i) l.biases[i] = anchors[i];
        for (int a = 0; a < c.n; ++a) l.mask[a] = 2 * a;  // every other anchor: some truths belong elsewhere
        l.new_coords = c.new_coords;
        l.scale_x_y = c.scale_x_y;
        l.iou_loss = c.iou_loss;
        l.objectness_smooth = c.objectness_smooth;
        l.iou_thresh = c.iou_thresh;
        l.truth_thresh = c.truth_thresh;
        l.label_smooth_eps = c.label_smooth_eps;
        l.iou_thresh_kind = IOU;
        l.iou_normalizer = .07f;
        l.obj_normalizer = 1;
        l.cls_normalizer = 1;
        l.delta_normalizer = 1;
        l.ignore_thresh = .6f;
        l.max_delta = 5;
        l.show_details = 1;
    }
    ~Head() {
        free_layer(l);
        free_network(net);
    }
    // The destructor frees the layer and the network, so a copied Head would free both twice.
    Head(const Head &) = delete;
    Head &operator=(const Head &) = delete;
    std::size_t size() const { return static_cast<std::size_t>(l.batch) * l.outputs; }
};

std::vector<float> raw_input(const HeadCase &c, const layer &l) {
    // The range has both signs for the logistic path. With new_coords it is folded into .2 to .7;
    // an input of -2 becomes .2 + 2 / 4 = .7.
    std::vector<float> v = gpu_twin::random_floats(static_cast<std::size_t>(c.batch) * l.outputs, -2.f, 2.f, 11);
    // new_coords decodes sizes from the raw values squared: keep them positive and moderate.
    if (c.new_coords)
        for (float &x : v) x = .2f + std::fabs(x) / 4;
    return v;
}

// Three boxes in image 0, two in image 1 (one of them a class the head does not have), then the end record.
std::vector<float> truth_rows(const layer &l) {
    std::vector<float> t(static_cast<std::size_t>(l.batch) * l.truths, 0.f);
    const float rows[][6] = {{.3f, .4f, .2f, .3f, 1, 7}, {.7f, .6f, .5f, .4f, 0, 8}, {.52f, .2f, .1f, .15f, 1, 9},
                             {.5f, .5f, .9f, .8f, 0, 3}, {.2f, .8f, .1f, .1f, 99, 4}};
    // Rows 0 to 2 fill slots 0 to 2 of image 0, rows 3 and 4 fill slots 0 and 1 of image 1. A case
    // with batch 1 leaves the loop at row 3, before writing past its single image.
    for (int r = 0; r < 5; ++r) {
        const int b = r < 3 ? 0 : 1;
        if (b >= l.batch) break;
        const int slot = r < 3 ? r : r - 3;
        std::memcpy(&t[static_cast<std::size_t>(b) * l.truths + static_cast<std::size_t>(slot) * 6], rows[r],
                    sizeof rows[r]);
    }
    return t;
}

// The network goes in by value, but its box counters are pointers, so a forward through the copy
// still counts in h.net, where the tests read the totals.
network_state state_of(const Head &h, float *input, float *truth, int train) {
    network_state s{};
    s.input = input;
    s.truth = truth;
    s.train = train;
    s.index = 3;
    s.net = h.net;
    return s;
}

// Inference leaves its result in the host array l.output. Work queued on the stream may outlast
// the call that queued it, so the tests wait here before they read that array.
void sync() { CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream())); }

class VornGpu : public gpu_twin::GpuTwinTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(VornGpu, InferenceOutputEqualsCpu) {
    const HeadCase &c = GetParam();
    Head cpu(c, false), gpu(c, true);
    ASSERT_TRUE(gpu.l.forward_gpu && gpu.l.output_gpu);
    // Shows that the two heads really took different paths; otherwise the comparison below could
    // be the CPU against itself.
    EXPECT_EQ(cpu.l.output_gpu, nullptr);
    std::vector<float> input = raw_input(c, cpu.l);
    forward_vorn_layer(cpu.l, state_of(cpu, input.data(), nullptr, 0));
    DeviceVector input_gpu(input);
    gpu.l.forward_gpu(gpu.l, state_of(gpu, input_gpu.get(), nullptr, 0));
    sync();
    EXPECT_TRUE(gpu_twin::within_ulps(std::vector<float>(cpu.l.output, cpu.l.output + cpu.size()),
                                      std::vector<float>(gpu.l.output, gpu.l.output + gpu.size()), 4));
}

TEST_P(VornGpu, TrainingDeltasLossAndCountersEqualCpu) {
    const HeadCase &c = GetParam();
    Head cpu(c, false), gpu(c, true);
    std::vector<float> input = raw_input(c, cpu.l), truth = truth_rows(cpu.l);
    // The CPU forward gets a copy of its own, because the device vector is filled from input only
    // after that forward has run and must hold the same numbers.
    std::vector<float> cpu_input = input;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    forward_vorn_layer(cpu.l, state_of(cpu, cpu_input.data(), truth.data(), 1));
    DeviceVector input_gpu(input), truth_gpu(truth);
    gpu.l.forward_gpu(gpu.l, state_of(gpu, input_gpu.get(), truth_gpu.get(), 1));
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    const std::vector<float> cpu_delta(cpu.l.delta, cpu.l.delta + cpu.size());
    std::vector<float> gpu_delta(gpu.size());
    // The delta is read from the device array, not from the host copy in l.delta. The tolerance is
    // 64 ulps here against 4 for inference.
    cuda_pull_array(gpu.l.delta_gpu, gpu_delta.data(), gpu_delta.size());
    EXPECT_TRUE(gpu_twin::within_ulps(cpu_delta, gpu_delta, 64));
    // Two all-zero deltas would compare equal, so at least one entry has to show that the truths
    // produced a gradient.
    bool trained = false;
    for (float d : cpu_delta) trained |= d != 0;
    EXPECT_TRUE(trained);
    // The tolerance is relative above a cost of 1 and absolute below it: a cost of 200 allows a
    // difference of 2e-3, a cost of .2 allows 1e-5.
    EXPECT_NEAR(gpu.l.cost[0], cpu.l.cost[0], 1e-5 * std::max(1.f, cpu.l.cost[0]));
    EXPECT_GT(*cpu.net.total_bbox, 0);
    EXPECT_EQ(*gpu.net.total_bbox, *cpu.net.total_bbox);
    EXPECT_EQ(*gpu.net.rewritten_bbox, *cpu.net.rewritten_bbox);
    // One label and one class id per anchor slot, cell and image: 2 * 4 * 4 * 2 = 64 in plain_mse.
    const std::size_t slots = static_cast<std::size_t>(c.batch) * c.w * c.h * c.n;
    EXPECT_EQ(std::vector<int>(gpu.l.labels, gpu.l.labels + slots), std::vector<int>(cpu.l.labels, cpu.l.labels + slots));
    EXPECT_EQ(std::vector<int>(gpu.l.class_ids, gpu.l.class_ids + slots),
              std::vector<int>(cpu.l.class_ids, cpu.l.class_ids + slots));

    // Backward: the CPU adds the delta as it is, the device scaled by loss_scale * delta_normalizer.
    std::vector<float> before = gpu_twin::random_floats(cpu.size(), -1.f, 1.f, 3);
    std::vector<float> cpu_prev = before;
    network_state s = state_of(cpu, nullptr, nullptr, 1);
    s.delta = cpu_prev.data();
    backward_vorn_layer(cpu.l, s);
    DeviceVector prev_gpu(before);
    // Changed only after the forward, so the deltas compared above were made with 1. Together with
    // the loss scale of 4 it gives the factor 2 expected below; losing one of the two would show
    // as 4 or .5.
    gpu.l.delta_normalizer = .5f;
    network_state gs = state_of(gpu, nullptr, nullptr, 1);
    // gs.net is a copy, so the head's own network keeps its loss scale of 1.
    gs.net.loss_scale = 4;
    gs.delta = prev_gpu.get();
    gpu.l.backward_gpu(gpu.l, gs);
    const std::vector<float> gpu_prev = prev_gpu.pull();
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_FLOAT_EQ(cpu_prev[i], before[i] + cpu_delta[i]) << i;
        // The expected value uses the device's own delta, so the small difference allowed between
        // the two forwards does not enter the backward check.
        ASSERT_NEAR(gpu_prev[i], before[i] + 2 * gpu_delta[i], 1e-5f) << i;
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Heads, VornGpu, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeadCase> &info) { return std::string(info.param.name); });

// Through the cfg reader and builder: a trained step of the head (random truth rows, every record used) on the
// device against the host, input gradient included.
TEST(VornGpuNetwork, TrainingStepThroughTheBuilderMatchesTheHost) {
    // The 14 input channels follow from the options: 2 masked anchors times 4 box values, 1
    // objectness and 2 classes. A change to mask or classes must change this number too.
    qxt::LayerCase c{"vorn_head", 4, 4, 14,
                     "[vorn]\nmask=0,1\nnum=3\nanchors=1,2, 3,2, 2,4\nclasses=2\nmax=3\niou_loss=ciou\n"
                     "scale_x_y=1.05\nignore_thresh=0.7\ntruth_thresh=1\niou_thresh=0.5"};
    c.differentiable = false;
    c.gpu = true;
    qxt::expect_gpu_matches_cpu(c);
}

class VornGpuArrays : public gpu_twin::GpuTwinTest {};

TEST_F(VornGpuArrays, HostArraysArePinnedAndReleased) {
    // Taken before the head exists. The inner block ends the head's life before the second
    // reading, which must come back to exactly this value.
    const std::size_t before = gpu_host::pinned_memory_in_use();
    {
        Head h(kCases[0], true);
        EXPECT_EQ(h.l.output_pinned, 1);
        EXPECT_EQ(h.l.delta_pinned, 1);
        EXPECT_TRUE(gpu_host::is_device_accessible(h.l.output));
        // Output and delta each take size() floats. Here that is 2 images * 256 outputs, so at
        // least 2 * 512 * 4 = 4096 bytes.
        EXPECT_GE(gpu_host::pinned_memory_in_use(), before + 2 * h.size() * sizeof(float));
    }
    EXPECT_EQ(gpu_host::pinned_memory_in_use(), before);
}

TEST_F(VornGpuArrays, WithoutPinnedMemoryTheHeadFallsBackToOrdinaryArrays) {
    // The limit has to be in place before the head is built, since construction is where the
    // pinned arrays are requested.
    gpu_host::set_pinned_memory_limit(0);
    Head h(kCases[0], true);
    EXPECT_EQ(h.l.output_pinned, 0);
    EXPECT_EQ(h.l.delta_pinned, 0);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);  // the failed attempt leaves no error behind
    std::vector<float> input = raw_input(kCases[0], h.l);
    DeviceVector input_gpu(input);
    h.l.forward_gpu(h.l, state_of(h, input_gpu.get(), nullptr, 0));
    sync();
    // Entry 0 is the x of the first slot and cell. With scale_x_y 1 it is the plain logistic of
    // the input, so no CPU head is needed for comparison.
    EXPECT_NEAR(h.l.output[0], 1 / (1 + std::exp(-input[0])), 1e-6f);
}

TEST_F(VornGpuArrays, ResizeRemakesDeviceAndPinnedArrays) {
    HeadCase c = kCases[1];
    Head cpu(c, false), gpu(c, true);
    // The grid grows from 5 x 3 to 7 x 6, that is from 315 to 882 outputs per image, so an array
    // kept at its old size would be too short for the forward below.
    resize_vorn_layer(&cpu.l, 7, 6);
    resize_vorn_layer(&gpu.l, 7, 6);
    EXPECT_EQ(gpu.l.output_pinned, 1);
    c.w = 7;
    c.h = 6;
    std::vector<float> input = raw_input(c, cpu.l);
    forward_vorn_layer(cpu.l, state_of(cpu, input.data(), nullptr, 0));
    DeviceVector input_gpu(input);
    gpu.l.forward_gpu(gpu.l, state_of(gpu, input_gpu.get(), nullptr, 0));
    sync();
    EXPECT_TRUE(gpu_twin::within_ulps(std::vector<float>(cpu.l.output, cpu.l.output + cpu.size()),
                                      std::vector<float>(gpu.l.output, gpu.l.output + gpu.size()), 4));
}

// The embedding layer's device output reaches the head's host copy per image, as the host forward copies it
// (the embedding layer holds more channels than the head reads: each image's slice starts at its own output).
TEST_F(VornGpuArrays, EmbeddingsArePulledPerImage) {
    HeadCase c = kCases[0];
    Head h(c, true);
    // 2 * 2 * 16 = 64 values are wanted per image, while the source layer holds 69. Image 1
    // therefore starts at 69 in the source but at 64 in the head's copy, and one block copy across
    // the batch would shift it by 5.
    const int emb = 2, per_image = emb * c.n * c.w * c.h, extra = 5;
    h.net.n = 1;
    // The network was made with no layers, so its array is replaced by one with room for the
    // source layer. It comes from calloc, which also leaves the fields not set here at zero.
    std::free(h.net.layers);
    h.net.layers = static_cast<layer *>(std::calloc(1, sizeof(layer)));
    layer &src = h.net.layers[0];
    src.out_w = c.w;
    src.out_h = c.h;
    src.outputs = per_image + extra;
    const std::vector<float> values =
        gpu_twin::random_floats(static_cast<std::size_t>(c.batch) * src.outputs, -1.f, 1.f, 8);
    src.output_gpu = cuda_make_array(const_cast<float *>(values.data()), values.size());
    h.l.embedding_layer_id = 0;
    h.l.embedding_size = emb;
    h.l.embedding_output = static_cast<float *>(std::calloc(static_cast<std::size_t>(c.batch) * per_image, 4));
    std::vector<float> input = raw_input(c, h.l);
    DeviceVector input_gpu(input);
    h.l.forward_gpu(h.l, state_of(h, input_gpu.get(), nullptr, 0));
    sync();
    for (int b = 0; b < c.batch; ++b)
        for (int i = 0; i < per_image; ++i)
            ASSERT_EQ(h.l.embedding_output[b * per_image + i], values[static_cast<std::size_t>(b) * src.outputs + i])
                << b << " " << i;
}

// ---- The class-id map ----------------------------------------------------------------------------------------

std::string map_file(const std::string &text) {
    // mkstemp writes the unique name over the X's in place, so the path must be a writable string.
    // Failures abort because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::string path = ::testing::TempDir() + "qx_vorn_map_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(fd);
    return path;
}

TEST(VornMap, AMapCoveringEveryClassIsTaken) {
    // Four ids for three classes: a longer map is accepted, and line i gives the id of class i.
    const std::string path = map_file("2\n0\n1\n5\n");
    current_gpu_index.store(-1);
    Head h(kCases[0], false);  // 3 classes
    read_vorn_map(&h.l, path.c_str());
    ASSERT_NE(h.l.map, nullptr);
    EXPECT_EQ(h.l.map[0], 2);
    EXPECT_EQ(h.l.map[2], 1);
    std::remove(path.c_str());
}

TEST(VornMapDeathTest, AMapShorterThanTheClassesIsRefused) {
    // The threadsafe style runs the child as a fresh start of the test binary instead of carrying
    // on from a bare fork, which is unreliable once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *text;
        const char *count;
    } cases[] = {{"2\n0\n", "has 2 class ids"}, {"", "has 0 class ids"}};
    for (const Case &k : cases) {
        const std::string path = map_file(k.text);
        // The statement must end the process with code 1, and the message is matched against what
        // the child wrote to stderr. The second case, an empty file, must count as 0 ids.
        EXPECT_EXIT(
            {
                current_gpu_index.store(-1);
                Head h(kCases[0], false);
                read_vorn_map(&h.l, path.c_str());
            },
            ::testing::ExitedWithCode(1), std::string(k.count) + ", fewer than the head's classes = 3")
            << k.text;
        std::remove(path.c_str());
    }
}

}  // namespace qxt_heads_test_vorn_gpu
}  // namespace
#endif
