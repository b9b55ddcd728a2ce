// Building a network from a cfg file: the layer table, size chaining, frozen layers and the shared workspace.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "network/layer.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "core/option_list.h"
#include "network/parser.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "network/network_memory.h"

namespace {

// A layer that works in place on the previous layer's output and gradient arrays.
void share_previous_arrays(layer &l, const network &net, int count) {
    borrow_previous_arrays(l, net.layers[count - 1]);
    l.keep_delta_gpu = 1;
}

bool works_in_place(const layer &l) { return kind_of(l.type).in_place; }

// Every header is known before the first layer takes memory: one further down that names no kind this build can
// make refuses the file at once, not after the layers above it are built.
void check_section_kinds(const list_node *first_layer) {
    int count = 0;
    for (const list_node *n = first_layer; n; n = n->next)
        (void)buildable_kind(static_cast<const cfg_section *>(n->value)->type, count++);
}

// Calls the section reader of the kind; an in-place kind then takes the previous layer's arrays.
layer read_layer_section(cfg_section *s, const layer_kind &kind, size_params params, network &net, int count) {
    layer l = kind.read(s, params, net, count);
    if (kind.in_place) share_previous_arrays(l, net, count);
    return l;
}

void read_common_options(list *options, layer &l, const network &net) {
    l.clip = option_find_float_quiet(options, "clip", 0, kNonNegativeReal);
    l.dynamic_minibatch = net.dynamic_minibatch;
    l.onlyforward = option_find_int_quiet(options, "onlyforward", 0, kFlag);
    l.dont_update = option_find_int_quiet(options, "dont_update", 0, kFlag);
    l.burnin_update = option_find_int_quiet(options, "burnin_update", 0, kNonNegativeInt);
    l.stopbackward = option_find_int_quiet(options, "stopbackward", 0, kFlag);
    l.train_only_bn = option_find_int_quiet(options, "train_only_bn", 0, kFlag);
    l.dontload = option_find_int_quiet(options, "dontload", 0, kFlag);
    l.dontloadscales = option_find_int_quiet(options, "dontloadscales", 0, kFlag);
    l.learning_rate_scale = option_find_float_quiet(options, "learning_rate", 1, kNonNegativeReal);
}

struct receptive_field {
    int rw = 1, rh = 1, sw = 1, sh = 1;
};

void update_receptive_field(receptive_field &rf, layer &l, const network &net, int count) {
    int dilation = std::max(l.dilation, 1);
    int stride = std::max(l.stride, 1);
    int size = std::max(l.size, 1);
    if (l.type == LAYER_UPSAMPLE || l.type == LAYER_REORG) {
        l.receptive_w = rf.rw;
        l.receptive_h = rf.rh;
        l.receptive_w_scale = rf.sw = rf.sw / stride;
        l.receptive_h_scale = rf.sh = rf.sh / stride;
    } else {
        if (l.type == LAYER_ROUTE) {
            rf = receptive_field{0, 0, 0, 0};
            for (int k = 0; k < l.n; ++k) {
                const layer &in = net.layers[l.input_layers[k]];
                rf.rw = std::max(rf.rw, in.receptive_w);
                rf.rh = std::max(rf.rh, in.receptive_h);
                rf.sw = std::max(rf.sw, in.receptive_w_scale);
                rf.sh = std::max(rf.sh, in.receptive_h_scale);
            }
        } else {
            int growth = std::max(size + 2 * dilation - 3, 0);
            rf.rw += growth * rf.sw;
            rf.rh += growth * rf.sh;
            rf.sw *= stride;
            rf.sh *= stride;
        }
        l.receptive_w = rf.rw;
        l.receptive_h = rf.rh;
        l.receptive_w_scale = rf.sw;
        l.receptive_h_scale = rf.sh;
    }
    std::fprintf(stderr, "%4d - receptive field: %d x %d \n", count, rf.rw, rf.rh);
}

// Marks which layers keep their own gradient arrays: the loss layers, and the layers that a route, shortcut,
// scale_channels or sam layer reads (their deltas must survive the shared-buffer memory plan).
void mark_delta_users(layer &l, network &net, int count, int last_stop_backward) {
    const layer_kind &kind = kind_of(l.type);
    if (kind.keeps_delta) l.keep_delta_gpu = 1;
    if (kind.note) kind.note(l, net, count, count >= last_stop_backward);
}

// What the layers built so far hold on the host, counted from the fields every kind fills (its output and, when it
// trains, its gradient; its weights and biases and, when it trains, their updates and moving averages; the largest
// workspace), so that a kind added later is counted too, and what their passes will take beside those arrays (the
// kinds' scratch rows). A network that would need more than the machine has is refused with its total as soon as
// a layer takes it past, before any of its arrays is written (large zeroed arrays cost address space, not memory,
// until they are: the layers' random weights wait for the whole network) and before the layers after it are built.
struct memory_tally {
    double arrays = 0;     // bytes
    double kept = 0;       // bytes the passes keep beside the layers' arrays (prepared weights, a staged batch)
    double passes = 0;     // bytes, the largest layer's scratch of the passes (the threads keep it for the next)
    double workspace = 0;  // bytes, the largest layer's (one workspace is shared)
};

// What the network may take: the machine's memory, or less when the process runs under an address-space limit
// (every array counts against that one as soon as it is made, written or not). 0: unknown, no check.
struct memory_limit {
    double bytes = 0;
    bool process_limit = false;  // the limit is the process's remaining address space
};

memory_limit network_memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    memory_limit m;
    if (pages > 0 && page > 0) m.bytes = static_cast<double>(pages) * static_cast<double>(page);
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY && page > 0) {
        long used_pages = 0;  // the process's address space now: the first field of /proc/self/statm
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &used_pages) != 1) used_pages = 0;
            std::fclose(f);
        }
        const double room = std::max(static_cast<double>(r.rlim_cur) - static_cast<double>(used_pages) * page, 1.0);
        if (m.bytes <= 0 || room < m.bytes) m = {room, true};
    }
    return m;
}

[[noreturn]] void refuse_network_memory(double total, int count, const memory_limit &limit) {
    config_error("the network needs at least %.2f GiB of memory by layer %d (outputs, gradients, weights and "
                 "their updates, workspace, the passes' scratch), more than %s %.2f GiB",
                 total / 1073741824.0, count,
                 limit.process_limit ? "the process's address-space limit leaves it:" : "this machine's",
                 limit.bytes / 1073741824.0);
}

// Every block the layers' constructors allocate is counted before it is taken: a layer that would pass the limit
// is refused before its arrays exist and its weights are written (which would make them real memory).
struct network_budget : allocation_budget {
    memory_limit memory;
    network_budget() {
        memory = network_memory_limit();
        limit = memory.bytes > 0 ? memory.bytes : 1e300;
        refuse = [](const allocation_budget &b, double request) {
            const auto &self = static_cast<const network_budget &>(b);
            refuse_network_memory(self.taken + request, self.context, self.memory);
        };
        previous = set_allocation_budget(this);
    }
    ~network_budget() { set_allocation_budget(previous); }
    allocation_budget *previous = nullptr;
    network_budget(const network_budget &) = delete;
    network_budget &operator=(const network_budget &) = delete;
};

// The layer's own arrays and those of its inner layers (recurrent kinds), from the kind's table row.
double layer_host_bytes(const layer &l) {
    double values = static_cast<double>(l.outputs) * std::max(l.batch, 1) * (l.train ? 2 : 1);
    const layer_kind &kind = kind_of(l.type);
    // A trained parameter also has its update and its moving-average copy.
    for (const param_block &block : kind.params)
        values += static_cast<double>(block.count(l)) * (l.train && block.updates ? (block.ema ? 3 : 2) : 1);
    if (kind.inner)
        for (const layer *inner : kind.inner(l))
            if (inner) values += layer_host_bytes(*inner) / sizeof(float);
    return values * sizeof(float);
}

// What the passes of the layer and of its inner layers take beside their arrays, from the kinds' table rows.
void add_layer_scratch(memory_tally &tally, const layer &l) {
    const layer_kind &kind = kind_of(l.type);
    if (kind.scratch) {
        const layer_scratch scratch = kind.scratch(l);
        tally.kept += scratch.kept * sizeof(float);
        tally.passes = std::max(tally.passes, scratch.passes * sizeof(float));
    }
    if (kind.inner)
        for (const layer *inner : kind.inner(l))
            if (inner) add_layer_scratch(tally, *inner);
}

// The scratch is also reserved in the allocation budget, which counts what the constructors really allocate
// (arrays the table does not know of included): the layers after this one are then refused before their arrays
// exist when they would leave no room for it.
// (A network on a GPU runs its passes there: their host scratch does not arise.)
void check_network_memory(memory_tally &tally, network_budget &budget, const layer &l, int count, bool host_passes) {
    const double scratch_before = tally.kept + tally.passes;
    tally.arrays += layer_host_bytes(l);
    if (host_passes) add_layer_scratch(tally, l);
    tally.workspace = std::max(tally.workspace, static_cast<double>(l.workspace_size));
    budget.taken += tally.kept + tally.passes - scratch_before;
    const double total = std::max(tally.arrays + tally.kept + tally.passes, budget.taken) + tally.workspace;
    if (budget.memory.bytes > 0 && total > budget.memory.bytes) refuse_network_memory(total, count, budget.memory);
}

}  // namespace

void propagate_train_only_bn(network net) {
    int value = 0;
    for (int i = net.n - 1; i >= 0; --i) {
        layer &l = net.layers[i];
        if (l.train_only_bn) value = l.train_only_bn;
        else if (value) l.train_only_bn = value;
        if (!value) continue;
        layer *inner[] = {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo, l.vf, l.vi, l.vo,
                          l.input_layer, l.self_layer, l.output_layer};
        if (l.type == LAYER_CONV_LSTM) {
            for (int k = 0; k < 11; ++k)
                if (inner[k] && (k < 8 || l.peephole)) inner[k]->train_only_bn = value;
        } else if (l.type == LAYER_CRNN) {
            for (int k = 11; k < 14; ++k)
                if (inner[k]) inner[k]->train_only_bn = value;
        }
    }
}

namespace {

// Writes the layers' first values, held back while the network was counted, in the order the layers asked; the
// device copies, made from the arrays before those writes, take them after.
void write_held_values(const network &net, network_budget &budget) {
    std::vector<std::function<void()>> &writes = *budget.held_writes;
    budget.held_writes = nullptr;
    for (const std::function<void()> &write : writes) write();
    writes.clear();
    if (net.gpu_index >= 0)
        for (int i = 0; i < net.n; ++i) push_layer_arrays(net.layers[i]);
}

// The device side of a GPU network: the prediction input (device and pinned, mapped host) and the workspace.
void allocate_device_inputs(network &net, size_t max_workspace) {
    (void)get_cuda_stream();
    const size_t n = static_cast<size_t>(get_network_input_size(net)) * net.batch;
    net.predict_input_gpu = cuda_make_array(nullptr, n);
    if (cudaHostAlloc(reinterpret_cast<void **>(&net.predict_input_pinned), n * sizeof(float),
                      cudaHostAllocMapped) == cudaSuccess) {
        net.predict_input_is_pinned = 1;
    } else {
        (void)cudaGetLastError();
        net.predict_input_pinned = xcalloc_t(float, n);
    }
    *net.half_input_size = 0;
    *net.half_output_size = 0;
    // A device workspace even when no layer asks for one: the network's arrays are all of one kind.
    if (max_workspace > 0)
        std::fprintf(stderr, " Allocate additional workspace_size = %1.2f MB \n", max_workspace / 1000000.0);
    net.workspace = cuda_make_array(nullptr, max_workspace / sizeof(float) + 1);
}

}  // namespace

network parse_network_cfg(const char *filename) { return parse_network_cfg_custom(filename, 0, 0); }

network parse_network_cfg_custom(const char *filename, int batch, int time_steps) {
    list *sections = read_cfg(filename);
    list_node *node = sections->front;
    if (!node) QX_FATAL("Config file has no sections");
    network net = make_network(sections->size - 1);
    net.gpu_index = current_gpu_index;
    size_params params{};
    bool training = batch <= 0;

    cfg_section *s = static_cast<cfg_section *>(node->value);
    if (!is_network_section(s)) QX_FATAL("First section must be [net] or [network]");
    check_section_kinds(node->next);
    parse_net_options(s->options, &net);
    std::printf("net.optimized_memory = %d \n", net.optimized_memory);
    if (net.optimized_memory >= 2 && training && net.gpu_index >= 0) {
        pre_allocate_pinned_memory(8589934592ull);
        note_pinned_pool_user(net);
    }

    params.h = net.h;
    params.w = net.w;
    params.c = net.c;
    params.inputs = net.inputs;
    if (batch > 0) net.batch = batch;
    if (time_steps > 0) net.time_steps = time_steps;
    net.batch = std::max(net.batch, 1);
    net.time_steps = std::max(net.time_steps, 1);
    net.batch = std::max(net.batch, net.time_steps);
    params.batch = net.batch;
    require_layer_count("[net]", "inputs", net.inputs, net.batch);
    net.allocated_batch = net.batch;
    params.time_steps = net.time_steps;
    params.net = net;
    std::printf("mini_batch = %d, batch = %d, time_steps = %d, train = %d \n", net.batch,
                net.batch * net.subdivisions, net.time_steps, training ? 1 : 0);

    int show_receptive_field = option_find_float_as_int_quiet(s->options, "show_receptive_field", 0, kFlag);
    free_section(s);
    node = node->next;
    if (!node) {
        free_list(sections);
        config_error("%s holds no layer section after [net]", filename);
    }

    int last_stop_backward = -1;
    if (training) {
        int position = 0;
        for (list_node *n = node; n; n = n->next, ++position) {
            cfg_section *ls = static_cast<cfg_section *>(n->value);
            if (option_find_int_quiet(ls->options, "stopbackward", 0, kFlag) == 1) {
                last_stop_backward = position;
                std::printf("last_stop_backward = %d \n", last_stop_backward);
            }
        }
    }
    std::fprintf(stderr, "   layer   filters  size/strd(dil)      input                output\n");

    size_t max_workspace = 0;
    memory_tally tally;
    network_budget budget;
    // The layers' first values (random weights) are written once the whole network is counted and accepted: a
    // refused one leaves its arrays untouched address space.
    std::vector<std::function<void()>> initial_writes;
    budget.held_writes = &initial_writes;
    // A training step stages its mini-batch's inputs beside the network.
    if (training) tally.kept = static_cast<double>(net.batch) * std::max(net.inputs, 0) * sizeof(float);
    budget.taken += tally.kept;
    int max_inputs = 0, max_outputs = 0, avg_outputs = 0, avg_counter = 0;
    float bflops = 0;
    receptive_field rf;
    for (int count = 0; node; ++count) {
        params.train = training && count >= last_stop_backward ? 1 : 0;
        params.index = count;
        budget.context = count;
        std::fprintf(stderr, "%4d ", count);
        s = static_cast<cfg_section *>(node->value);
        const layer_kind &kind = buildable_kind(s->type, count);
        // In-place kinds work on the previous layer's arrays; the first layer has none to offer.
        if (count == 0 && kind.in_place)
            config_error("%s cannot be the first layer: it works on the previous layer's output", s->type);
        layer l = read_layer_section(s, kind, params, net, count);
        // The passes clear a layer's gradient and update it only when its flag is set; kinds whose constructor
        // takes no training flag (route, upsample, reorg, ...) would otherwise add into a gradient that is never
        // cleared and carry it from one batch into the next.
        l.train = params.train;
        mark_delta_users(l, net, count, last_stop_backward);
        if (show_receptive_field) update_receptive_field(rf, l, net, count);
        l.optimized_memory = layer_memory_level(net.optimized_memory, training, params.train != 0);
        rehome_layer_buffers(net, l);
        read_common_options(s->options, l, net);
        option_unused(s->options);
        if (l.stopbackward == 1) std::printf(" ------- previous layers are frozen ------- \n");
        net.layers[count] = l;
        check_network_memory(tally, budget, l, count, net.gpu_index < 0);
        max_workspace = std::max(max_workspace, l.workspace_size);
        max_inputs = std::max(max_inputs, l.inputs);
        max_outputs = std::max(max_outputs, l.outputs);
        free_section(s);
        node = node->next;
        if (node) {
            const layer &next_input = l.antialiasing ? *l.input_layer : l;
            params.h = next_input.out_h;
            params.w = next_input.out_w;
            params.c = next_input.out_c;
            params.inputs = next_input.outputs;
        }
        if (l.bflops > 0) bflops += l.bflops;
        if (l.w > 1 && l.h > 1) {
            avg_outputs += l.outputs;
            ++avg_counter;
        }
    }
    free_list(sections);
    (void)max_inputs;
    (void)max_outputs;

    if (last_stop_backward >= 0) {
        for (int k = 0; k < last_stop_backward; ++k) {
            layer &l = net.layers[k];
            if (l.keep_delta_gpu && !l.delta && !works_in_place(l))
                l.delta = xcalloc_t(float, static_cast<size_t>(l.batch) * l.outputs);
            l.onlyforward = 1;
            l.train = 0;
        }
        // In-place layers name their predecessor's arrays, which the step above may just have created (in order,
        // so that a chain of them follows along).
        for (int k = 1; k < net.n; ++k)
            if (works_in_place(net.layers[k])) share_previous_arrays(net.layers[k], net, k);
    }
    plan_device_gradients(net, last_stop_backward, training);
    propagate_train_only_bn(net);
    net.outputs = get_network_output_size(net);
    net.output = get_network_output_host(net);
    avg_outputs = avg_counter ? avg_outputs / avg_counter : 0;
    std::fprintf(stderr, "Total BFLOPS %5.3f \n", static_cast<double>(bflops));
    std::fprintf(stderr, "avg_outputs = %d \n", avg_outputs);
    if (net.gpu_index >= 0) allocate_device_inputs(net, max_workspace);
    else net.workspace = xcalloc_t(float, max_workspace / sizeof(float) + 1);
    write_held_values(net, budget);

    LAYER_TYPE last = static_cast<LAYER_TYPE>(net.layers[net.n - 1].type);
    if ((net.w % 32 != 0 || net.h % 32 != 0) &&
        (last == LAYER_VORN || last == LAYER_REGION || last == LAYER_DETECTION)) {
        std::printf("\n Warning: width=%d and height=%d in cfg-file must be divisible by 32 for default networks "
                    "Vorn v1/v2/v3!!! \n\n",
                    net.w, net.h);
    }
    return net;
}
