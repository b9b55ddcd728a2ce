// The layer test harness: one network built from cfg text, stepped on the CPU path or the GPU path (host back
// end), with the comparisons and the central-difference oracle the layer tables use.
#include "layers/layer_harness.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "gpu/quil_cuda.h"
#include "network/network.h"
#include "network/parser.h"

namespace qxt {
namespace {

// The same three values go into the cfg text and into the explicit update calls of both step
// functions, so the network's own settings and the arguments agree, and the CPU and GPU updates
// are comparable.
constexpr float kRate = 0.01f, kMomentum = 0.9f, kDecay = 0.0005f;

// Each call advances gen by the values it draws, so results depend on the order and sizes of
// earlier calls on the same generator. Reordering calls changes the data of every later one.
std::vector<float> seeded(std::size_t n, std::mt19937 &gen, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

// A null array becomes an empty vector. Two paths that both lack an array therefore compare equal,
// while an array present on one side only shows up as a size mismatch in arrays_match.
std::vector<float> copy_of(const float *p, std::size_t n) {
    return p ? std::vector<float>(p, p + n) : std::vector<float>{};
}

// The slot of a step result that keeps the parameter array a of layer l.
std::vector<float> &slot_of(StepResult::Layer &out, const layer &l, const ParameterArrays &a) {
    // The slot is chosen by comparing host pointers, so a must come from parameter_arrays of this
    // same l. step_gpu relies on that too: it picks the slot by the host pointer and fills it from
    // the device array. Whatever is neither weights nor biases lands in scales.
    return a.values == l.weights ? out.weights : a.values == l.biases ? out.biases : out.scales;
}

// Follows the convention of copy_of: a missing device array or a zero count gives an empty vector
// and no transfer.
std::vector<float> pull(float *p_gpu, std::size_t n) {
    std::vector<float> v;
    if (!p_gpu || n == 0) return v;
    v.resize(n);
    cuda_pull_array(p_gpu, v.data(), n);
    return v;
}

std::size_t output_count(const layer &l) { return static_cast<std::size_t>(l.outputs) * l.batch; }

// Returns the path of a new temporary file, which the caller has to delete.
std::string write_cfg(const LayerCase &c) {
    std::ostringstream text;
    text << "[net]\nbatch=" << c.batch << "\nsubdivisions=1\nwidth=" << c.w << "\nheight=" << c.h
         << "\nchannels=" << c.c << "\nlearning_rate=" << kRate << "\nmomentum=" << kMomentum << "\ndecay=" << kDecay
         << "\n\n"
         << c.sections << "\n";
    std::string path = ::testing::TempDir() + "qx_layer_harness_XXXXXX";
    // mkstemp replaces the XXXXXX in place and creates the file, so path holds the real, unique
    // name from here on and parallel test processes do not collide.
    int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(path) << text.str();
    return path;
}

// The process-wide device choice decides whether the builder makes a GPU network: set for one build only.
class DeviceChoice {
public:
    // The old index is read before either branch changes it, so the destructor puts back the
    // caller's choice even when that was already a device.
    explicit DeviceChoice(bool gpu) : saved_(current_gpu_index.load()) {
        if (gpu) cuda_set_device(0);
        else current_gpu_index.store(-1);
    }
    ~DeviceChoice() { current_gpu_index.store(saved_); }
    DeviceChoice(const DeviceChoice &) = delete;
    DeviceChoice &operator=(const DeviceChoice &) = delete;

private:
    int saved_;
};

const char *kind_name(const layer &l) { return layer_type_to_string(l.type); }

}  // namespace

// The entries are pointers into the layer, not copies, and stay usable only while the network
// lives. Arrays that are null or have no elements are left out, but updates and values_gpu may
// still be null in a listed entry, so callers check them. The order weights, biases, scales is
// also the order in which fill_parameters draws random values.
std::vector<ParameterArrays> parameter_arrays(const layer &l) {
    // A detection head's biases are its anchors, read from the cfg and never trained.
    if (l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN || l.type == LAYER_REGION || l.type == LAYER_DETECTION)
        return {};
    // Biases are per filter, except for the locally connected kind, which has one per output value.
    const std::size_t biases = static_cast<std::size_t>(l.type == LAYER_LOCAL ? l.outputs : l.n);
    const std::size_t n = static_cast<std::size_t>(l.n);
    std::vector<ParameterArrays> arrays;
    if (l.weights && l.nweights > 0)
        arrays.push_back({l.weights, l.weight_updates, l.weights_gpu, static_cast<std::size_t>(l.nweights), "weights"});
    if (l.biases && biases > 0) arrays.push_back({l.biases, l.bias_updates, l.biases_gpu, biases, "biases"});
    if (l.scales && n > 0) arrays.push_back({l.scales, l.scale_updates, l.scales_gpu, n, "scales"});
    return arrays;
}

// Two harnesses made from the same case and seed hold the same input, truth, seed gradient and
// parameters whichever path they use; the comparisons between paths and between thread counts rest
// on this.
LayerHarness::LayerHarness(const LayerCase &c, bool gpu, unsigned seed) : case_(c), gpu_(gpu) {
    const std::string path = write_cfg(c);
    {
        // The inner scope ends the device choice as soon as the network is built.
        DeviceChoice device(gpu);
        net_ = parse_network_cfg_custom(path.c_str(), 0, 0);
    }
    std::remove(path.c_str());
    std::mt19937 gen(seed);
    const layer &first = net_.layers[0];
    const layer &last = net_.layers[net_.n - 1];
    input_ = seeded(static_cast<std::size_t>(first.inputs) * first.batch, gen, -1.f, 1.f);
    // Sized for the larger of the two counts, so the array is long enough whether the last layer
    // states its truths or not: with truths 0, outputs 10 and batch 2 it holds 20 values.
    truth_ = seeded(static_cast<std::size_t>(std::max(last.truths, last.outputs)) * last.batch, gen, 0.f, 1.f);
    seed_delta_ = seeded(output_count(last), gen, -1.f, 1.f);
    // A separate generator, started from seed + 1, keeps the parameter values independent of how
    // many input and truth values were drawn above.
    fill_parameters(seed + 1);
}

LayerHarness::~LayerHarness() { free_network(net_); }

// Overwrites whatever the builder put into the parameters. Host arrays are written first and then
// pushed, so both copies of a GPU network start equal.
void LayerHarness::fill_parameters(unsigned seed) {
    std::mt19937 gen(seed);
    for (int i = 0; i < net_.n; ++i) {
        layer &l = net_.layers[i];
        for (const ParameterArrays &a : parameter_arrays(l)) {
            // Scales near one keep batch-normalised outputs in a range where differences are well conditioned.
            const bool scale = std::string(a.name) == "scales";
            std::vector<float> v = seeded(a.count, gen, scale ? 0.5f : -0.5f, scale ? 1.5f : 0.5f);
            std::copy(v.begin(), v.end(), a.values);
            if (a.values_gpu) cuda_push_array(a.values_gpu, a.values, a.count);
        }
        // The variances stay within 0.5 to 1.5, well away from zero.
        if (l.rolling_mean && l.rolling_variance && l.n > 0) {
            const std::size_t n = static_cast<std::size_t>(l.n);
            std::vector<float> mean = seeded(n, gen, -0.2f, 0.2f), variance = seeded(n, gen, 0.5f, 1.5f);
            std::copy(mean.begin(), mean.end(), l.rolling_mean);
            std::copy(variance.begin(), variance.end(), l.rolling_variance);
            if (l.rolling_mean_gpu) cuda_push_array(l.rolling_mean_gpu, l.rolling_mean, n);
            if (l.rolling_variance_gpu) cuda_push_array(l.rolling_variance_gpu, l.rolling_variance, n);
        }
    }
}

// Gives the kind of the first layer that cannot run on the device, or an empty string when all
// can. A forward pass is always required; backward and update passes are required only where the
// layer has the host counterpart.
std::string LayerHarness::missing_gpu_path() const {
    for (int i = 0; i < net_.n; ++i) {
        const layer &l = net_.layers[i];
        const bool complete = l.forward_gpu && (!l.backward || l.backward_gpu) && (!l.update || l.update_gpu);
        if (!complete) return kind_name(l);
    }
    return "";
}

StepResult LayerHarness::step() { return gpu_ ? step_gpu() : step_cpu(); }

// Outputs and forward deltas are copied right after the forward pass, while deltas, parameters and
// rolling statistics are read at the very end, so in training they show the state after backward
// and update.
StepResult LayerHarness::step_cpu() {
    StepResult r;
    r.input_delta.assign(input_.size(), 0.f);
    network_state s{};
    s.input = input_.data();
    s.truth = truth_.data();
    // The pass gets a pointer into the result itself, so the input gradient needs no copy
    // afterwards; input_delta must not be resized once this is set.
    s.delta = r.input_delta.data();
    s.train = case_.train;
    s.net = net_;
    forward_network(net_, s);
    r.layers.resize(static_cast<std::size_t>(net_.n));
    for (int i = 0; i < net_.n; ++i) {
        const layer &l = net_.layers[i];
        r.layers[i].output = copy_of(l.output, output_count(l));
        r.layers[i].forward_delta = copy_of(l.delta, output_count(l));
    }
    if (case_.train) {
        layer &last = net_.layers[net_.n - 1];
        // Replaces any gradient the forward pass left in the last layer with the fixed seed, which
        // is why forward_delta had to be saved before this point.
        if (last.delta) std::copy(seed_delta_.begin(), seed_delta_.end(), last.delta);
        backward_network(net_, s);
        for (int i = 0; i < net_.n; ++i) {
            const layer &l = net_.layers[i];
            // The cfg is written with subdivisions=1, so the product is just the batch size.
            if (l.train && l.update) l.update(l, net_.batch * net_.subdivisions, kRate, kMomentum, kDecay);
        }
    }
    for (int i = 0; i < net_.n; ++i) {
        const layer &l = net_.layers[i];
        StepResult::Layer &out = r.layers[i];
        out.delta = copy_of(l.delta, output_count(l));
        for (const ParameterArrays &a : parameter_arrays(l)) slot_of(out, l, a) = copy_of(a.values, a.count);
        out.rolling_mean = copy_of(l.rolling_mean, l.rolling_mean ? static_cast<std::size_t>(l.n) : 0);
        out.rolling_variance = copy_of(l.rolling_variance, l.rolling_variance ? static_cast<std::size_t>(l.n) : 0);
    }
    return r;
}

// Walks the layers itself instead of calling a network-level pass, so it must wire each layer's
// input, delta and index by hand. The stages and the moments at which results are read follow
// step_cpu.
StepResult LayerHarness::step_gpu() {
    StepResult r;
    const std::string missing = missing_gpu_path();
    if (!missing.empty()) {
        ADD_FAILURE() << "layer kind " << missing << " has no GPU path";
        // The result has no layers here, so a later expect_steps_match against a real step also
        // stops at its layer count check.
        return r;
    }
    float *input_gpu = cuda_make_array(input_.data(), input_.size());
    float *truth_gpu = cuda_make_array(truth_.data(), truth_.size());
    std::vector<float> zeros(input_.size(), 0.f);
    float *input_delta_gpu = cuda_make_array(zeros.data(), zeros.size());
    network_state s{};
    s.input = input_gpu;
    s.truth = truth_gpu;
    s.train = case_.train;
    s.net = net_;
    s.workspace = net_.workspace;
    r.layers.resize(static_cast<std::size_t>(net_.n));
    for (int i = 0; i < net_.n; ++i) {
        layer &l = net_.layers[i];
        if (!l.output_gpu) {
            ADD_FAILURE() << "layer " << i << " (" << kind_name(l) << ") of the GPU network has no device output";
            return r;
        }
        s.index = i;
        // Clears the gradient before the layer runs, so that nothing left by an earlier step is
        // added to this one.
        if (l.delta_gpu && s.train && l.train) {
            std::vector<float> clear(output_count(l), 0.f);
            cuda_push_array(l.delta_gpu, clear.data(), clear.size());
        }
        l.forward_gpu(l, s);
        // The next layer reads this output directly on the device.
        s.input = l.output_gpu;
        r.layers[i].output = pull(l.output_gpu, output_count(l));
        r.layers[i].forward_delta = pull(l.delta_gpu, output_count(l));
    }
    if (case_.train) {
        layer &last = net_.layers[net_.n - 1];
        if (last.delta_gpu) cuda_push_array(last.delta_gpu, seed_delta_.data(), seed_delta_.size());
        for (int i = net_.n - 1; i >= 0; --i) {
            layer &l = net_.layers[i];
            s.index = i;
            // Each layer reads its predecessor's output and adds to its predecessor's delta. With
            // three layers, layer 2 uses the arrays of layer 1, layer 1 those of layer 0, and
            // layer 0 the network input and input_delta_gpu.
            s.input = i ? net_.layers[i - 1].output_gpu : input_gpu;
            s.delta = i ? net_.layers[i - 1].delta_gpu : input_delta_gpu;
            if (l.backward_gpu && !l.onlyforward) l.backward_gpu(l, s);
        }
        for (int i = 0; i < net_.n; ++i) {
            layer &l = net_.layers[i];
            if (l.train && l.update_gpu)
                l.update_gpu(l, net_.batch * net_.subdivisions, kRate, kMomentum, kDecay, 1.f);
        }
    }
    for (int i = 0; i < net_.n; ++i) {
        const layer &l = net_.layers[i];
        StepResult::Layer &out = r.layers[i];
        out.delta = pull(l.delta_gpu, output_count(l));
        for (const ParameterArrays &a : parameter_arrays(l)) slot_of(out, l, a) = pull(a.values_gpu, a.count);
        // The length depends on the host pointer: a layer without host statistics gives an empty
        // vector on both paths, and one with host statistics but no device array differs in size
        // from the CPU result.
        out.rolling_mean = pull(l.rolling_mean_gpu, l.rolling_mean ? static_cast<std::size_t>(l.n) : 0);
        out.rolling_variance = pull(l.rolling_variance_gpu, l.rolling_variance ? static_cast<std::size_t>(l.n) : 0);
    }
    r.input_delta = pull(input_delta_gpu, input_.size());
    cuda_free(input_gpu);
    cuda_free(truth_gpu);
    cuda_free(input_delta_gpu);
    return r;
}

// The sum of seed_delta_ times the last output has seed_delta_ as its gradient with respect to
// that output, which is exactly what the backward pass is started from. That makes differences of
// this value comparable with the backpropagated gradients. The sum is kept in double because the
// callers subtract two nearly equal results.
double LayerHarness::objective() {
    network_state s{};
    s.input = input_.data();
    s.truth = truth_.data();
    s.train = case_.train;
    s.net = net_;
    forward_network(net_, s);
    const layer &last = net_.layers[net_.n - 1];
    double sum = 0;
    for (std::size_t i = 0; i < seed_delta_.size(); ++i) sum += static_cast<double>(seed_delta_[i]) * last.output[i];
    return sum;
}

namespace {
// Central differences of the objective over the n values at p, against analytic.
void expect_matches_differences(LayerHarness &h, const char *what, float *p, std::size_t n,
                                const std::vector<float> &analytic) {
    // p must be the live array that the forward pass reads, since objective() sees the change only
    // through it. Each value costs two full forward passes, so cases should stay small.
    const LayerTolerance tol = h.kase().tolerance;
    std::vector<float> numeric(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float saved = p[i];
        p[i] = saved + tol.step;
        const double up = h.objective();
        p[i] = saved - tol.step;
        const double down = h.objective();
        // Puts back the stored value rather than adding the step again, which could leave a
        // rounding error that carries into the following differences.
        p[i] = saved;
        // For example, with a step of 0.01, up 1.02 and down 0.98 give 0.04 / 0.02 = 2.
        numeric[i] = static_cast<float>((up - down) / (2.0 * tol.step));
    }
    // Relative to the numeric value: arrays_match measures against its first argument.
    EXPECT_TRUE(arrays_match(what, numeric, analytic, tol.gradient)) << h.kase().name;
}
}  // namespace

// One forward and backward pass gives the analytic gradients, then each input and parameter value
// is nudged in turn. No update is run in between, so the differences are taken at the same
// parameters as the gradients.
void LayerHarness::expect_gradients_match_differences() {
    ASSERT_FALSE(gpu_) << "the central differences run on the CPU path";
    const layer &top = net_.layers[net_.n - 1];
    ASSERT_TRUE(top.output && top.delta) << case_.name << ": the last layer has no output or delta to differentiate";
    // The analytic gradients of one backward pass from cleared update arrays.
    for (int i = 0; i < net_.n; ++i)
        for (const ParameterArrays &a : parameter_arrays(net_.layers[i]))
            if (a.updates) std::fill(a.updates, a.updates + a.count, 0.f);
    std::vector<float> input_delta(input_.size(), 0.f);
    network_state s{};
    s.input = input_.data();
    s.truth = truth_.data();
    s.delta = input_delta.data();
    s.train = 1;
    s.net = net_;
    forward_network(net_, s);
    std::copy(seed_delta_.begin(), seed_delta_.end(), top.delta);
    backward_network(net_, s);
    // values points at the live parameters, which the differences have to change, while gradient
    // is a copy of the update array taken before further passes run.
    struct Analytic {
        std::string what;
        float *values;
        std::size_t count;
        std::vector<float> gradient;
    };
    std::vector<Analytic> analytic;
    for (int i = 0; i < net_.n; ++i)
        for (const ParameterArrays &a : parameter_arrays(net_.layers[i]))
            if (a.updates)
                analytic.push_back({std::string(a.name) + " of layer " + std::to_string(i), a.values, a.count,
                                    copy_of(a.updates, a.count)});

    expect_matches_differences(*this, "input gradient", input_.data(), input_.size(), input_delta);
    for (const Analytic &a : analytic) expect_matches_differences(*this, a.what.c_str(), a.values, a.count, a.gradient);
}

::testing::AssertionResult arrays_match(const char *what, const std::vector<float> &expected,
                                        const std::vector<float> &actual, float tolerance) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure()
               << what << ": " << expected.size() << " values expected, " << actual.size() << " found";
    std::size_t worst = 0, differing = 0;
    double worst_excess = -1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double e = expected[i], a = actual[i];
        // The allowance is relative for expected values above 1 in magnitude and absolute below:
        // with tolerance 0.001, an expected 50 may be off by 0.05 and an expected 0.2 by 0.001.
        const double allowed = tolerance * std::max(1.0, std::fabs(e));
        const double diff = std::fabs(e - a);
        // NaN on either side counts as a difference; with tolerance 0 only identical values pass.
        const bool same = tolerance == 0 ? (e == a || (std::isnan(e) && std::isnan(a))) : diff <= allowed;
        if (same) continue;
        ++differing;
        // A NaN difference ranks as infinite, since a NaN excess would lose every comparison and
        // never be reported as the worst.
        const double excess = std::isnan(diff) ? INFINITY : diff - allowed;
        if (excess > worst_excess) {
            worst_excess = excess;
            worst = i;
        }
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    char values[160];
    // Nine significant digits tell any two different floats apart, so a mismatch in the last bit
    // is still visible in the message.
    std::snprintf(values, sizeof values, " values differ beyond %g; worst at index %zu: expected %.9g, found %.9g",
                  static_cast<double>(tolerance), worst, static_cast<double>(expected[worst]),
                  static_cast<double>(actual[worst]));
    return ::testing::AssertionFailure() << what << ": " << differing << " of " << expected.size() << values;
}

void expect_steps_match(const StepResult &expected, const StepResult &actual, float tolerance, const char *label) {
    // The loop below indexes both lists by the expected count, so unequal counts must end the
    // function here.
    ASSERT_EQ(expected.layers.size(), actual.layers.size()) << label;
    EXPECT_TRUE(arrays_match("input delta", expected.input_delta, actual.input_delta, tolerance)) << label;
    for (std::size_t i = 0; i < expected.layers.size(); ++i) {
        const StepResult::Layer &e = expected.layers[i], &a = actual.layers[i];
        // Pairs each label with a pointer to member, so one loop compares all of them. A field
        // added to StepResult::Layer is compared only once it has a row here.
        const std::pair<const char *, const std::vector<float> StepResult::Layer::*> arrays[] = {
            {"output", &StepResult::Layer::output},
            {"delta after forward", &StepResult::Layer::forward_delta},
            {"delta", &StepResult::Layer::delta},
            {"updated weights", &StepResult::Layer::weights},
            {"updated biases", &StepResult::Layer::biases},
            {"updated scales", &StepResult::Layer::scales},
            {"rolling mean", &StepResult::Layer::rolling_mean},
            {"rolling variance", &StepResult::Layer::rolling_variance},
        };
        for (const auto &[what, member] : arrays)
            EXPECT_TRUE(arrays_match(what, e.*member, a.*member, tolerance)) << label << ", layer " << i;
    }
}

// Each run builds its own harness from the same default seed, because a training step changes the
// parameters. Tolerance 0 demands equal values, so a reduction whose summation order depends on
// the thread count would fail.
void expect_thread_count_invariant(const LayerCase &c) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    StepResult one = LayerHarness(c).step();
    omp_set_num_threads(4);
    StepResult several = LayerHarness(c).step();
    omp_set_num_threads(saved);
    expect_steps_match(one, several, 0.f, c.name);
}

void expect_gpu_matches_cpu(const LayerCase &c) {
    LayerHarness gpu(c, true);
    const std::string missing = gpu.missing_gpu_path();
    // A case marked as having no GPU path must really lack one. Once its kinds gain all their
    // device passes this fails, which forces the table entry to be switched to a real comparison.
    if (!c.gpu) {
        EXPECT_FALSE(missing.empty()) << c.name << ": every kind has GPU passes now; compare them (gpu = true)";
        return;
    }
    ASSERT_TRUE(missing.empty()) << c.name << ": layer kind " << missing << " has no GPU path";
    StepResult expected = LayerHarness(c).step();
    StepResult actual = gpu.step();
    // The statistics are cleared on both sides, so that empty vectors meet empty vectors; clearing
    // one alone would fail on size.
    if (!c.gpu_rolling)
        for (StepResult *r : {&expected, &actual})
            for (StepResult::Layer &l : r->layers) l.rolling_mean.clear(), l.rolling_variance.clear();
    expect_steps_match(expected, actual, c.tolerance.gpu, c.name);
}

}  // namespace qxt
