// The training step's clearing of the layers' gradients: before each layer's forward pass, or just before the
// backward pass of the gradient's first writer where the layer kinds allow it (network_deltas.h).
#include "network/network_deltas.h"

#include <algorithm>

#include "math/blas.h"
#include "network/layer_kinds.h"

namespace {

void clear_delta(const layer &l) { clear_threaded(static_cast<long>(l.outputs) * l.batch, l.delta); }

// The gradients layer i may write in its backward pass, appended to `out`; false when that is not known.
bool gradient_targets(const network &net, int i, std::vector<int> &out) {
    const layer &l = net.layers[i];
    const gradient_writes writes = kind_of(l.type).writes;
    // A blurred layer's backward pass goes through an inner layer of its own.
    if (writes == gradient_writes::unknown || l.antialiasing) return false;
    if (i > 0) out.push_back(i - 1);
    if (writes != gradient_writes::inputs && writes != gradient_writes::previous_and_inputs) return true;
    for (int k = 0; l.input_layers && k < l.n; ++k) out.push_back(l.input_layers[k]);
    return true;
}

// Whether another layer shares layer j's gradient array (the clearing of one would clear the other's).
bool shares_gradient(const network &net, int j) {
    for (int i = 0; i < net.n; ++i)
        if (i != j && net.layers[i].delta == net.layers[j].delta) return true;
    return false;
}

}  // namespace

delta_plan plan_delta_clearing(const network &net) {
    const size_t n = static_cast<size_t>(std::max(net.n, 0));
    delta_plan plan{std::vector<char>(n, 0), std::vector<std::vector<int>>(n), std::vector<layer_op_t>(n, nullptr),
                    std::vector<char>(n, 0), std::vector<char>(n, 0)};
    // The last layer (in backward order, the first) that writes each gradient.
    std::vector<int> first(n, -1), targets;
    for (int i = 0; i < net.n; ++i) {
        targets.clear();
        if (!gradient_targets(net, i, targets)) return plan;
        for (int t : targets) {
            if (t < 0 || t >= i) return plan;
            first[t] = std::max(first[t], i);
        }
    }
    for (int j = 0; j < net.n; ++j) {
        const layer &l = net.layers[j];
        // A loss layer writes its own gradient in its forward pass; a frozen layer's is not cleared at all.
        if (!l.delta || !l.train || first[j] < 0 || kind_of(l.type).writes == gradient_writes::loss) continue;
        if (shares_gradient(net, j)) continue;
        plan.deferred[j] = 1;
        plan.clear_before[first[j]].push_back(j);
    }
    for (int i = 1; i < net.n; ++i) {
        const storing_backward_op storing = kind_of(net.layers[i].type).storing_backward;
        if (!storing) continue;
        // A kind that writes its inputs stores into each of them (and into nothing else), one of the previous
        // layer, or into both: every one must be a deferred gradient this layer writes first, and none named twice
        // (a shortcut from the layer just before it adds its gradient there twice).
        targets.clear();
        const layer &l = net.layers[i];
        const gradient_writes writes = kind_of(l.type).writes;
        if (writes != gradient_writes::inputs) targets.push_back(i - 1);
        if (writes == gradient_writes::inputs || writes == gradient_writes::previous_and_inputs)
            targets.insert(targets.end(), l.input_layers, l.input_layers + std::max(l.n, 0));
        std::sort(targets.begin(), targets.end());
        const bool first_of_all =
            !targets.empty() && std::adjacent_find(targets.begin(), targets.end()) == targets.end() &&
            std::all_of(targets.begin(), targets.end(),
                        [&](int t) { return t >= 0 && t < i && plan.deferred[t] && first[t] == i; });
        plan.storing[i] = first_of_all ? storing(l) : nullptr;
        if (plan.storing[i])
            for (int t : targets) plan.stored[t] = 1;
    }
    return plan;
}

void clear_delta_for_forward(const network &net, const delta_plan *plan, int i, int train) {
    const layer &l = net.layers[i];
    // Filled, not scaled: a NaN or Inf left by an earlier batch must not survive into this one.
    if (l.delta && train && l.train && !(plan && plan->deferred[i])) clear_delta(l);
}

layer_op_t prepare_delta_for_backward(const network &net, delta_plan *plan, int i, bool runs) {
    layer_op_t pass = net.layers[i].backward;
    if (!plan) return pass;
    for (int j : plan->clear_before[i]) {
        if (plan->cleared[j]) continue;
        plan->cleared[j] = 1;
        if (runs && plan->storing[i] && plan->stored[j]) pass = plan->storing[i];
        else clear_delta(net.layers[j]);
    }
    return pass;
}

void finish_delta_clearing(const network &net, delta_plan *plan) {
    for (int j = 0; plan && j < net.n; ++j)
        if (plan->deferred[j] && !plan->cleared[j]) {
            plan->cleared[j] = 1;
            clear_delta(net.layers[j]);
        }
}
