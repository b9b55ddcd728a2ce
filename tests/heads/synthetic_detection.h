// Synthetic detection data made in memory and a plain CPU training loop around the network passes: coloured
// rectangles of a few classes on a noisy background, their truth rows, one training step (forward, backward,
// update), and mean average precision at IoU 0.5 on held-out pictures. Shared by the short training test and
// the longer program in bench/.
#pragma once

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "heads/box.h"
#include "network/network.h"
#include "network/network_detect.h"
#include "quillax/detect.h"
#include "quillax/network.h"

namespace qxsyn {

// One object of a picture: class and box relative to the picture.
struct object {
    int cls;
    box b;
};

// Pictures of side x side pixels with 1 to max_objects axis-aligned rectangles that do not touch. The class is
// the colour (red, green, blue, ... with some jitter); the background is grey noise.
class picture_maker {
public:
    picture_maker(int side, int classes, unsigned seed, int max_objects = 3)
        : side_(side), classes_(classes), max_objects_(max_objects), gen_(seed) {}

    // Writes one planar 3-channel picture and its truth row (max_boxes records of 6 floats; unused ones 0).
    std::vector<object> make(float *pixels, float *truth, int max_boxes) {
        std::uniform_real_distribution<float> grey(.35f, .65f), noise(-.08f, .08f);
        float base = grey(gen_);
        for (int i = 0; i < 3 * side_ * side_; ++i) pixels[i] = base + noise(gen_);
        std::vector<object> objects = place();
        for (const object &o : objects) paint(pixels, o);
        std::fill(truth, truth + 6 * max_boxes, 0.f);
        for (size_t t = 0; t < objects.size() && static_cast<int>(t) < max_boxes; ++t) {
            const box &b = objects[t].b;
            float *r = truth + 6 * t;
            r[0] = b.x, r[1] = b.y, r[2] = b.w, r[3] = b.h, r[4] = static_cast<float>(objects[t].cls);
            r[5] = static_cast<float>(t);
        }
        return objects;
    }

private:
    std::vector<object> place() {
        std::uniform_int_distribution<int> count(1, max_objects_), size(side_ / 8, side_ / 2 - 2), cls(0, classes_ - 1);
        int wanted = count(gen_);
        std::vector<object> objects;
        for (int tries = 0; tries < 50 && static_cast<int>(objects.size()) < wanted; ++tries) {
            int w = size(gen_), h = size(gen_);
            std::uniform_int_distribution<int> left(0, side_ - w), top(0, side_ - h);
            int x0 = left(gen_), y0 = top(gen_);
            box b{(x0 + w / 2.f) / side_, (y0 + h / 2.f) / side_, static_cast<float>(w) / side_,
                  static_cast<float>(h) / side_};
            box margin{b.x, b.y, b.w + 2.f / side_, b.h + 2.f / side_};
            bool clear = std::none_of(objects.begin(), objects.end(),
                                      [&](const object &o) { return box_intersection(margin, o.b) > 0; });
            if (clear) objects.push_back(object{cls(gen_), b});
        }
        return objects;
    }

    void paint(float *pixels, const object &o) {
        std::uniform_real_distribution<float> jitter(-.1f, .1f);
        int x0 = static_cast<int>(std::lround((o.b.x - o.b.w / 2) * side_));
        int y0 = static_cast<int>(std::lround((o.b.y - o.b.h / 2) * side_));
        int x1 = x0 + static_cast<int>(std::lround(o.b.w * side_));
        int y1 = y0 + static_cast<int>(std::lround(o.b.h * side_));
        for (int c = 0; c < 3; ++c) {
            // Class k lights channel k mod 3 (classes past 3 light two channels).
            bool lit = c == o.cls % 3 || (o.cls >= 3 && c == (o.cls + 1) % 3);
            float value = (lit ? .9f : .12f) + jitter(gen_);
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) pixels[(c * side_ + y) * side_ + x] = value;
        }
    }

    int side_, classes_, max_objects_;
    std::mt19937 gen_;
};

// A detector for side x side pictures: four convolutions down to stride 8 with a head there, and a second head at
// stride 4 routed from the stride-4 features. Anchors in network pixels; three per head.
inline std::string detector_cfg(int side, int classes, int batch, int max_batches, float learning_rate,
                                int max_boxes) {
    int filters = 3 * (classes + 5);
    auto head = [&](const char *mask) {
        return "[vorn]\nmask=" + std::string(mask) + "\nanchors=6,6, 9,13, 13,9, 16,16, 24,16, 16,24\nclasses=" +
               std::to_string(classes) + "\nnum=6\nmax=" + std::to_string(max_boxes) +
               "\njitter=0\nignore_thresh=0.6\ntruth_thresh=1\niou_thresh=0.213\niou_loss=ciou\n"
               "iou_normalizer=0.07\nscale_x_y=1.05\n";
    };
    auto conv = [](int n, int size, const char *act, bool bn) {
        return "[convolutional]\n" + std::string(bn ? "batch_normalize=1\n" : "") + "filters=" + std::to_string(n) +
               "\nsize=" + std::to_string(size) + "\nstride=1\npad=1\nactivation=" + act + "\n";
    };
    std::string cfg = "[net]\nwidth=" + std::to_string(side) + "\nheight=" + std::to_string(side) +
                      "\nchannels=3\nbatch=" + std::to_string(batch) + "\nsubdivisions=1\nmomentum=0.9\n"
                      "decay=0.0005\nlearning_rate=" + std::to_string(learning_rate) + "\nburn_in=" +
                      std::to_string(std::max(1, max_batches / 10)) + "\nmax_batches=" + std::to_string(max_batches) +
                      "\npolicy=steps\nsteps=" + std::to_string(max_batches * 8 / 10) + "\nscales=.1\n";
    cfg += conv(16, 3, "leaky", true) + "[maxpool]\nsize=2\nstride=2\n";  // 1
    cfg += conv(32, 3, "leaky", true) + "[maxpool]\nsize=2\nstride=2\n";  // 3: stride 4
    cfg += conv(64, 3, "leaky", true) + "[maxpool]\nsize=2\nstride=2\n";  // 5: stride 8
    cfg += conv(64, 3, "leaky", true);                                     // 6
    cfg += conv(filters, 1, "linear", false) + head("3,4,5");              // 7, 8
    cfg += "[route]\nlayers=-3\n";                                         // 9: layer 6
    cfg += "[upsample]\nstride=2\n";                                       // 10
    cfg += "[route]\nlayers=-1,3\n";                                       // 11: with the stride-4 features
    cfg += conv(32, 3, "leaky", true);                                     // 12
    cfg += conv(filters, 1, "linear", false) + head("0,1,2");              // 13, 14
    return cfg;
}

// A detector for side x side pictures with one head of the given kind ("region" or "Gaussian_vorn") at stride 8:
// three convolutions and poolings, two more convolutions, the head's filters.
inline std::string single_head_cfg(const std::string &kind, int side, int classes, int batch, int max_batches,
                                   float learning_rate, int max_boxes) {
    std::string head;
    int filters = 0;
    const std::string common = "classes=" + std::to_string(classes) + "\nmax=" + std::to_string(max_boxes) + "\n";
    if (kind == "region") {
        filters = 4 * (classes + 5);
        head = "[region]\nanchors=1.5,1.5, 2.5,2.5, 3.5,2, 2,3.5\nnum=4\n" + common +
               "softmax=1\nrescore=1\nobject_scale=5\nnoobject_scale=1\nclass_scale=1\ncoord_scale=1\n"
               "thresh=0.6\njitter=0\n";
    } else {
        filters = 3 * (classes + 9);
        head = "[Gaussian_vorn]\nmask=0,1,2\nanchors=12,12, 20,20, 28,28\nnum=3\n" + common +
               "ignore_thresh=0.6\ntruth_thresh=1\niou_thresh=0.213\niou_loss=ciou\niou_normalizer=0.07\n"
               "uc_normalizer=0.07\njitter=0\n";
    }
    auto conv = [](int n, int size, const char *act, bool bn) {
        return "[convolutional]\n" + std::string(bn ? "batch_normalize=1\n" : "") + "filters=" + std::to_string(n) +
               "\nsize=" + std::to_string(size) + "\nstride=1\npad=1\nactivation=" + act + "\n";
    };
    std::string cfg = "[net]\nwidth=" + std::to_string(side) + "\nheight=" + std::to_string(side) +
                      "\nchannels=3\nbatch=" + std::to_string(batch) + "\nsubdivisions=1\nmomentum=0.9\n"
                      "decay=0.0005\nlearning_rate=" + std::to_string(learning_rate) + "\nburn_in=" +
                      std::to_string(std::max(1, max_batches / 10)) + "\nmax_batches=" + std::to_string(max_batches) +
                      "\npolicy=steps\nsteps=" + std::to_string(max_batches * 8 / 10) + "\nscales=.1\n";
    cfg += conv(16, 3, "leaky", true) + "[maxpool]\nsize=2\nstride=2\n";
    cfg += conv(32, 3, "leaky", true) + "[maxpool]\nsize=2\nstride=2\n";
    cfg += conv(64, 3, "leaky", true) + "[maxpool]\nsize=2\nstride=2\n";
    cfg += conv(64, 3, "leaky", true);
    cfg += conv(filters, 1, "linear", false) + head;
    return cfg;
}

// One training step over a batch on the host: forward, backward, update. Returns the mean cost of the heads.
inline float train_step(network &net, float *input, float *truth) {
    network_state s{};
    s.net = net;
    s.input = input;
    s.truth = truth;
    s.train = 1;
    s.workspace = net.workspace;
    forward_network(net, s);
    backward_network(net, s);
    float loss = get_network_cost(net);
    *net.seen += static_cast<uint64_t>(net.batch);
    update_network(net);
    ++*net.current_iteration;
    return loss;
}

// A detection on one picture for scoring.
struct scored {
    float score;
    int image;
    box b;
};

// Average precision of one class: every point of the precision envelope under the recall steps.
inline double average_precision(std::vector<scored> dets, const std::vector<std::vector<object>> &truth, int cls) {
    std::sort(dets.begin(), dets.end(), [](const scored &a, const scored &b) { return a.score > b.score; });
    std::vector<std::vector<bool>> used(truth.size());
    int positives = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        used[i].assign(truth[i].size(), false);
        for (const object &o : truth[i]) positives += o.cls == cls;
    }
    if (positives == 0) return 0;
    std::vector<double> precision, recall;
    int tp = 0, fp = 0;
    for (const scored &d : dets) {
        int best = -1;
        float best_iou = .5f;
        for (size_t t = 0; t < truth[d.image].size(); ++t) {
            const object &o = truth[d.image][t];
            float iou = box_iou(d.b, o.b);
            if (o.cls == cls && !used[d.image][t] && iou >= best_iou) best = static_cast<int>(t), best_iou = iou;
        }
        if (best >= 0) {
            used[d.image][best] = true;
            ++tp;
        } else {
            ++fp;
        }
        precision.push_back(static_cast<double>(tp) / (tp + fp));
        recall.push_back(static_cast<double>(tp) / positives);
    }
    for (int i = static_cast<int>(precision.size()) - 2; i >= 0; --i)
        precision[i] = std::max(precision[i], precision[i + 1]);
    double ap = 0, last_recall = 0;
    for (size_t i = 0; i < precision.size(); ++i) {
        ap += (recall[i] - last_recall) * precision[i];
        last_recall = recall[i];
    }
    return ap;
}

struct evaluation {
    double map;                // mean average precision at IoU 0.5 over the classes
    double recall, precision;  // at confidence 0.25 and IoU 0.5, all classes together
};

// Predicts the pictures (whole batches of the network) and scores the detections after suppression.
inline evaluation evaluate(network &net, const std::vector<float> &pictures,
                           const std::vector<std::vector<object>> &truth, int classes) {
    int side = net.w, per = 3 * side * side, images = static_cast<int>(truth.size());
    std::vector<std::vector<scored>> per_class(classes);
    int tp = 0, found = 0, positives = 0;
    std::vector<float> input(static_cast<size_t>(net.batch) * per);
    for (int first = 0; first + net.batch <= images; first += net.batch) {
        std::copy(pictures.begin() + static_cast<long>(first) * per,
                  pictures.begin() + static_cast<long>(first + net.batch) * per, input.begin());
        network_predict(net, input.data());
        for (int b = 0; b < net.batch; ++b) {
            int n = 0;
            detection *dets = make_network_boxes_batch(&net, .005f, &n, b);
            fill_network_boxes_batch(&net, side, side, .005f, .5f, nullptr, 1, dets, 0, b);
            do_nms_sort(dets, n, classes, .45f);
            const std::vector<object> &objs = truth[first + b];
            std::vector<bool> hit(objs.size(), false);
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < classes; ++c) {
                    float p = dets[i].prob[c];
                    if (p <= .005f) continue;
                    per_class[c].push_back(scored{p, first + b, dets[i].bbox});
                    if (p < .25f) continue;
                    ++found;
                    for (size_t t = 0; t < objs.size(); ++t)
                        if (!hit[t] && objs[t].cls == c && box_iou(dets[i].bbox, objs[t].b) >= .5f) {
                            hit[t] = true;
                            ++tp;
                            break;
                        }
                }
            positives += static_cast<int>(objs.size());
            free_detections(dets, n);
        }
    }
    double sum = 0;
    for (int c = 0; c < classes; ++c) sum += average_precision(per_class[c], truth, c);
    return evaluation{sum / classes, positives ? static_cast<double>(tp) / positives : 0,
                      found ? static_cast<double>(tp) / found : 0};
}

}  // namespace qxsyn
