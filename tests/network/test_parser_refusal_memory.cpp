// What a refused cfg costs: every header is checked before the first layer is built, and the layers' first values
// (their random weights) are written only once the whole network is accepted, so that a cfg refused by a later
// section or by the memory budget leaves its arrays untouched address space, never resident memory. And what an
// accepted one gets: the same weights as layers built one by one, on the host and in the device copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/random.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "network/parser.h"
#include "sanitized_rows.h"
#include "test_network_util.h"
#if QX_GPU_HOST
#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#endif

namespace {
namespace qxt_network_test_parser_refusal_memory {

// Two 3x3 convolutions of 128 filters over a 128x128 map, 8 images, built for training: 134 MB of outputs and
// gradients each (address space until a pass writes them).
#define TWO_LARGE_LAYERS                                                                                      \
    "[net]\nwidth=128\nheight=128\nchannels=3\nbatch=8\n"                                                     \
    "[convolutional]\nfilters=128\nsize=3\npad=1\nactivation=leaky\n"                                         \
    "[convolutional]\nfilters=128\nsize=3\npad=1\nactivation=leaky\n"

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) std::abort();
    char line[256];
    long kib = -1;
    while (kib < 0 && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0) kib = std::atol(line + std::strlen(field));
    std::fclose(f);
    if (kib < 0) std::abort();
    return kib;
}

long resident_before_kib = 0;

// Seen by the fatal path before the process ends: how much the refused build made resident, the peak resident set
// less what the process held before it.
void report_resident_growth(const char *, void *) {
    std::fprintf(stderr, "\nresident growth: %ld MiB\n", (status_kib("VmHWM:") - resident_before_kib) / 1024);
}

// For death tests: builds the cfg (under an address-space limit this far above what the process holds, when
// headroom is not 0) and, when it is refused, reports the resident growth after the refusal's message.
void build_and_report_growth(const std::string &cfg, rlim_t headroom) {
    const std::string path = qxtest::write_file("refused.cfg", cfg);
    resident_before_kib = status_kib("VmRSS:");
    set_fatal_hook(report_resident_growth, nullptr);
    if (headroom) qxtest::parse_under_address_space_limit(path, headroom);
    else parse_network_cfg(path.c_str());
}

// Each cfg would have made 250 MiB or more resident before its refusal, had the layers above the refused one
// written their arrays (outputs cleared, weights drawn) as they were built; under 100 MiB passes. (The sanitizers
// reserve shadow memory for every array and keep terabytes of address space: neither figure can be read there.)
TEST(RefusalMemoryDeath, ARefusedCfgLeavesItsArraysUntouched) {
    if (qxtest::kSanitizedBuild) GTEST_SKIP() << "resident memory and address-space limits differ under sanitizers";
    const rlim_t gib = rlim_t{1} << 30;
    const struct {
        const char *what;
        std::string cfg;
        rlim_t headroom;
        const char *message;
    } cases[] = {
        {"a later section names no kind", TWO_LARGE_LAYERS "[bogus]\n", 0,
         "\\[bogus\\] \\(layer 2\\): unknown section type"},
        {"a later section's sizes leave the int range", TWO_LARGE_LAYERS "[upsample]\nstride=100000\n", 0,
         "\\[upsample\\] outputs: [0-9]+ values per image \\(batch 8\\) leave the int range"},
        {"a later section names a layer that does not exist", TWO_LARGE_LAYERS "[route]\nlayers=-1,-9\n", 0,
         "layers = -9 in layer 2"},
        // 256 MiB of weights drawn at random, their updates and moving average fit; the training passes' copies of
        // the weights do not.
        {"the first layer's scratch passes the limit",
         "[net]\nwidth=1\nheight=1\nchannels=1024\n[convolutional]\nfilters=65536\nsize=1\nactivation=linear\n", gib,
         "needs at least [0-9.]+ GiB of memory by layer 0 .*address-space limit"},
        // A third layer of 1 GB of workspace after the two large ones.
        {"a later layer's workspace passes the limit",
         TWO_LARGE_LAYERS "[convolutional]\nfilters=8\nsize=11\npad=1\nactivation=leaky\n", gib,
         "needs at least [0-9.]+ GiB of memory by layer 2 .*address-space limit"},
    };
    for (const auto &c : cases) {
        const std::string expected = std::string(c.message) + ".*resident growth: [0-9]{1,2} MiB";
        EXPECT_EXIT(build_and_report_growth(c.cfg, c.headroom), testing::ExitedWithCode(1), expected) << c.what;
    }
}

// What f returns, its notes on standard output and error swallowed.
template <typename F>
auto quietly(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = f();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return result;
}

network build_quietly(const std::string &name, const std::string &cfg) {
    const std::string path = qxtest::write_file(name, cfg);
    return quietly([&path] { return parse_network_cfg(path.c_str()); });
}

std::vector<float> values(const float *p, size_t n) { return std::vector<float>(p, p + n); }

// The weights written after the whole network is counted are the draws the layers would have taken built one by one,
// in the same order: a seeded network keeps its starting point. An antialiasing blur keeps its fixed kernel, which
// is written after its own draws.
TEST(RefusalMemory, HeldFirstValuesAreTheDrawsOfLayersBuiltOneByOne) {
    const std::string cfg = "[net]\nwidth=6\nheight=6\nchannels=3\n"
                            "[convolutional]\nfilters=4\nsize=3\npad=1\nstride=2\nantialiasing=1\nactivation=leaky\n"
                            "[connected]\noutput=5\nactivation=linear\n";
    qx_srand(2024);
    network net = build_quietly("seeded.cfg", cfg);

    qx_srand(2024);
    layer conv = quietly([] {
        return make_convolutional_layer(1, 1, 6, 6, 3, 4, 1, 3, 2, 2, 1, 1, LEAKY, 0, 0, 0, 0, 0, 0, 1, nullptr, 0, 0, 1);
    });
    const int fc_inputs = conv.input_layer->outputs;  // the blur's output, which the builder hands on
    layer fc = quietly([fc_inputs] { return make_connected_layer(1, 1, fc_inputs, 5, LINEAR, 0); });

    EXPECT_EQ(values(net.layers[0].weights, conv.nweights), values(conv.weights, conv.nweights));
    EXPECT_EQ(values(net.layers[1].weights, 5 * fc_inputs), values(fc.weights, 5 * fc_inputs));
    const layer &blur = *net.layers[0].input_layer;
    const float kernel[9] = {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f};
    for (int i = 0; i < blur.nweights; ++i) ASSERT_EQ(blur.weights[i], kernel[i % 9]) << i;
    free_layer(conv);
    free_layer(fc);
    free_network(net);
}

#if QX_GPU_HOST
// A network built on a device: the device copies, made before the held values were written, hold them after.
TEST(RefusalMemory, DeviceCopiesHoldTheFirstValues) {
    const int saved = current_gpu_index.load();
    gpu_host::reset_for_tests();
    cuda_set_device(0);
    network net = build_quietly(
        "device.cfg", "[net]\nwidth=6\nheight=6\nchannels=4\n"
                      "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
                      "[convolutional]\nfilters=4\nsize=3\npad=1\nstride=2\nantialiasing=1\nactivation=leaky\n"
                      "[local]\nfilters=2\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
                      "[connected]\noutput=36\nactivation=linear\n"
                      "[implicit]\nfilters=3\natoms=2\n");
    auto same_on_device = [](const layer &l, const char *where) {
        for (const device_array &a : push_pull_arrays(l)) {
            if (a.gradient) continue;
            const size_t n = static_cast<size_t>(a.count(l));
            std::vector<float> device(n);
            cuda_pull_array(l.*a.device, device.data(), n);
            EXPECT_EQ(device, values(l.*a.host, n)) << where << " " << a.name;
        }
    };
    const char *names[] = {"convolutional", "antialiased", "local", "connected", "implicit"};
    for (int i = 0; i < net.n; ++i) {
        same_on_device(net.layers[i], names[i]);
        const std::vector<float> w = values(net.layers[i].weights, static_cast<size_t>(net.layers[i].nweights));
        EXPECT_NE(w, std::vector<float>(w.size(), 0.f)) << names[i];
    }
    same_on_device(*net.layers[1].input_layer, "blur");
    free_network(net);
    gpu_host::reset_for_tests();
    current_gpu_index = saved;
}
#endif

}  // namespace qxt_network_test_parser_refusal_memory
}  // namespace
