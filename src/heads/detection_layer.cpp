// The single-grid detection layer on the host, its training loss and its device steps.
#include "heads/detection_layer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/parallel.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "heads/box.h"
#include "heads/class_softmax.h"
#include "heads/head_arrays.h"
#include "heads/host_loss.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "math/layer_kernels.h"

namespace {
// The cast comes before the multiplication, so the product is formed in size_t and a large batch
// cannot overflow int.
size_t per_batch(const layer &l) { return static_cast<size_t>(l.batch) * l.outputs; }
int locations(const layer &l) { return l.side * l.side; }

// The box of cell i, box j of one image's output: x, y relative to the picture, w, h squared under sqrt.
box cell_box(const layer &l, const float *out, int i, int j) {
    // Skips the class scores and the confidences of all cells, then the coords values of the boxes
    // before this one.
    box b = float_to_box(out + locations(l) * (l.classes + l.n) + (i * l.n + j) * l.coords);
    // Only the cell's size is divided out; the column and row are not added. The result is an
    // offset from the cell's own corner, comparable only with a truth of the same cell scaled
    // likewise, as cell_loss does. With side 7, an x of 0.5 becomes about 0.071.
    b.x /= l.side;
    b.y /= l.side;
    // With sqrt the output holds roots, so squaring recovers the real size: 0.5 stands for a width
    // of 0.25.
    if (l.sqrt) {
        b.w *= b.w;
        b.h *= b.h;
    }
    return b;
}

// Running totals for the report line only; they do not enter the deltas or the cost. count is the
// number of truths that found a responsible box.
struct detection_sums {
    float avg_iou = 0, pos_cat = 0, all_cat = 0, pos_obj = 0, any_obj = 0;
    int count = 0;
};

// The box of a cell that answers for its truth: the best overlap, else the smallest distance below 20; forced
// and random choices override. -1 when no box qualifies (then the truth trains only the classes).
int responsible_box(const layer &l, const float *out, int i, box truth, const network_state &state) {
    int best = -1;
    float best_iou = 0, best_rmse = 20;
    for (int j = 0; j < l.n; ++j) {
        box b = cell_box(l, out, i, j);
        float iou = box_iou(b, truth), rmse = box_rmse(b, truth);
        // The first overlap switches the choice from distance to IoU for the remaining boxes. Say
        // box 0 has no overlap and distance 0.4, box 1 has IoU 0.3 and box 2 has distance 0.1:
        // best goes 0, then 1, and stays 1, because box 2 is now judged by its IoU of 0.
        if (best_iou > 0 || iou > 0) {
            if (iou > best_iou) {
                best = j;
                best_iou = iou;
            }
        } else if (rmse < best_rmse) {
            best = j;
            best_rmse = rmse;
        }
    }
    // With one box per cell there is no second box for small truths.
    if (l.forced) best = truth.w * truth.h < .1f && l.n > 1 ? 1 : 0;
    // Comes last, so it wins over forced as well during the first 64000 images seen.
    if (l.random != 0 && *state.net.seen < 64000) best = qx_rand() % l.n;
    return best;
}

// Writes the deltas of one cell as scaled target minus output, and adds to the image's sums. It
// relies on detection_loss having cleared delta, since a cell without an object leaves its class
// and box deltas untouched.
void cell_loss(const layer &l, const network_state &state, int b, int i, detection_sums &s) {
    const int base = b * l.inputs, locs = locations(l);
    const float *out = l.output + base;
    float *delta = l.delta + base;
    const float *truth = state.truth + static_cast<size_t>(b * locs + i) * (1 + l.coords + l.classes);
    for (int j = 0; j < l.n; ++j) {
        const int p = locs * l.classes + i * l.n + j;
        // Each box is first pushed towards confidence 0; the responsible one is overwritten
        // further down. With noobject_scale 0.5 and an output of 0.8 the delta is -0.4.
        delta[p] = l.noobject_scale * (0 - out[p]);
        s.any_obj += out[p];
    }
    if (!truth[0]) return;
    for (int c = 0; c < l.classes; ++c) {
        const int p = i * l.classes + c;
        delta[p] = l.class_scale * (truth[1 + c] - out[p]);
        s.all_cat += out[p];
        if (truth[1 + c]) s.pos_cat += out[p];
    }
    const float *t = truth + 1 + l.classes;
    // tb gets the scale of cell_box for the overlap test, while t keeps the raw values, which are
    // the targets in the output's own units.
    box tb = float_to_box(t);
    tb.x /= l.side;
    tb.y /= l.side;
    const int best = responsible_box(l, out, i, tb, state);
    if (best < 0) return;
    const float iou = box_iou(cell_box(l, out, i, best), tb);
    const int p = locs * l.classes + i * l.n + best;
    s.pos_obj += out[p];
    // With rescore the confidence learns the overlap itself rather than 1. For an IoU of 0.7, an
    // output of 0.4 and object_scale 1, the delta is 0.3 instead of 0.6.
    delta[p] = l.object_scale * ((l.rescore ? iou : 1.f) - out[p]);
    const int bi = locs * (l.classes + l.n) + (i * l.n + best) * l.coords;
    for (int k = 0; k < 4; ++k) {
        // Only w and h (k of 2 and 3) are stored as roots, so a true width of 0.25 gives a target
        // of 0.5 under sqrt.
        float target = l.sqrt && k >= 2 ? std::sqrt(t[k]) : t[k];
        delta[bi + k] = l.coord_scale * (target - out[bi + k]);
    }
    s.avg_iou += iou;
    ++s.count;
}

void add_sums(detection_sums &to, const detection_sums &s) {
    to.avg_iou += s.avg_iou;
    to.pos_cat += s.pos_cat;
    to.all_cat += s.all_cat;
    to.pos_obj += s.pos_obj;
    to.any_obj += s.any_obj;
    to.count += s.count;
}

void detection_loss(const layer &l, const network_state &state) {
    std::memset(l.delta, 0, per_batch(l) * sizeof(float));
    // A cell writes only its image's deltas, so the images go to the library's workers, each with its own sums
    // (added in image order, so the report does not depend on the thread count); except while the responsible box
    // is drawn at random, where the draws follow the C library generator's one sequence, cell after cell.
    const bool drawn = l.random != 0 && *state.net.seen < 64000;
    std::vector<detection_sums> sums(static_cast<size_t>(l.batch));
    std::vector<double> squares(static_cast<size_t>(l.batch));
    auto image = [&](long b) {
        detection_sums &s = sums[static_cast<size_t>(b)];
        for (int i = 0; i < locations(l); ++i) cell_loss(l, state, static_cast<int>(b), i, s);
        // Taken once all cells of the image are done, when its deltas are final. The scales are
        // already inside the deltas, so they count squared in the cost: a delta of -0.4 adds 0.16.
        squares[static_cast<size_t>(b)] =
            sum_of_squares(l.delta + static_cast<size_t>(b) * l.outputs, static_cast<size_t>(l.outputs));
    };
    // A plain loop keeps the images in order, which the shared random sequence needs.
    if (drawn) {
        for (long b = 0; b < l.batch; ++b) image(b);
    } else {
        parallel_for(l.batch, image);
    }
    detection_sums s;
    double sum = 0;
    for (int b = 0; b < l.batch; ++b) {
        add_sums(s, sums[static_cast<size_t>(b)]);
        sum += squares[static_cast<size_t>(b)];
    }
    *l.cost = static_cast<float>(sum);
    // A batch without any matched truth divides by 1, so the report shows zeros for the IoU and
    // object averages instead of NaN.
    const float count = s.count ? static_cast<float>(s.count) : 1.f;
    std::printf("Detection Avg IOU: %f, Pos Cat: %f, All Cat: %f, Pos Obj: %f, Any Obj: %f, count: %d\n",
                s.avg_iou / count, s.pos_cat / count, s.all_cat / (count * l.classes), s.pos_obj / count,
                s.any_obj / (l.batch * locations(l) * l.n), s.count);
}

// The images apart on the library's workers: each is copied and its cells' class scores normalised.
void copy_and_normalize(const layer &l, const float *input) {
    // Images occupy separate ranges of the output, so the workers never write to the same place.
    // The softmax works on the copy and leaves the input as it was.
    parallel_for(l.batch, [&](long b) {
        const size_t at = static_cast<size_t>(b) * l.inputs;
        std::memcpy(l.output + at, input + at, static_cast<size_t>(l.inputs) * sizeof(float));
        if (!l.softmax) return;
        for (int i = 0; i < locations(l); ++i) class_softmax_in_place(l.output + at + i * l.classes, l.classes);
    });
}
}  // namespace

layer make_detection_layer(int batch, int inputs, int n, int side, int classes, int coords, int rescore) {
    // Computed in long long so that oversized settings cannot wrap around and match by accident.
    // Side 7, 2 boxes, 4 coords and 20 classes need 49 * (5 * 2 + 20) = 1470 inputs.
    if (static_cast<long long>(side) * side * ((1LL + coords) * n + classes) != inputs)
        QX_FATAL("side*side*((1 + l.coords)*l.n + l.classes) == inputs");
    layer l{};
    l.type = LAYER_DETECTION;
    l.n = n;
    l.batch = batch;
    // Equal sizes let the rest of the code use inputs and outputs interchangeably as the step from
    // one image to the next.
    l.inputs = l.outputs = inputs;
    l.classes = classes;
    l.coords = coords;
    l.rescore = rescore;
    l.side = l.w = l.h = side;
    l.truths = side * side * (1 + coords + classes);
    l.cost = xcalloc_t(float, 1);
    make_head_arrays(l, false);
    l.forward = forward_detection_layer;
    l.backward = backward_detection_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_detection_layer_gpu;
        l.backward_gpu = backward_detection_layer_gpu;
    }
    std::fprintf(stderr, "Detection Layer\n");
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    return l;
}

void forward_detection_layer(layer l, network_state state) {
    copy_and_normalize(l, state.input);
    // Without training or truth, delta and cost keep the values they had before.
    if (state.train && state.truth) detection_loss(l, state);
}

// Adds to the previous layer's gradient rather than replacing it, and does nothing when that layer
// keeps none.
void backward_detection_layer(layer l, network_state state) {
    if (!state.delta) return;
    parallel_for(l.batch, [&](long b) {
        const size_t at = static_cast<size_t>(b) * l.inputs;
        axpy_cpu(l.inputs, 1, l.delta + at, 1, state.delta + at, 1);
    });
}

void forward_detection_layer_gpu(layer l, network_state state) {
    if (!state.train) {
        copy_ongpu(l.batch * l.inputs, state.input, 1, l.output_gpu, 1);
        if (l.softmax)
            for (int b = 0; b < l.batch; ++b)
                softmax_gpu(l.output_gpu + b * l.inputs, l.classes, l.classes, locations(l), 1,
                            l.output_gpu + b * l.inputs);
        // The decoding functions read l.output on the host, so the device result has to be brought
        // back.
        cuda_pull_array(l.output_gpu, l.output, per_batch(l));
        return;
    }
    // Both buffers belong to this call and must outlive the forward pass below, which reads the
    // input through the state built from them.
    std::vector<float> input(per_batch(l)), truth;
    cuda_pull_array(state.input, input.data(), input.size());
    forward_detection_layer(l, host_loss_state(l, state, input.data(), truth));
    cuda_push_array(l.output_gpu, l.output, per_batch(l));
    // backward_detection_layer_gpu reads only delta_gpu, so the deltas computed on the host must
    // be pushed before it runs.
    cuda_push_array(l.delta_gpu, l.delta, per_batch(l));
}

void backward_detection_layer_gpu(layer l, network_state state) {
    if (state.delta) axpy_ongpu(l.batch * l.inputs, 1, l.delta_gpu, 1, state.delta, 1);
}

int detection_layer_num_detections(layer l) { return locations(l) * l.n; }

// Records are addressed by cell and box, not packed: dets needs one for each box of the grid, with
// prob already pointing to l.classes floats. The threshold drops no record; it only zeroes class
// probabilities, and objectness keeps its value.
int get_detection_layer_detections_batch(layer l, int w, int h, float thresh, detection *dets, int batch) {
    const float *out = l.output + static_cast<size_t>(batch) * l.outputs;
    const float e = l.sqrt ? 2.f : 1.f;
    for (int i = 0; i < locations(l); ++i) {
        const int row = i / l.side, col = i % l.side;
        for (int j = 0; j < l.n; ++j) {
            const int r = i * l.n + j;
            const float s = out[locations(l) * l.classes + r];
            const int bi = locations(l) * (l.classes + l.n) + r * 4;
            detection &d = dets[r];
            // Here the column is added, which turns the offset in the cell into a place in the
            // picture. With side 7, column 3, x 0.5 and w 448, this is 3.5 / 7 * 448 = 224.
            d.bbox.x = (out[bi] + col) / l.side * w;
            d.bbox.y = (out[bi + 1] + row) / l.side * h;
            d.bbox.w = std::pow(out[bi + 2], e) * w;
            d.bbox.h = std::pow(out[bi + 3], e) * h;
            d.objectness = s;
            d.classes = l.classes;
            for (int c = 0; c < l.classes; ++c) {
                // A class counts only as far as the box is believed: confidence 0.8 and class
                // score 0.5 give 0.4, which must exceed thresh to be kept.
                float p = s * out[i * l.classes + c];
                d.prob[c] = p > thresh ? p : 0;
            }
        }
    }
    return detection_layer_num_detections(l);
}

void get_detection_layer_detections(layer l, int w, int h, float thresh, detection *dets) {
    get_detection_layer_detections_batch(l, w, h, thresh, dets, 0);
}

void get_detection_layer_boxes(layer l, int w, int h, float thresh, float **probs, box *boxes, int only_objectness) {
    std::vector<detection> dets(detection_layer_num_detections(l));
    // The records borrow the caller's rows, so decoding writes the probabilities straight into
    // probs and nothing has to be copied or freed afterwards.
    for (size_t r = 0; r < dets.size(); ++r) dets[r].prob = probs[r];
    get_detection_layer_detections_batch(l, w, h, thresh, dets.data(), 0);
    for (size_t r = 0; r < dets.size(); ++r) {
        boxes[r] = dets[r].bbox;
        // Overwrites the probability of class 0, so each row needs room for at least one value.
        if (only_objectness) probs[r][0] = dets[r].objectness;
    }
}
