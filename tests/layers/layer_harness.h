// The layer test harness: builds a small network from cfg text through the real reader and builder, fills its
// input, truth and parameters with seeded random values, and runs one forward, backward and update step on the
// CPU path or on the GPU path (host back end). Tests compare the two paths, the thread counts, and the analytic
// gradients against central differences; a test case is a row of shapes and options per layer kind.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "quillax/network.h"

namespace qxt {

// What one case needs beyond its cfg text: the tolerances and which checks apply to its kind.
struct LayerTolerance {
    float gpu = 1e-4f;       // CPU against GPU, relative to max(1, |cpu value|)
    float gradient = 1e-2f;  // analytic against central differences, relative to max(1, |numeric|)
    float step = 1e-3f;      // the central-difference step
};

// One network under test: the input size of [net] and the sections after it. The last section is the layer under
// test; earlier ones feed it (route and shortcut read them) and are checked with it.
struct LayerCase {
    const char *name;
    int w, h, c;
    std::string sections;
    int batch = 2;
    bool train = true;           // false: forward passes only (train = 0), e.g. dropout in inference
    bool differentiable = true;  // the backward pass is the gradient of the forward (false for the loss kinds,
                                 // whose delta is their loss gradient rather than a derivative of their output)
    LayerTolerance tolerance{};
    bool gpu = false;            // the kinds of the case have their GPU passes: compare them with the CPU passes
    bool gpu_rolling = true;     // false: the GPU pass moves rolling statistics by its own factors (batch
                                 // normalization in training), so they are left out of the GPU comparison
};
// Test names and failure messages show a case by its name.
inline void PrintTo(const LayerCase &c, std::ostream *os) { *os << c.name; }

// Everything one step leaves behind, per layer: outputs (and each layer's delta) after forward, deltas after
// backward, parameters after update, and the gradient that reached the network input.
struct StepResult {
    struct Layer {
        std::vector<float> output, forward_delta, delta, weights, biases, scales, rolling_mean, rolling_variance;
    };
    std::vector<Layer> layers;
    std::vector<float> input_delta;
};

// The parameter arrays of a layer that the harness fills, perturbs and compares; count 0 where absent.
struct ParameterArrays {
    float *values, *updates, *values_gpu;
    std::size_t count;
    const char *name;
};
std::vector<ParameterArrays> parameter_arrays(const layer &l);

class LayerHarness {
public:
    // Builds the network on the CPU path (or, with gpu, on the GPU path of the host back end) and fills it from
    // seed. Every instance built from the same case and seed holds the same input, truth and parameters.
    explicit LayerHarness(const LayerCase &c, bool gpu = false, unsigned seed = 1);
    ~LayerHarness();
    LayerHarness(const LayerHarness &) = delete;
    LayerHarness &operator=(const LayerHarness &) = delete;

    network &net() { return net_; }
    const LayerCase &kase() const { return case_; }

    // The name of the first layer kind without a complete GPU path (forward, backward and update slots where the
    // CPU layer has them), or empty when every layer has one.
    std::string missing_gpu_path() const;

    // One forward, backward (last layer's delta set to the seeded seed vector) and update step.
    StepResult step();

    // sum(r * last output) after one forward pass; r is the seeded vector the backward pass starts from.
    double objective();
    // The gradient the backward pass gives for the network input and for every parameter array (updates before
    // any update step), against central differences of objective(); adds a failure per mismatching array.
    void expect_gradients_match_differences();

private:
    StepResult step_cpu();
    StepResult step_gpu();
    void fill_parameters(unsigned seed);

    LayerCase case_;
    bool gpu_;
    network net_{};
    std::vector<float> input_, truth_, seed_delta_;
};

// Passes when |expected - actual| <= tolerance * max(1, |expected|) everywhere (tolerance 0: bit-identical);
// otherwise names the worst element (index and both values) and how many differ.
::testing::AssertionResult arrays_match(const char *what, const std::vector<float> &expected,
                                        const std::vector<float> &actual, float tolerance);
// Every array of two step results, layer by layer.
void expect_steps_match(const StepResult &expected, const StepResult &actual, float tolerance, const char *label);

// The case's CPU step run with one thread and with several: the results must be bit-identical.
void expect_thread_count_invariant(const LayerCase &c);
// The case's CPU step against its GPU step (host back end) when the case says its kinds have GPU passes;
// otherwise checks that they really have none, so that a kind gaining its GPU passes fails here until its cases
// are switched to the comparison.
void expect_gpu_matches_cpu(const LayerCase &c);

}  // namespace qxt
