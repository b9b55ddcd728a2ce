// Small recurrent layers for the tests: built straight from their constructors on the CPU path (or on device 0
// of the host back end), parameters and carried state filled from a seed, and one training pass with the
// objective L = sum(r * y) over every step's output (the backward pass starts from delta = -r).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <random>
#include <vector>

#include "quillax/network.h"

namespace qxr {

struct RecurrentCase {
    const char *name;
    LAYER_TYPE type;
    int steps = 3, batch = 2;  // batch: rows of one step
    int inputs = 3, outputs = 2, hidden = 2;
    ACTIVATION activation = LOGISTIC;  // [rnn] only
    int log = 0;                       // [rnn] only: the self layer's activation switch
    int shortcut = 0;                  // [rnn] and [crnn]
    int size = 3, pad = 1, side = 2;   // [crnn], [conv_lstm]: kernel, padding, image side (inputs, hidden and
                                       // outputs are channels then)
    int peephole = 0;                  // [conv_lstm] only
    ACTIVATION cell = TANH;            // [conv_lstm] only: lstm_activation
    int batch_normalize = 0;           // [gru] and [lstm] only
};
inline void PrintTo(const RecurrentCase &c, std::ostream *os) { *os << c.name; }

// The layer of a case (stderr of the constructors swallowed).
layer build_layer(const RecurrentCase &c, bool gpu = false);
// The inner layers in weights-file order.
std::vector<layer *> inner_layers(const layer &l);

// Every parameter value of the inner layers and its accumulated gradient.
struct Param {
    float *value, *update;
};
std::vector<Param> params_of(const layer &l);
void fill_params(const layer &l, unsigned seed, float scale = .5f);
void clear_updates(const layer &l);
// Copies host parameters of `from` into `to` (and onto the device when `to` has device arrays).
void copy_params(const layer &from, layer &to);

// The host arrays a kind carries from call to call (none for [rnn] in training).
std::vector<float *> carried_state(const layer &l);
std::vector<std::vector<float>> save_state(const layer &l);
void load_state(const layer &l, const std::vector<std::vector<float>> &saved);
void fill_state(const layer &l, unsigned seed);

// A host workspace for the layer's inner passes.
float *workspace(const layer &l);

// Runs a forward pass on the host (train flag as given) and returns every step's output.
std::vector<float> forward(const layer &l, const std::vector<float> &x, int train);
// Forward in training, then backward from delta = -r into a caller delta that starts at `prefill`.
// Returns the caller delta.
std::vector<float> train_pass(const layer &l, const std::vector<float> &x, const std::vector<float> &r,
                              float prefill);
// The same pass on the device twin: forward, delta = -r, backward into a caller delta pre-filled with 0.25.
std::vector<float> device_pass(const layer &l, const std::vector<float> &x, const std::vector<float> &r);
double objective(const layer &l, const std::vector<float> &x, const std::vector<float> &r);

std::vector<float> seeded(std::size_t n, unsigned seed, float lo, float hi);
std::size_t input_count(const layer &l);
std::size_t output_count(const layer &l);

}  // namespace qxr
