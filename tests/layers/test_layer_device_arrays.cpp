// The device arrays of the kinds with GPU passes here: none at all (and no CUDA call) on the CPU path; on a GPU
// network every array the constructor makes is released again by free_layer.
#include "layers/gpu_layer_util.h"

#if QX_GPU_HOST
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>

#include "heads/vorn_layer.h"
#include "layers/activation_layer.h"
#include "layers/avgpool_layer.h"
#include "layers/connected_layer.h"
#include "layers/deconvolutional_layer.h"
#include "layers/local_layer.h"
#include "layers/maxpool_layer.h"
#include "layers/reorg_layer.h"
#include "layers/route_layer.h"
#include "layers/sam_layer.h"
#include "layers/scale_channels_layer.h"
#include "layers/shortcut_layer.h"
#include "layers/upsample_layer.h"
#include "layers/cost_layer.h"
#include "layers/crop_layer.h"
#include "layers/dropout_layer.h"
#include "layers/implicit_layer.h"
#include "layers/normalization_layer.h"
#include "layers/softmax_layer.h"
#include "core/utils.h"

namespace {
namespace qxt_layers_test_layer_device_arrays {

// Builds every layer kind in a table once for the host and once for the device, and compares the
// runtime's call and memory counters before and after. The table holds makers instead of finished
// layers, so that construction happens inside qxgpu::build on the path each test asks for. Both
// tests read their counters before building and again after free_layer, so construction and
// release are covered together. The helper here makes the heap arrays for constructors that take
// lists of layer indices and sizes.
int *ints(std::initializer_list<int> v) {
    int *p = xcalloc_t(int, v.size());
    std::copy(v.begin(), v.end(), p);
    return p;
}

// A shortcut over one earlier layer of 3 x 3 x 2 values, with per-channel softmax weights and mish.
layer weighted_shortcut() {
    // The single input is layer 0 with 3 * 3 * 2 = 18 values per image, and each pointer table has
    // one slot to match.
    return make_shortcut_layer(2, 1, ints({0}), ints({18}), 3, 3, 2, xcalloc_t(float *, 1), xcalloc_t(float *, 1),
                               nullptr, nullptr, WEIGHTS_PER_CHANNEL, NORMALIZATION_SOFTMAX, MISH, 1);
}

layer swish_scale_channels() {
    layer l = make_scale_channels_layer(2, 0, 1, 1, 4, 3, 3, 4, 0);
    // The activation is set on the finished layer. prepare_activation_input receives nothing but
    // the layer, so it can learn of SWISH only from this field and has to be called after it.
    l.activation = SWISH;
    prepare_activation_input(&l);
    return l;
}

struct KindCase {
    const char *name;
    // Each call returns a new layer, so the two tests of a row never share one and freeing it in
    // the first cannot affect the second.
    std::function<layer()> make;
};

// Some kinds appear more than once with different options, such as anti-aliased or depth maxpool,
// because an option can change which arrays the constructor makes. A new kind or option needs its
// own row to be covered by both tests. Sizes given as flat counts have to match the shape: the
// dropblock row passes 48 for its 4 x 4 x 3 map.
const KindCase kKinds[] = {
    {"activation_leaky", [] { return make_activation_layer(2, 12, LEAKY); }},
    {"activation_mish", [] { return make_activation_layer(2, 12, MISH); }},
    {"implicit", [] { return make_implicit_layer(2, 0, 0, 0.2f, 4, 2); }},
    {"cost", [] { return make_cost_layer(2, 12, COST_SMOOTH, 1); }},
    {"normalization", [] { return make_normalization_layer(2, 3, 2, 4, 3, 1, 0.75f, 1); }},
    {"crop", [] { return make_crop_layer(2, 6, 6, 3, 4, 4, 1, 5, 1.5f, 1.5f); }},
    {"dropout", [] { return make_dropout_layer(2, 12, 0.3f, 0, 0, 0, 0, 0, 0); }},
    {"dropblock", [] { return make_dropout_layer(2, 48, 0.3f, 1, 0, 3, 4, 4, 3); }},
    {"vorn", [] { return make_vorn_layer(2, 3, 3, 2, 4, nullptr, 2, 5); }},
    {"connected_batchnorm_mish", [] { return make_connected_layer(2, 1, 12, 5, MISH, 1); }},
    {"maxpool_train", [] { return make_maxpool_layer(2, 6, 6, 2, 2, 2, 2, 1, 0, 1, 0, 0, 1); }},
    {"maxpool_antialiased", [] { return make_maxpool_layer(2, 6, 6, 2, 2, 2, 2, 1, 0, 1, 1, 0, 1); }},
    {"maxpool_depth", [] { return make_maxpool_layer(2, 4, 4, 4, 1, 1, 1, 0, 1, 2, 0, 0, 1); }},
    {"deconvolutional_mish", [] { return make_deconvolutional_layer(2, 3, 3, 2, 3, 3, 2, MISH); }},
    {"local_mish", [] { return make_local_layer(2, 5, 5, 2, 3, 3, 2, 0, MISH); }},
    {"local_avgpool", [] { return make_maxpool_layer(2, 5, 5, 2, 3, 2, 2, 2, 0, 1, 0, 1, 1); }},
    {"avgpool", [] { return make_avgpool_layer(2, 3, 3, 4); }},
    {"route", [] { return make_route_layer(2, 2, ints({0, 1}), ints({12, 12}), 2, 1); }},
    {"shortcut_weighted", weighted_shortcut},
    {"upsample", [] { return make_upsample_layer(2, 3, 3, 2, 2); }},
    {"reorg3d", [] { return make_reorg_layer(2, 4, 4, 2, 2, 0); }},
    {"reorg_old", [] { return make_reorg_old_layer(2, 4, 4, 4, 2, 0); }},
    {"scale_channels_swish", swish_scale_channels},
    {"sam", [] { return make_sam_layer(2, 0, 3, 3, 2, 3, 3, 2); }},
};

class LayerDeviceArrays : public qxgpu::GpuLayerTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(LayerDeviceArrays, CpuPathMakesNoDeviceCall) {
    // The count is compared with this starting value instead of zero, since earlier tests in the
    // same process may already have called the runtime.
    const unsigned long long calls = gpu_host::runtime_calls();
    layer l = qxgpu::build(false, GetParam().make);
    EXPECT_EQ(l.forward_gpu, nullptr);
    EXPECT_EQ(l.output_gpu, nullptr);
    EXPECT_EQ(l.rand_gpu, nullptr);
    EXPECT_EQ(l.output_pinned, 0);
    // The layer is freed before the count is read again, so a release that reached the runtime for
    // arrays never made would also show up.
    free_layer(l);
    EXPECT_EQ(gpu_host::runtime_calls(), calls);
}

TEST_P(LayerDeviceArrays, GpuPathReleasesWhatItMakes) {
    // Device and pinned memory are tracked separately, because a pinned host buffer left behind
    // would not show in the device figure.
    const std::size_t device = gpu_host::device_memory_in_use(0), pinned = gpu_host::pinned_memory_in_use();
    layer l = qxgpu::build(true, GetParam().make);
    EXPECT_NE(l.forward_gpu, nullptr);
    // Without this growth the equality after free_layer would hold trivially for a kind that
    // allocated nothing. Pinned memory gets no such check, so a row may leave it unchanged.
    EXPECT_GT(gpu_host::device_memory_in_use(0), device);
    free_layer(l);
    EXPECT_EQ(gpu_host::device_memory_in_use(0), device);
    EXPECT_EQ(gpu_host::pinned_memory_in_use(), pinned);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LayerDeviceArrays, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.name); });

}  // namespace qxt_layers_test_layer_device_arrays
}  // namespace
#endif
