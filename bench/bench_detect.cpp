// End-to-end detection on bench/detect416.cfg and the two detectors of bench/side_by_side (a leaky one with
// grouped routes at 416, a mish one with spatial pyramid pooling at 512): each network is built and given weights
// once, then every iteration runs one picture through network_predict_image, get_network_boxes, do_nms_sort and
// free_detections. One benchmark argument picks the network (kNetworks; see each BENCHMARK line).
//
// Beside the time per image the benchmark reports the network's effective GFLOP/s (the builder's BFLOPS over the
// time) and, measured in the same run with the same thread count, the GFLOP/s of gemm_cpu on exactly the
// network's own convolution GEMM shapes; "ratio" is the first over the second, i.e. how much of the GEMM's
// throughput survives im2col, batch-norm-free bias and activation, pooling, routes, upsampling and decoding.
//
// BM_DetectLayers splits one forward pass by layer kind (and convolutions into their GEMM and the rest) so that
// a low ratio can be traced to the work that costs it; BM_DetectForward runs the forward pass alone, for a
// profiler. A change is compared by building two commits side by side (bench/compare_commits.sh).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "math/gemm.h"
#include "math/im2col.h"
#include "network/network.h"
#include "network/parser.h"
#include "quillax/detect.h"
#include "quillax/image.h"
#include "quillax/network.h"
#include "bench_clock.h"
#include "bench_machine.h"
#include "bench_quiet.h"
#include "forward_by_layers.h"

namespace {

using clock_type = std::chrono::steady_clock;
using qx_bench::ms_since;

// Objectness bias of the heads: with random weights the raw scores sit around zero, which would put every one
// of the 2535 candidates above the threshold and make NMS dominate in a way a trained network never does.
// This bias leaves a few dozen candidates (27 on the benchmark picture), the order of what a trained detector
// hands to NMS.
constexpr float kObjectnessBias = -5.0f;
constexpr int kClasses = 80;
constexpr int kPictureW = 640, kPictureH = 480;

// Fixed-seed weights in the usual scale (He-style for convolutions), batch normalization folded afterwards.
void fill_weights(network &net) {
    std::mt19937 gen(2026);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        const int fan_in = l.size * l.size * l.c / l.groups;
        // Uniform on +-sqrt(6 / fan_in): variance 2 / fan_in, so the signal neither dies nor explodes through the
        // leaky layers (a vanishing signal would also turn into denormals and time something else).
        const float scale = std::sqrt(6.0f / static_cast<float>(fan_in));
        for (int j = 0; j < l.nweights; ++j) l.weights[j] = scale * unit(gen);
        for (int f = 0; f < l.n; ++f) l.biases[f] = 0.1f * unit(gen);
        if (l.batch_normalize) {
            for (int f = 0; f < l.n; ++f) {
                l.scales[f] = 1.0f + 0.1f * unit(gen);
                l.rolling_mean[f] = 0.05f * unit(gen);
                l.rolling_variance[f] = 1.0f + 0.1f * unit(gen);
            }
        }
        // A 1x1 layer feeding a head: bias the objectness channel of each anchor (x, y, w, h, objectness, ...).
        if (i + 1 < net.n && net.layers[i + 1].type == LAYER_VORN) {
            const int per_anchor = 5 + kClasses;
            for (int a = 0; a * per_anchor < l.n; ++a) l.biases[a * per_anchor + 4] = kObjectnessBias;
        }
    }
}

// Mish layers under these weights let the raw objectness grow far past the fixed bias, which would hand NMS
// ten thousand candidates; one pass on the benchmark picture lowers each anchor's objectness bias until its
// largest raw score is at most this (a logistic of 0.5), leaving the order of a trained detector's candidates.
constexpr float kMaxObjectness = 0.0f;

void cap_objectness(network &net, float *input) {
    network_predict(net, input);
    const int per_anchor = 5 + kClasses;
    for (int i = 0; i + 1 < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL || net.layers[i + 1].type != LAYER_VORN) continue;
        const int plane = l.out_w * l.out_h;
        for (int a = 0; a * per_anchor < l.n; ++a) {
            const float *obj = l.output + static_cast<size_t>(a * per_anchor + 4) * plane;
            const float top = *std::max_element(obj, obj + plane);
            if (top > kMaxObjectness) l.biases[a * per_anchor + 4] -= top - kMaxObjectness;
        }
    }
}

struct GemmShape {
    int m, n, k;
};

struct BenchNet {
    network net{};
    double bflops = 0;  // as the builder sums them: every layer's positive bflops
    std::vector<GemmShape> shapes;
    double gemm_flops = 0;
    image picture{};
    image sized{};  // the picture at the network's size: layer 0's input
};

// The networks the benchmarks run, by their last argument.
constexpr const char *kNetworks[] = {
    QX_BENCH_DATA_DIR "/detect416.cfg",
    QX_BENCH_DATA_DIR "/side_by_side/detect416_groups.cfg",
    QX_BENCH_DATA_DIR "/side_by_side/detect512_mish_spp.cfg",
};
constexpr int kNetworkCount = static_cast<int>(sizeof kNetworks / sizeof kNetworks[0]);

BenchNet build_bench_net(const char *cfg) {
    BenchNet r;
    {
        QuietBuild quiet;
        r.net = parse_network_cfg_custom(cfg, 1, 0);
    }
    fill_weights(r.net);
    fuse_conv_batchnorm(r.net);
    for (int i = 0; i < r.net.n; ++i) {
        const layer &l = r.net.layers[i];
        if (l.bflops > 0) r.bflops += l.bflops;
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        GemmShape s{l.n / l.groups, l.out_w * l.out_h, l.size * l.size * l.c / l.groups};
        for (int g = 0; g < l.groups; ++g) {
            r.shapes.push_back(s);
            r.gemm_flops += 2.0 * s.m * s.n * s.k;
        }
    }
    // A smooth deterministic picture of another size than the network's, so the resize is part of the work.
    r.picture = make_image(kPictureW, kPictureH, 3);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < kPictureH; ++y)
            for (int x = 0; x < kPictureW; ++x)
                r.picture.data[(c * kPictureH + y) * kPictureW + x] =
                    0.5f + 0.5f * std::sin(0.031f * x * (c + 1) + 0.017f * y * (3 - c));
    r.sized = resize_image(r.picture, r.net.w, r.net.h);
    cap_objectness(r.net, r.sized.data);
    return r;
}

BenchNet &bench_net(int which) {
    static BenchNet nets[kNetworkCount];
    static bool built[kNetworkCount] = {};
    which = std::clamp(which, 0, kNetworkCount - 1);
    if (!built[which]) {
        nets[which] = build_bench_net(kNetworks[which]);
        built[which] = true;
    }
    return nets[which];
}

int network_arg(const benchmark::State &state, int index) {
    return state.range(index) >= 0 && state.range(index) < kNetworkCount ? static_cast<int>(state.range(index)) : 0;
}

// Operands of every convolution GEMM, made once (the largest B fits any layer).
struct GemmOperands {
    std::vector<std::vector<float>> a;
    std::vector<float> b, c;
};

GemmOperands make_gemm_operands(const BenchNet &bn) {
    GemmOperands o;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    size_t b_size = 0, c_size = 0;
    for (const GemmShape &s : bn.shapes) {
        std::vector<float> a(static_cast<size_t>(s.m) * s.k);
        for (float &v : a) v = unit(gen);
        o.a.push_back(std::move(a));
        b_size = std::max(b_size, static_cast<size_t>(s.k) * s.n);
        c_size = std::max(c_size, static_cast<size_t>(s.m) * s.n);
    }
    o.b.resize(b_size);
    for (float &v : o.b) v = unit(gen);
    o.c.assign(c_size, 0.0f);
    return o;
}

GemmOperands &gemm_operands(const BenchNet &bn) {
    static std::map<const BenchNet *, GemmOperands> ops;
    auto it = ops.find(&bn);
    if (it == ops.end()) it = ops.emplace(&bn, make_gemm_operands(bn)).first;
    return it->second;
}

// Per-shape milliseconds of gemm_cpu over whole passes: every convolution GEMM of one forward pass in the
// network's order (each with its own weights, as the network meets them, so caches behave alike), untransposed
// and BETA = 1 as the convolution calls it; the mean of `passes` passes after one warm-up pass.
std::vector<double> time_gemm_passes(BenchNet &bn, int passes) {
    GemmOperands &o = gemm_operands(bn);
    std::vector<double> per_shape(bn.shapes.size(), 0.0);
    for (int p = -1; p < passes; ++p) {
        for (size_t i = 0; i < bn.shapes.size(); ++i) {
            const GemmShape &s = bn.shapes[i];
            auto start = clock_type::now();
            gemm_cpu(0, 0, s.m, s.n, s.k, 1, o.a[i].data(), s.k, o.b.data(), s.n, 1, o.c.data(), s.n);
            if (p >= 0) per_shape[i] += ms_since(start);
        }
    }
    benchmark::DoNotOptimize(o.c.data());
    for (double &v : per_shape) v /= passes;
    return per_shape;
}

// Milliseconds per convolution layer (by layer index; 0 where the input is multiplied in place) of unrolling its
// input into the column matrix, split over channels across threads; mean of `passes`. The exported multiply
// needs this unrolling; the layers' fused forward packs its columns from the image instead, so "conv_rest"
// (the layer's time less the exported GEMM and this unrolling) is negative where the fused path wins.
std::vector<double> time_im2col(BenchNet &bn, int passes) {
    network &net = bn.net;
    std::vector<double> per_layer(static_cast<size_t>(net.n), 0.0);
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        if (l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0) continue;
        const float *input = i > 0 ? net.layers[i - 1].output : bn.sized.data;
        const long rows = static_cast<long>(l.size) * l.size, n = static_cast<long>(l.out_h) * l.out_w;
        const long plane = static_cast<long>(l.h) * l.w;
        const int channels = l.c / l.groups;
        for (int p = -1; p < passes; ++p) {
            auto start = clock_type::now();
            parallel_for(channels, [&](long ch) {
                im2col_cpu_dilated(input + ch * plane, 1, l.h, l.w, l.size, l.size, l.pad * l.dilation,
                                   l.pad * l.dilation, l.stride_y, l.stride_x, l.dilation, l.dilation,
                                   net.workspace + ch * rows * n);
            });
            if (p >= 0) per_layer[static_cast<size_t>(i)] += ms_since(start);
        }
        per_layer[static_cast<size_t>(i)] /= passes;
    }
    return per_layer;
}


void BM_Detect416(benchmark::State &state) {
    const int threads = qx_bench::thread_count(state);
    omp_set_num_threads(threads);
    BenchNet &bn = bench_net(network_arg(state, 1));
    double total_ms = 0;
    int boxes = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        benchmark::DoNotOptimize(network_predict_image(&bn.net, bn.picture));
        int num = 0;
        detection *dets = get_network_boxes(&bn.net, kPictureW, kPictureH, .25f, .5f, nullptr, 1, &num, 0);
        do_nms_sort(dets, num, kClasses, .45f);
        free_detections(dets, num);
        total_ms += ms_since(start);
        boxes = num;
    }
    const double ms = total_ms / static_cast<double>(state.iterations());
    double gemm_ms = 0;
    for (double v : time_gemm_passes(bn, 10)) gemm_ms += v;
    const double net_gflops = bn.bflops / (ms / 1e3);
    const double gemm_gflops = bn.gemm_flops / 1e9 / (gemm_ms / 1e3);
    state.counters["ms_per_image"] = ms;
    state.counters["net_BFLOPS"] = bn.bflops;
    state.counters["net_GFLOPs"] = net_gflops;
    state.counters["gemm_ms"] = gemm_ms;
    state.counters["gemm_GFLOPs"] = gemm_gflops;
    state.counters["ratio"] = net_gflops / gemm_gflops;
    state.counters["boxes"] = boxes;
    state.counters["threads"] = threads;
    qx_bench::label_with_load(state, true);
}

// One forward pass timed layer by layer (as forward_network runs them), with the resize before it and the
// decoding and NMS after it. Convolutions are split into their GEMM (gemm_cpu alone on the same shapes, whole
// passes), their im2col (alone, on the layer's own input) and the rest (zero fill of the output, bias and
// activation, and whatever the GEMM loses to colder caches inside the network). Milliseconds per image.
void BM_DetectLayers(benchmark::State &state) {
    const int threads = qx_bench::thread_count(state);
    omp_set_num_threads(threads);
    BenchNet &bn = bench_net(network_arg(state, 2));
    network &net = bn.net;
    std::map<std::string, double> ms;
    std::vector<double> per_layer(static_cast<size_t>(net.n), 0.0);
    for (auto _ : state) {
        auto start = clock_type::now();
        image sized = resize_image(bn.picture, net.w, net.h);
        ms["resize"] += ms_since(start);
        qx_bench::forward_by_layers(net, sized.data, [&](int i, auto &&work) {
            const auto t = clock_type::now();
            work();
            per_layer[static_cast<size_t>(i)] += ms_since(t);
        });
        free_image(sized);
        start = clock_type::now();
        int num = 0;
        detection *dets = get_network_boxes(&net, kPictureW, kPictureH, .25f, .5f, nullptr, 1, &num, 0);
        ms["decode"] += ms_since(start);
        start = clock_type::now();
        do_nms_sort(dets, num, kClasses, .45f);
        ms["nms"] += ms_since(start);
        free_detections(dets, num);
    }
    const double iters = static_cast<double>(state.iterations());
    const std::vector<double> gemm_ms = time_gemm_passes(bn, 10);
    const std::vector<double> unroll_ms = time_im2col(bn, 10);
    size_t shape = 0;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        const double layer_ms = per_layer[static_cast<size_t>(i)] / iters;
        std::string kind;
        switch (l.type) {
            case LAYER_CONVOLUTIONAL: kind = "conv"; break;
            case LAYER_MAXPOOL: kind = "maxpool"; break;
            case LAYER_ROUTE: kind = "route"; break;
            case LAYER_UPSAMPLE: kind = "upsample"; break;
            case LAYER_VORN: kind = "head"; break;
            case LAYER_SHORTCUT: kind = "shortcut"; break;
            default: kind = "other"; break;
        }
        ms[kind] += layer_ms * iters;
        if (l.type == LAYER_CONVOLUTIONAL) {
            double g = 0;
            for (int j = 0; j < l.groups; ++j, ++shape) g += gemm_ms[shape];
            const double u = unroll_ms[static_cast<size_t>(i)];
            ms["conv_gemm"] += g * iters;
            ms["conv_im2col"] += u * iters;
            ms["conv_rest"] += (layer_ms - g - u) * iters;
            // The single layers worth naming: the rest of each convolution, by index.
            if (state.range(1)) {
                state.counters["L" + std::to_string(i) + "_im2col"] = u;
                state.counters["L" + std::to_string(i) + "_rest"] = layer_ms - g - u;
            }
        } else if (state.range(1)) {
            state.counters["L" + std::to_string(i) + "_" + kind] = layer_ms;
        }
    }
    for (const auto &[name, total] : ms) state.counters[name] = total / iters;
    state.counters["threads"] = threads;
    qx_bench::label_with_load(state, true);
}

// The network's forward pass alone, nothing timed beside it: the target for a profiler (perf record).
void BM_DetectForward(benchmark::State &state) {
    omp_set_num_threads(qx_bench::thread_count(state));
    BenchNet &bn = bench_net(network_arg(state, 1));
    for (auto _ : state) benchmark::DoNotOptimize(network_predict(bn.net, bn.sized.data));
    qx_bench::label_with_load(state, true);
}


BENCHMARK(BM_DetectForward)
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Detect416)
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Second argument 1 adds one counter per layer; the third is the network.
BENCHMARK(BM_DetectLayers)
    ->ArgsProduct({{1, 0}, {0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
