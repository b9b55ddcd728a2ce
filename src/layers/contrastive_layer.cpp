// Contrastive layer on the host: labels per cell, the pairs of one time step with their similarities, pair
// probabilities (matrix form alone, record form with a head), the gradient of every labelled cell, scaled and
// clipped. The device forward runs the same pass on host copies, with the record probabilities on the device.
#include "layers/contrastive_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/layer_common.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "math/contrastive.h"
#include "quillax/cuda.h"

// Trains embeddings by comparing labelled cells in pairs, and computes the gradient already in the
// forward pass; the backward only adds it to the previous layer's. contrastive_pass gathers the
// labelled vectors, compares the pairs of each time step, turns similarities into probabilities
// and derives each cell's gradient from them. Alone, the layer owns one label per image and also
// stores pairs in square matrices. Behind a head it borrows the head's labels and classes and
// keeps pairs as records only. The device forward wraps the same pass between a pull of the input
// and a push of the gradient.
float clip_symmetric_contrastive(float value, float limit) { return std::min(limit, std::max(-limit, value)); }

// Upper bound on the pairs of a batch: every box with every box. 50 boxes and a batch of 4 give
// 200 * 200 = 40000 records; without boxes the result is 0.
std::size_t contrastive_record_limit(int max_boxes, int batch) {
    const std::uint64_t boxes = (std::uint64_t)(max_boxes > 0 ? max_boxes : 0) * (std::uint64_t)batch;
    // Dividing instead of multiplying tests whether boxes * boxes records would overflow size_t in
    // bytes, without overflowing in the test itself. The inner conditional avoids a division by 0.
    if (boxes > (SIZE_MAX / sizeof(contrastive_params)) / (boxes ? boxes : 1))
        QX_FATAL_AT("contrastive layer: %llu boxes a batch give too many pairs to hold", (unsigned long long)boxes);
    return (std::size_t)(boxes * boxes);
}

// A non-null head selects the record form and must outlive the layer, whose label and class
// pointers are the head's own. Without one the layer allocates its labels and the pair matrices.
layer make_contrastive_layer(int batch, int w, int h, int c, int classes, int inputs, layer *head) {
    layer l{};
    l.type = LAYER_CONTRASTIVE;
    l.batch = batch;
    l.inputs = inputs;
    l.w = w;
    l.h = h;
    l.c = c;
    l.temperature = 1;
    l.steps = 1;
    l.cls_normalizer = 1;
    // The largest finite float: until a lower limit is set, the clip leaves each finite gradient
    // unchanged.
    l.max_delta = 3.4028235e38f;
    l.contrastive_neg_max = 3;
    if (head) {
        // The head's labels and classes are laid out on its own grid.
        if (head->w != w || head->h != h)
            QX_FATAL_AT("[contrastive] its %d x %d input must have the [vorn] head's grid, %d x %d", w, h, head->w,
                        head->h);
        l.detection = 1;
        l.max_boxes = head->max_boxes;
        // Pointers are shared here, not copied, so this layer does not own these two arrays.
        l.labels = head->labels;
        l.class_ids = head->class_ids;
        l.n = head->n;
        l.classes = head->classes;
        l.truths = head->truths;
        // The number of cells per image. A 13 x 13 grid with 3 anchors has 507, so 64896 inputs
        // give embeddings of 128 values.
        const int step = l.n * h * w;
        l.embedding_size = inputs / step;
        if (l.embedding_size != head->embedding_size)
            QX_FATAL_AT(" Error: [contrastive] embedding_size=%d isn't equal to [vorn] embedding_size=%d. They "
                        "should use the same [convolutional] layer",
                        l.embedding_size, head->embedding_size);
        if (inputs % step)
            std::printf(" Warning: filters= number in the previous (embedding) layer isn't divisable by number of "
                        "anchors %d \n", l.n);
    } else {
        // One label per image: the cells of a larger grid would read labels past the array.
        if (w != 1 || h != 1)
            QX_FATAL_AT("[contrastive] without a [vorn] head needs a 1 x 1 input (one embedding per image), not "
                        "%d x %d", w, h);
        l.labels = xcalloc_t(int, batch);
        l.n = 1;
        l.classes = classes;
        // It reads a truth row of one value per class an image: a network that ends in it stages rows of that
        // width on the device (rows as wide as its output, its embedding, would be read past or misread).
        l.truths = classes;
        l.embedding_size = c;
    }
    l.outputs = inputs;
    l.loss = xcalloc_t(float, 1);
    l.cost = xcalloc_t(float, 1);
    l.output = xcalloc_t(float, (size_t)batch * inputs);
    l.delta = xcalloc_t(float, (size_t)batch * inputs);
    const size_t cells = (size_t)batch * l.n * h * w;
    // Alone, there is one cell per image, so a batch of 64 needs 4096 entries a matrix. With a
    // head the square of all grid cells would be far larger, and the records take the matrices'
    // place.
    if (!head) {
        l.cos_sim = xcalloc_t(float, cells * cells);
        l.exp_cos_sim = xcalloc_t(float, cells * cells);
        l.p_constrastive = xcalloc_t(float, cells * cells);
    }
    l.forward = forward_contrastive_layer;
    l.backward = backward_contrastive_layer;
    const size_t records = contrastive_record_limit(l.max_boxes, batch);
    std::printf(" max_contr_size = %zu MB \n", records * 7 / 1048576);
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_contrastive_layer_gpu;
        l.backward_gpu = backward_contrastive_layer_gpu;
        l.output_gpu = cuda_make_array(l.output, (size_t)batch * inputs);
        l.delta_gpu = cuda_make_array(l.delta, (size_t)batch * inputs);
        // Seven four-byte values make up one record. Without a head the limit is 0 and no device
        // buffer is made.
        if (records) l.contrastive_params_gpu = cuda_make_array(nullptr, records * 7);
    }
    std::fprintf(stderr, "contrastive %4d x%4d x%4d x emb_size %4d x batch: %4d  classes = %4d, step = %4zu \n", w, h,
                 l.n, l.embedding_size, batch, l.classes, cells);
    if (head) std::fprintf(stderr, "detection \n");
    return l;
}

namespace {

// Alone: images 2k and 2k + 1 share a label (adversarial: the even and the odd ones), unless the truth names a
// class above the threshold (the last such class wins).
void label_images(const layer &l, const network_state &state, float threshold) {
    // Pairs of neighbours get labels 0, 0, 1, 1 and so on, adversarial batches 0, 1, 0, 1. Without
    // truth these labels stand.
    for (int b = 0; b < l.batch; ++b) {
        l.labels[b] = state.net.adversarial ? b % 2 : b / 2;
        if (!state.truth) continue;
        for (int k = 0; k < l.classes; ++k)
            if (state.truth[(size_t)b * l.classes + k] > threshold) l.labels[b] = k;
    }
}

// Maps a running cell number, counted by column, row, anchor and image, to its place in the input
// or delta array. The components of one cell lie wh values apart.
struct cell_geometry {
    int n, h, w, embedding_size, inputs, wh;
    size_t count;
    // Offset of component 0 of cell z in a batch x inputs array (channel-planar per anchor).
    size_t at(size_t z) const {
        // With w = h = 2, n = 3, 4 components and 48 inputs, cell 17 splits into x 1, y 0, anchor
        // 1, image 1, and its offset is 48 + 16 + 0 + 1 = 65.
        const size_t x = z % w, y = z / w % h, a = z / wh % n, b = z / wh / n;
        return b * inputs + (a * embedding_size) * wh + y * w + x;
    }
};

// The pass shared by both paths: on_device computes the record probabilities with the device routine.
void contrastive_pass(layer l, network_state state, bool on_device) {
    const size_t total = (size_t)l.batch * l.inputs;
    // Unlabelled cells are skipped by the gradient loop, so an old gradient would stay in them
    // without this.
    std::fill(l.delta, l.delta + total, 0.f);
    const cell_geometry g{l.n, l.h, l.w, l.embedding_size, l.inputs, l.w * l.h, (size_t)l.batch * l.n * l.h * l.w};
    const int steps = l.steps > 0 ? l.steps : 1;
    // At least 1, because time_step divides by it and a batch smaller than the steps would give 0.
    const int mini_batch = std::max(1, l.batch / steps);
    if (!l.detection) label_images(l, state, state.net.label_smooth_eps);

    // Sized once and never grown, so the pointers kept in z stay valid. Unlabelled cells keep a
    // null pointer, and paired must reject them before z is read.
    std::vector<std::vector<float>> vectors(g.count);
    std::vector<float *> z(g.count, nullptr);
    for (size_t c = 0; c < g.count; ++c) {
        if (l.labels[c] < 0) continue;
        vectors[c].resize(l.embedding_size);
        for (int k = 0; k < l.embedding_size; ++k) vectors[c][k] = state.input[g.at(c) + (size_t)k * g.wh];
        z[c] = vectors[c].data();
    }
    // The image number divided by the images per step: with a batch of 8 and 2 steps, image 5 is
    // in step 1.
    auto time_step = [&](size_t c) { return (int)(c / ((size_t)l.n * g.wh) / mini_batch); };
    // Two different labelled cells of the same time step; behind a head they must also have the
    // same class, so other classes do not count as negatives.
    auto paired = [&](size_t a, size_t b) {
        return a != b && l.labels[a] >= 0 && l.labels[b] >= 0 && time_step(a) == time_step(b) &&
               (!l.detection || l.class_ids[a] == l.class_ids[b]);
    };

    std::vector<contrastive_params> records;
    // -10 lies below any cosine and marks a cell that has met no partner of that kind.
    std::vector<float> best_same(g.count, -10), best_diff(g.count, -10);
    for (size_t a = 0; a < g.count; ++a)
        for (size_t b = 0; b < g.count; ++b) {
            if (!paired(a, b)) continue;
            const float sim = cosine_similarity(z[a], z[b], l.embedding_size);
            const float exp_sim = std::exp(sim / l.temperature);
            // Unpaired entries, such as the diagonal, are not written here.
            if (!l.detection) {
                l.cos_sim[a * g.count + b] = sim;
                l.exp_cos_sim[a * g.count + b] = exp_sim;
            }
            float &best = l.labels[a] == l.labels[b] ? best_same[a] : best_diff[a];
            best = std::max(best, sim);
            // Each pair is stored in both orders, so 4 mutually paired cells give 12 records,
            // within the bound of 16. The probability stays 0 until all similarities are known.
            records.push_back({sim, exp_sim, 0, (int)a, (int)b, time_step(a), time_step(b)});
            // Rounding can carry a cosine slightly past 1; a larger excess is printed, but the
            // value is used either way.
            if (sim > 1.001f || sim < -1.001f) std::printf(" sim = %f, ", (double)sim);
        }

    int all = 0, same = 0, diff = 0, good = 0;
    for (size_t c = 0; c < g.count; ++c) {
        // Only a cell with both a same-label and a different-label partner can be judged. It
        // counts as good when its closest partner shares its label.
        if (best_same[c] < -1 || best_diff[c] < -1) continue;
        ++all, ++same, ++diff;
        good += best_same[c] > best_diff[c];
    }
    // The division is in integers: 2 good of 3 give 66. With no cell to judge the result is -1,
    // which no real percentage can be.
    l.loss[0] = all > 0 ? (float)(good * 100 / all) : -1.f;
    std::printf(" Contrast accuracy = %f %%, all = %d, good = %d, same = %d, diff = %d \n", (double)l.loss[0], all,
                good, same, diff);

    const size_t count = records.size();
    if (l.detection) {
        const size_t limit = contrastive_record_limit(l.max_boxes, l.batch);
        if (count > limit)
            QX_FATAL_AT(" Error: too large number of bboxes: contr_size = %zu > max_contr_size  = %zu", count, limit);
        // The device routine fills the probabilities inside the records, so the whole array goes
        // over and comes back. With two records or fewer neither branch runs and the probabilities
        // stay 0.
        if (count > 2 && on_device && l.contrastive_params_gpu) {
            const size_t bytes = count * sizeof(contrastive_params);
            CHECK_CUDA(cudaMemcpy(l.contrastive_params_gpu, records.data(), bytes, cudaMemcpyHostToDevice));
            P_constrastive_f_det_gpu(nullptr, l.embedding_size, l.temperature,
                                     (contrastive_params *)l.contrastive_params_gpu, (int)count);
            CHECK_CUDA(cudaMemcpy(records.data(), l.contrastive_params_gpu, bytes, cudaMemcpyDeviceToHost));
        } else if (count > 2) {
            for (size_t r = 0; r < count; ++r)
                records[r].p = P_constrastive_f_det(r, nullptr, z.data(), l.embedding_size, l.temperature,
                                                    records.data(), count);
        }
    } else {
        // Runs after the pair loop has ended, because a probability is computed from the full
        // matrices and not from its own pair alone.
        for (contrastive_params &r : records) {
            r.p = P_constrastive(r.i, r.j, l.labels, g.count, z.data(), l.embedding_size, l.temperature, l.cos_sim,
                                 l.exp_cos_sim);
            l.p_constrastive[(size_t)r.i * g.count + r.j] = r.p;
        }
    }

    for (size_t c = 0; c < g.count; ++c) {
        if (l.labels[c] < 0) continue;
        // Both gradient parts write to the cell's own place in the delta, with the step wh between
        // components that cell_geometry uses.
        float *delta = l.delta + g.at(c);
        if (l.detection) {
            grad_contrastive_loss_positive_f(c, l.class_ids, l.labels, g.count, z.data(), l.embedding_size,
                                             l.temperature, delta, g.wh, records.data(), count);
            grad_contrastive_loss_negative_f(c, l.class_ids, l.labels, g.count, z.data(), l.embedding_size,
                                             l.temperature, delta, g.wh, records.data(), count,
                                             l.contrastive_neg_max);
        } else {
            grad_contrastive_loss_positive(c, l.labels, g.count, z.data(), l.embedding_size, l.temperature,
                                           l.cos_sim, l.p_constrastive, delta, g.wh);
            grad_contrastive_loss_negative(c, l.labels, g.count, z.data(), l.embedding_size, l.temperature,
                                           l.cos_sim, l.p_constrastive, delta, g.wh);
        }
    }
    double squares = 0;
    for (size_t i = 0; i < total; ++i) {
        // Scaled first and clipped after, so max_delta bounds what the previous layer receives
        // from the host pass.
        l.delta[i] = clip_symmetric_contrastive(l.delta[i] * l.cls_normalizer, l.max_delta);
        // The reported cost is the squared length of the clipped gradient, summed in double
        // because many small terms would be lost in a float.
        squares += (double)l.delta[i] * l.delta[i];
    }
    l.cost[0] = (float)squares;
    std::printf(state.net.adversarial ? " adversarial contrastive loss = %f \n\n" : " contrastive loss = %f \n\n",
                (double)l.cost[0]);
}

}  // namespace

void forward_contrastive_layer(layer l, network_state state) {
    if (!state.train) return;
    // The layer passes its input on unchanged.
    std::copy(state.input, state.input + (size_t)l.batch * l.inputs, l.output);
    contrastive_pass(l, state, false);
}

// Depends on the l.delta that the training forward of the same batch left behind.
void backward_contrastive_layer(layer l, network_state state) {
    if (state.delta) axpy_cpu(l.batch * l.inputs, 1, l.delta, 1, state.delta, 1);
}

void forward_contrastive_layer_gpu(layer l, network_state state) {
    const size_t total = (size_t)l.batch * l.inputs;
    copy_ongpu((int)total, state.input, 1, l.output_gpu, 1);
    // Inference ends here, with the output already passed on.
    if (!state.train) return;
    cuda_pull_array(l.output_gpu, l.output, total);
    std::vector<float> truth;
    // A copy of the state whose input and truth point at host memory, since contrastive_pass reads
    // both directly.
    network_state host = state;
    host.input = l.output;
    host.truth = nullptr;
    if (state.truth) {
        // Rows are l.truths wide, the head's width or, alone, one value per class, which is how
        // label_images steps through them.
        truth.resize((size_t)l.batch * l.truths);
        if (!truth.empty()) cuda_pull_array(state.truth, truth.data(), truth.size());
        host.truth = truth.data();
    }
    contrastive_pass(l, host, true);
    // The pass fills only the host gradient, and the device backward reads the device copy.
    cuda_push_array(l.delta_gpu, l.delta, total);
}

void backward_contrastive_layer_gpu(layer l, network_state state) {
    // The loss scale enters here, unlike on the host, because device updates such as the connected
    // layer's divide it out again.
    if (state.delta) axpy_ongpu(l.batch * l.inputs, state.net.loss_scale, l.delta_gpu, 1, state.delta, 1);
}

// Needs a layer built with a device selected; otherwise there is no device output to copy.
void pull_contrastive_layer_output(layer l) { cuda_pull_array(l.output_gpu, l.output, (size_t)l.batch * l.inputs); }
