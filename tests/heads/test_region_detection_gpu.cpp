// The region head, the single-grid detection layer and the Gaussian head on the device (host back end) against
// their CPU passes, through the cfg reader and builder; and the backward passes of both paths add to the previous
// gradient.
#include "test_gpu_twin_util.h"

#if QX_GPU_HOST
#include <string>
#include <vector>

#include "heads/detection_layer.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/region_layer.h"
#include "layers/layer_harness.h"
#include "network/network.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_region_detection_gpu {

using gpu_twin::DeviceVector;

// The backward passes of these heads add a stored delta to the incoming gradient, which
// expect_adds checks below, so a case is marked as not differentiable. The parameter is a copy, so
// each literal in head_cases can be flagged in place.
qxt::LayerCase head_case(qxt::LayerCase c) {
    c.differentiable = false;
    c.gpu = true;
    return c;
}

// The channel count of a case must fit its cfg: num * (classes + 5) for a region, 2 * (2 + 5) =
// 14; num * 5 + classes for a detection grid, 2 * 5 + 2 = 12; masked anchors * (classes + 9) for
// the Gaussian head, 2 * (2 + 9) = 22.
std::vector<qxt::LayerCase> head_cases() {
    // Two roots and three children of a: five nodes, as many as the classes=5 of the tree case.
    // Being static, the file is written on the first call only.
    static const std::string tree = qxtest::write_file("region_gpu_tree.txt", "a -1\nb -1\nc 0\nd 0\ne 0\n");
    return {
        head_case({"region_raw", 3, 3, 14, "[region]\nnum=2\nanchors=1,2,2,1\nclasses=2\nmax=3\nrescore=1"}),
        head_case({"region_softmax_bias_match", 4, 3, 16,
                   "[region]\nnum=2\nanchors=1,1,3,2\nclasses=3\nmax=2\nsoftmax=1\nbias_match=1\nclassfix=1\n"
                   "thresh=0.2"}),
        head_case({"region_tree_focal", 3, 3, 10,
                   "[region]\nnum=1\nanchors=2,2\nclasses=5\nmax=2\ntree=" + tree + "\nfocal_loss=1\nclassfix=-1"}),
        head_case({"detection", 2, 2, 7, "[detection]\nside=2\nnum=1\ncoords=4\nclasses=2\nsoftmax=1\nrescore=1"}),
        head_case({"detection_sqrt_two_boxes", 2, 2, 12,
                   "[detection]\nside=2\nnum=2\ncoords=4\nclasses=2\nsqrt=1\nforced=1"}),
        head_case({"gaussian_mse", 3, 3, 22, "[Gaussian_vorn]\nnum=3\nmask=0,2\nanchors=1,2,3,2,2,4\nclasses=2\n"
                                               "max=3\nscale_x_y=1.05\nignore_thresh=0.3\ntruth_thresh=0.9"}),
        head_case({"gaussian_ciou_corners", 4, 3, 11,
                   "[Gaussian_vorn]\nnum=2\nmask=1\nanchors=1,1,2,3\nclasses=2\nmax=2\niou_loss=ciou\n"
                   "vorn_point=right_bottom\nobjectness_smooth=1\niou_thresh=0.2\nlabel_smooth_eps=0.1"}),
    };
}

class RegionDetectionGpu : public ::testing::TestWithParam<qxt::LayerCase> {};

TEST_P(RegionDetectionGpu, TrainingStepMatchesTheHost) { qxt::expect_gpu_matches_cpu(GetParam()); }

TEST_P(RegionDetectionGpu, OneThreadAndSeveralGiveIdenticalSteps) { qxt::expect_thread_count_invariant(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Heads, RegionDetectionGpu, ::testing::ValuesIn(head_cases()),
                         [](const ::testing::TestParamInfo<qxt::LayerCase> &info) {
                             // googletest accepts only letters, digits and underscores here, and
                             // the names must differ within the suite.
                             return std::string(info.param.name);
                         });

// A previous gradient pre-filled with v ends at v plus the head's delta (back in the input's layout), on the
// CPU path and on the device.
class RegionDetectionGpuAccumulation : public gpu_twin::GpuTwinTest {};

// Builds a layer, gives host and device the same random delta, then runs each backward pass on a
// gradient of .75 and compares both with expected_delta + .75. The parameters are plain function
// pointers, so a lambda passed here cannot capture.
void expect_adds(layer (*make)(), void (*back)(layer, network_state), void (*back_gpu)(layer, network_state),
                 std::vector<float> (*expected_delta)(const layer &)) {
    // Device 0 is selected only while the layer is built; the earlier index is then put back.
    const int saved = current_gpu_index.load();
    cuda_set_device(0);
    ::testing::internal::CaptureStderr();
    layer l = make();
    ::testing::internal::GetCapturedStderr();
    current_gpu_index.store(saved);
    const size_t n = static_cast<size_t>(l.batch) * l.outputs;
    std::vector<float> d = gpu_twin::random_floats(n, -1, 1, 5);
    std::copy(d.begin(), d.end(), l.delta);
    // The expectation is computed from the host delta, so the device copy has to hold the same
    // values.
    cuda_push_array(l.delta_gpu, l.delta, n);
    std::vector<float> want = expected_delta(l);
    for (float &x : want) x += .75f;
    // A non-zero start tells adding from overwriting: a delta of .2 must give .95, not .2.
    std::vector<float> host(n, .75f);
    network_state s{};
    s.delta = host.data();
    back(l, s);
    EXPECT_TRUE(qxt::arrays_match("host", want, host, 1e-6f));
    DeviceVector device(std::vector<float>(n, .75f));
    s.delta = device.get();
    // With a scale of 1 the device result can be held to the same expectation as the host's.
    s.net.loss_scale = 1;
    back_gpu(l, s);
    EXPECT_TRUE(qxt::arrays_match("device", want, device.pull(), 1e-6f));
    free_layer(l);
}

TEST_F(RegionDetectionGpuAccumulation, BackwardAddsOnBothPaths) {
    expect_adds([] { return make_region_layer(2, 3, 2, 2, 3, 4, 2); }, backward_region_layer,
                backward_region_layer_gpu, [](const layer &l) {
                    // Undoes the slot-major order. Here plane = 6 and layers = 96 / 6 = 16, so for
                    // b = 1, k = 4, loc = 5 the delta at 96 + 5 * 16 + 4 = 180 is expected at 96 +
                    // 4 * 6 + 5 = 125.
                    std::vector<float> planar(static_cast<size_t>(l.batch) * l.outputs);
                    const int plane = l.w * l.h, layers = l.outputs / plane;
                    for (int b = 0; b < l.batch; ++b)
                        for (int k = 0; k < layers; ++k)
                            for (int loc = 0; loc < plane; ++loc)
                                planar[b * l.outputs + k * plane + loc] = l.delta[b * l.outputs + loc * layers + k];
                    return planar;
                });
    // This head keeps its input's layout, so the delta is expected unchanged; 24 inputs are 2 * 2
    // cells of 5 box values and 1 class.
    expect_adds([] { return make_detection_layer(2, 24, 1, 2, 1, 4, 0); }, backward_detection_layer,
                backward_detection_layer_gpu,
                [](const layer &l) { return std::vector<float>(l.delta, l.delta + l.batch * l.outputs); });
    expect_adds([] { return make_gaussian_vorn_layer(2, 2, 2, 1, 1, nullptr, 1, 2); }, backward_gaussian_vorn_layer,
                [](layer l, network_state s) {
                    // The layer arrives by value, so this setting reaches only the device pass.
                    l.delta_normalizer = 1;
                    backward_gaussian_vorn_layer_gpu(l, s);
                },
                [](const layer &l) { return std::vector<float>(l.delta, l.delta + l.batch * l.outputs); });
}

}  // namespace qxt_heads_test_region_detection_gpu
}  // namespace
#endif
