// The device arrays of the kinds with GPU passes here: none at all (and no CUDA call) on the CPU path; on a GPU
// network every array the constructor makes is released again by free_layer.
#include "layers/gpu_layer_util.h"

#if QX_GPU_HOST
#include <functional>
#include <string>

#include "heads/vorn_layer.h"
#include "layers/activation_layer.h"
#include "layers/cost_layer.h"
#include "layers/crop_layer.h"
#include "layers/dropout_layer.h"
#include "layers/implicit_layer.h"
#include "layers/normalization_layer.h"
#include "layers/softmax_layer.h"

namespace {

struct KindCase {
    const char *name;
    std::function<layer()> make;
};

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
};

class LayerDeviceArrays : public qxgpu::GpuLayerTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(LayerDeviceArrays, CpuPathMakesNoDeviceCall) {
    const unsigned long long calls = gpu_host::runtime_calls();
    layer l = qxgpu::build(false, GetParam().make);
    EXPECT_EQ(l.forward_gpu, nullptr);
    EXPECT_EQ(l.output_gpu, nullptr);
    EXPECT_EQ(l.rand_gpu, nullptr);
    EXPECT_EQ(l.output_pinned, 0);
    free_layer(l);
    EXPECT_EQ(gpu_host::runtime_calls(), calls);
}

TEST_P(LayerDeviceArrays, GpuPathReleasesWhatItMakes) {
    const std::size_t device = gpu_host::device_memory_in_use(0), pinned = gpu_host::pinned_memory_in_use();
    layer l = qxgpu::build(true, GetParam().make);
    EXPECT_NE(l.forward_gpu, nullptr);
    EXPECT_GT(gpu_host::device_memory_in_use(0), device);
    free_layer(l);
    EXPECT_EQ(gpu_host::device_memory_in_use(0), device);
    EXPECT_EQ(gpu_host::pinned_memory_in_use(), pinned);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LayerDeviceArrays, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.name); });

}  // namespace
#endif
