// The table of layer kinds: one row per code of LAYER_TYPE with everything that differs by kind outside the
// kind's own module: its cfg section keywords, its printed name, its section reader, its weights-file arrays
// (and from them the device push/pull and multi-GPU sync lists), its inner layers, how it is resized and freed,
// and the gradient bookkeeping the network builder does for it.
//
// Adding a kind: give it a value in LAYER_TYPE (include/quillax/network.h, before LAYER_TYPE_COUNT), write its
// module (constructor, passes, resize, and its section reader, which takes the options and the layer_params of
// layers/layer_params.h), and add its row to kKinds in layer_kinds.cpp at the position of its value. Nothing else switches over kinds; the
// build fails until the row is there, in its place, with keywords no other row uses.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "layers/layer_scratch.h"
#include "quillax/network.h"

struct size_params;
struct cfg_section;

// One parameter array of a layer as the weights file stores it, with its gradient and device twins.
struct param_block {
    const char *name;               // as messages name it: "biases", "weights", ...
    float *layer::*array;           // the live host array
    float *layer::*ema;             // its moving-average copy written by an EMA save (null member: none)
    int (*count)(const layer &l);
    bool batchnorm_triple;          // one of scales / rolling_mean / rolling_variance of a batch-normalized layer
    float *layer::*array_gpu;       // the device copy
    float *layer::*updates;         // the accumulated gradient (null member: statistics, not trained)
    float *layer::*updates_gpu;     // its device copy
};

// What the builder hands a section reader: the section, the input geometry, the network being built (whose
// layers before `count` are complete) and the position of the new layer.
using section_reader = layer (*)(cfg_section *section, const size_params &params, network &net, int count);
// Resizes a copy of layer record for an input of w x h (`inputs` values per image); `net` holds the already
// resized earlier layers.
using resize_op = void (*)(layer &l, network *net, int w, int h, int inputs);
// The inner layers of a recurrent kind, in weights-file order (null entries allowed).
using inner_layers_op = std::vector<layer *> (*)(const layer &l);
// The kind's own part of freeing, run before the common release of owned host arrays. Returns false when the
// layer owns nothing else (its arrays are another layer's).
using release_op = bool (*)(layer &l);
// What the builder records in the network once the layer at `count` is built: which earlier layers must keep a
// gradient of their own (`trained`: the layer is not frozen) and network-wide facts such as the class hierarchy.
using build_note_op = void (*)(layer &l, network &net, int count, bool trained);

// Whose gradients a kind's passes write, as the training step's clearing of them needs to know.
enum class gradient_writes {
    unknown,   // not stated: every gradient is cleared before the forward pass, as always
    previous,  // the backward pass adds into the previous layer's gradient only; the forward leaves its own alone
    inputs,    // as previous, and into the gradients of the layers it reads (input_layers)
    previous_and_inputs,  // as inputs, the previous layer's gradient always among them (a shortcut's sum)
    loss,      // the forward pass writes the layer's own gradient; the backward adds into the previous layer's
};
// A kind's backward pass that stores into the previous layer's gradient (for a kind that writes its inputs: into
// each input's, and into no other; previous_and_inputs: into the previous layer's and each input's) instead of
// adding to it, for a layer that writes every such gradient first; null where this layer has none (then the
// gradients are cleared first).
using storing_backward_op = layer_op_t (*)(const layer &l);
// Clears the carried state of stream (row) b of a recurrent layer, on the host and on the device.
using reset_stream_op = void (*)(layer &l, int b);
// What the kind's host passes allocate beside the layer's arrays (layers/layer_scratch.h), for the builder's memory
// budget.
using scratch_op = layer_scratch (*)(const layer &l);

struct layer_kind {
    int code;                                  // its LAYER_TYPE value, equal to its row index
    const char *name = "none";                 // layer_type_to_string
    std::array<const char *, 2> keywords{};    // section headers that build it, brackets included
    section_reader read = nullptr;             // null: not available in this build (a configuration error)
    std::span<const param_block> params{};     // weights-file arrays of the layer itself, in file order
    inner_layers_op inner = nullptr;           // recurrent kinds: inner layers whose blocks follow
    resize_op resize = nullptr;                // null: the kind cannot be resized
    release_op release = nullptr;              // null: the layer owns what it holds
    bool in_place = false;                     // works on the previous layer's output and gradient arrays
    bool keeps_delta = false;                  // keeps a device gradient of its own (loss layers)
    bool pulls_output = false;                 // its GPU forward brings its output to the host itself (heads)
    bool host_pass = false;                    // its GPU forward runs host code (cannot be captured in a graph)
    build_note_op note = nullptr;
    gradient_writes writes = gradient_writes::unknown;
    storing_backward_op storing_backward = nullptr;
    reset_stream_op reset_stream = nullptr;    // recurrent kinds: their carried state of one stream
    scratch_op scratch = nullptr;              // null: nothing worth counting beside the arrays
};

// The row of a kind code; a code outside the enumeration gets a row with no facts (name "none").
const layer_kind &kind_of(int type);
// Every row, indexed by code (unused codes included).
std::span<const layer_kind> layer_kinds();

// The kind a section header names (exact, case-sensitive); LAYER_BLANK for any other text.
LAYER_TYPE string_to_layer_type(const char *type);
// The printed name of a kind: a static text, "none" for kinds without one and for codes outside the table.
const char *layer_type_to_string(int type);
// The kind a section header names, when this build can make it; otherwise a configuration error naming the header
// and the layer position `count` it would take (an unknown header or a second [net]: "unknown section type").
const layer_kind &buildable_kind(const char *header, int count);

// The weights-file blocks of a layer of this kind, before the batch-normalization and shared-layer conditions.
std::span<const param_block> weight_blocks(LAYER_TYPE type);
// The inner layers whose blocks a recurrent kind stores, in file order; empty for other kinds.
std::vector<layer *> inner_weight_layers(const layer &l);
// Whether a block takes part in this layer's file record (batch-normalization triple only when batch_normalize
// is set; a layer with share_layer stores nothing).
bool block_present(const layer &l, const param_block &b);

// One host array and its device copy, as the GPU driver moves them.
struct device_array {
    const char *name;       // the parameter's name, also for its gradient
    bool gradient;          // the accumulated gradient of the parameter rather than the parameter itself
    float *layer::*host;
    float *layer::*device;
    int (*count)(const layer &l);
};
// What a push to (or pull from) the device moves for this layer: each present parameter array and its gradient.
std::vector<device_array> push_pull_arrays(const layer &l);
// What multi-GPU training averages across devices for this layer: the present trained parameter arrays (those
// with a gradient; running statistics stay per device).
std::vector<device_array> sync_arrays(const layer &l);
