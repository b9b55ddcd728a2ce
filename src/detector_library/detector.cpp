// The Detector class: one network loaded, parsed and fused at construction, predictions on the caller's
// pictures, boxes converted to the caller's pixels, and frame-to-frame track ids.
#include "quillax/detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/fatal.h"
#include "core/random.h"
#include "detector_library/detector_boxes.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "image/image_decode.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/detect.h"
#include "quillax/network.h"

namespace {

// Everything a detector keeps between calls sits here, behind the untyped handle in Detector. The
// constructor sizes avg and the three prediction buffers to the last layer's outputs. detect uses
// those buffers as a ring when averaging, and tracking_id draws new ids from the counters. Nothing
// here is locked, so two threads must not use one detector at once.
struct detector_gpu_t {
    network net{};
    bool has_net = false;
    std::vector<float> avg;
    std::array<std::vector<float>, 3> predictions;
    int prediction_index = 0;
    // One counter per class of the last layer; boxes of any class beyond them share the extra one.
    std::vector<uint32_t> next_track_id;
    uint32_t next_extra_track_id = 1;
    // The detector's device, selected around the network's release.
    int gpu_id = -1;
};

// True when a CUDA device can be selected at all; with none, the detector stays on the CPU without a device call.
bool device_present() {
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

// Selects the detector's device for one call and puts the caller's back afterwards, ignoring a failure then
// (the runtime may be unloading). The process-wide device index, which decides whether the network code takes the
// GPU path, follows the detector for the call: -1 for the CPU (gpu_id < 0, or no device at all), so that a CPU
// detector makes no CUDA call whatever the caller selected; the caller's index is back afterwards.
class DeviceSwitch {
public:
    DeviceSwitch(int gpu_id, bool always) : index_(current_gpu_index.load()) {
        // The sign is tested first, so a CPU detector does not even ask for the device count.
        // Returning here leaves switched_ false, and the destructor then restores only the index.
        if (gpu_id < 0 || !device_present()) {
            current_gpu_index = -1;
            return;
        }
        cudaError_t status = cudaGetDevice(&old_);
        if (status != cudaSuccess) std::printf("CUDA Error Prev: %s\n", cudaGetErrorString(status));
        // With always set, the device is selected even if it is already current, and a failure
        // goes to cuda_set_device to handle. Otherwise a failed selection just leaves switched_
        // false, so the destructor does not put back a device that was never changed.
        if (always) {
            cuda_set_device(gpu_id);
            switched_ = true;
        } else if (old_ != gpu_id) {
            switched_ = cudaSetDevice(gpu_id) == cudaSuccess;
        }
        current_gpu_index = gpu_id;
    }
    ~DeviceSwitch() {
        if (switched_) static_cast<void>(cudaSetDevice(old_));
        current_gpu_index = index_;
    }
    DeviceSwitch(const DeviceSwitch &) = delete;
    DeviceSwitch &operator=(const DeviceSwitch &) = delete;

private:
    int index_;
    int old_ = 0;
    bool switched_ = false;
};

// Frees the network of a detector being destroyed, on the detector's device.
struct state_deleter {
    void operator()(void *p) const {
        auto *state = static_cast<detector_gpu_t *>(p);
        // has_net stays false when parsing threw, and the network is then not passed to
        // free_network. When a constructor throws later, its own device switch is already undone
        // by the time this runs, which is why the release makes one itself.
        if (state->has_net) {
            DeviceSwitch to(state->net.gpu_index, false);
            free_network(state->net);
        }
        delete state;
    }
};

// The cast is valid only because the constructor stores a detector_gpu_t in the handle. The
// reference lasts as long as some handle keeps the state alive.
detector_gpu_t &state_of(const std::shared_ptr<void> &handle) { return *static_cast<detector_gpu_t *>(handle.get()); }

// Configuration errors during construction become exceptions; the caller's own hook is back afterwards.
class FatalAsException {
public:
    FatalAsException() {
        get_fatal_hook(&old_hook_, &old_user_);
        // The lambda captures nothing, so it converts to a plain function pointer. runtime_error
        // copies the text, so the message buffer need not outlive the throw.
        set_fatal_hook([](const char *message, void *) { throw std::runtime_error(message); }, nullptr);
    }
    ~FatalAsException() { set_fatal_hook(old_hook_, old_user_); }
    FatalAsException(const FatalAsException &) = delete;
    FatalAsException &operator=(const FatalAsException &) = delete;

private:
    fatal_hook_fn old_hook_ = nullptr;
    void *old_user_ = nullptr;
};

bool is_recurrent(int type) {
    return type == LAYER_RNN || type == LAYER_GRU || type == LAYER_LSTM || type == LAYER_CONV_LSTM ||
           type == LAYER_CRNN;
}

// The bits are copied with memcpy because reading an integer through a float pointer would be
// undefined. A NaN never equals itself, so these fields cannot be checked with ==.
float spare_nan() {
    const uint32_t bits = 0xFFC00000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

const layer &last_layer(const network &net) { return net.layers[net.n - 1]; }

}  // namespace

uint32_t box_field(double v) {
    // The negated test also catches NaN, for which every comparison is false. Converting a NaN, or
    // a value outside the range, to an unsigned integer would be undefined, so both ends are
    // handled before the cast. The cast itself truncates: 12.9 gives 12.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

void append_boxes(std::vector<bbox_t> &out, const detection *dets, int count, float thresh, double scale_w,
                  double scale_h) {
    for (int i = 0; i < count; ++i) {
        const detection &d = dets[i];
        if (!d.prob || d.classes < 1) continue;
        const int class_id = array_argmax(d.prob, d.classes);
        const float p = d.prob[class_id];
        // A probability equal to thresh is dropped, and so is a NaN.
        if (!(p > thresh)) continue;
        const box b = d.bbox;
        bbox_t r{};
        // The centre becomes a left edge, then pixels: with x 0.5, w 0.25 and a 640 wide picture,
        // (0.5 - 0.125) * 640 gives 240, and the width is 160. Clamping moves only the edge: x
        // 0.125 with w 0.5 gives -80, stored as 0, while the width stays 320.
        r.x = box_field(std::max(0.0, (static_cast<double>(b.x) - b.w / 2) * scale_w));
        r.y = box_field(std::max(0.0, (static_cast<double>(b.y) - b.h / 2) * scale_h));
        r.w = box_field(b.w * static_cast<float>(scale_w));
        r.h = box_field(b.h * static_cast<float>(scale_h));
        r.prob = p;
        r.class_id = static_cast<uint32_t>(class_id);
        // Zero means no track yet; tracking_id looks for it to find the boxes that still need an
        // id.
        r.track_id = 0;
        r.spare_count = 0;
        r.spare_f0 = r.spare_f1 = r.spare_f2 = spare_nan();
        out.push_back(r);
    }
}

Detector::Detector(std::string cfg, std::string weights, int gpu, int batch_size) : gpu_id(gpu) {
    if (batch_size < 1) throw std::invalid_argument("Detector: the batch size must be at least 1");
    // The handle takes the state before anything can fail in parsing or loading, so an exception
    // from there on releases it through state_deleter.
    gpu_state = std::shared_ptr<void>(new detector_gpu_t, state_deleter{});
    detector_gpu_t &state = state_of(gpu_state);
    state.gpu_id = gpu_id;
    // Declared before the device switch, so fatal errors reported during the switch throw as well.
    // Destruction runs the other way round: the device goes back first, then the hook.
    FatalAsException errors_throw;
    DeviceSwitch to(gpu_id, true);
    std::printf(" Used GPU %d \n", gpu_id);
    cfg_filename = std::move(cfg);
    weights_filename = std::move(weights);
    state.net = parse_network_cfg_custom(cfg_filename.c_str(), batch_size, batch_size);
    // Set only once parsing has returned, since from here on the deleter must free the network.
    state.has_net = true;
    network &net = state.net;
    if (batch_size > 1)
        for (int i = 0; i < net.n; ++i)
            if (is_recurrent(net.layers[i].type))
                throw std::invalid_argument("Detector: a network with recurrent layers takes batch size 1 only");
    load_weights(&net, weights_filename.c_str());
    set_batch_network(&net, batch_size);
    // Fusing folds the batch normalization values into the convolution weights, so it has to
    // follow load_weights.
    fuse_conv_batchnorm(net);
    const layer &l = last_layer(net);
    const std::size_t outputs = static_cast<std::size_t>(std::max(l.outputs, 0));
    state.avg.assign(outputs, 0.f);
    for (auto &p : state.predictions) p.assign(outputs, 0.f);
    // Ids start at 1 because 0 marks a box without a track. A negative class count is raised to 0
    // first, as it would otherwise turn into a huge size.
    state.next_track_id.assign(static_cast<std::size_t>(std::max(l.classes, 0)), 1u);
}

Detector::~Detector() = default;

std::vector<bbox_t> Detector::detect(std::string image_filename, float thresh, bool use_mean) {
    image_t img = load_image(image_filename);
    // The guard frees the picture on a normal return and also when detect throws, for example
    // because the network does not take the three channels load_image produces.
    struct release {
        image_t &m;
        ~release() { Detector::free_image(m); }
    } guard{img};
    return detect(img, thresh, use_mean);
}

std::vector<bbox_t> Detector::detect(image_t img, float thresh, bool use_mean) {
    detector_gpu_t &state = state_of(gpu_state);
    network &net = state.net;
    if (!img.data) throw std::invalid_argument("Detector::detect: the picture has no data");
    if (img.w <= 0 || img.h <= 0) throw std::invalid_argument("Detector::detect: the picture has no pixels");
    if (img.c != net.c)
        throw std::invalid_argument("Detector::detect: the picture's channel count differs from the network's");
    DeviceSwitch to(net.gpu_index, false);
    // Copied on each call, so a change to the detector's wait_stream takes effect at the next
    // prediction.
    net.wait_stream = wait_stream;

    // The layers run the whole batch: the picture goes in slot 0 of a zeroed batch-sized input.
    const std::size_t plane = static_cast<std::size_t>(net.w) * net.h * net.c;
    std::vector<float> input(plane * static_cast<std::size_t>(std::max(net.batch, 1)), 0.f);
    if (img.w == net.w && img.h == net.h) {
        std::copy(img.data, img.data + plane, input.begin());
    } else {
        // This view borrows the caller's pixels and must not be freed; only the resized copy is.
        // Width and height are fitted separately, which does no harm to the boxes: they are
        // relative, and append_boxes scales them by the original picture's size.
        image im = {img.w, img.h, img.c, img.data};
        image sized = resize_image(im, net.w, net.h);
        std::copy(sized.data, sized.data + plane, input.begin());
        ::free_image(sized);
    }
    float *prediction = network_predict(net, input.data());

    const layer &l = last_layer(net);
    if (use_mean && !state.avg.empty()) {
        const std::size_t outputs = state.avg.size();
        // The newest output replaces the oldest of three, the index running 0, 1, 2, 0. All three
        // slots are averaged from the first call on, so the zeros set at construction count until
        // each slot has been filled.
        std::copy(prediction, prediction + outputs, state.predictions[state.prediction_index].begin());
        float *slots[3] = {state.predictions[0].data(), state.predictions[1].data(), state.predictions[2].data()};
        mean_of_arrays(slots, 3, static_cast<int>(outputs), state.avg.data());
        // The mean is written over the last layer's output because get_network_boxes reads the
        // network and knows nothing of state.avg.
        std::copy(state.avg.begin(), state.avg.end(), l.output);
        state.prediction_index = (state.prediction_index + 1) % 3;
    }

    int count = 0;
    detection *dets = get_network_boxes(&net, img.w, img.h, thresh, 0.5f, nullptr, 1, &count, 0);
    // Suppression must come before append_boxes, which copies the results out; a threshold of 0
    // turns it off.
    if (nms_threshold != 0) do_nms_sort(dets, count, l.classes, nms_threshold);
    std::vector<bbox_t> out;
    append_boxes(out, dets, count, thresh, img.w, img.h);
    free_detections(dets, count);
    return out;
}

// The caller's pictures lie one after another in img.data, which must hold batch_size of them
// although img gives the size of one. Each picture gets its own vector in the result, in the same
// order, empty when nothing beats thresh.
std::vector<std::vector<bbox_t>> Detector::detectBatch(image_t img, int batch_size, int width, int height,
                                                       float thresh, bool make_nms) {
    detector_gpu_t &state = state_of(gpu_state);
    network &net = state.net;
    if (batch_size < 1 || batch_size > net.batch)
        throw std::invalid_argument("Detector::detectBatch: the batch size must be 1 to the network's batch");
    if (!img.data || img.w != net.w || img.h != net.h || img.c != net.c)
        throw std::invalid_argument("Detector::detectBatch: the pictures must have the network's size and channels");
    DeviceSwitch to(net.gpu_index, false);
    net.wait_stream = wait_stream;
    // The layers read the network's whole batch: the caller's pictures fill the first slots of a zeroed one.
    const std::size_t plane = static_cast<std::size_t>(net.w) * net.h * net.c;
    std::vector<float> input(plane * static_cast<std::size_t>(net.batch), 0.f);
    std::copy(img.data, img.data + plane * static_cast<std::size_t>(batch_size), input.begin());
    // The view stacks the batch as one tall picture, so its height times width and channels
    // matches the whole input buffer. It does not own the pixels.
    image im = {net.w, net.h * net.batch, net.c, input.data()};
    detection_batch *batches =
        network_predict_batch(&net, im, batch_size, width, height, thresh, 0.5f, nullptr, 0, 0);
    if (!batches) throw std::invalid_argument("Detector::detectBatch: the batch cannot be predicted");
    const int classes = last_layer(net).classes;
    std::vector<std::vector<bbox_t>> out(static_cast<std::size_t>(batch_size));
    for (int i = 0; i < batch_size; ++i) {
        if (make_nms && nms_threshold != 0) do_nms_sort(batches[i].dets, batches[i].num, classes, nms_threshold);
        // Both scales are 1 because network_predict_batch was given width and height, and its
        // boxes are already in pixels.
        append_boxes(out[static_cast<std::size_t>(i)], batches[i].dets, batches[i].num, thresh, 1, 1);
    }
    free_batch_detections(batches, batch_size);
    return out;
}

// Each remembered box, from the newest frame back, offers its id to a current box of the same
// class that lies close enough. Boxes left without one get a fresh id. The boxes should come in
// with track_id 0, as detect returns them.
std::vector<bbox_t> Detector::tracking_id(std::vector<bbox_t> cur_bbox_vec, bool const change_history,
                                          int const frames_story, int const max_dist) {
    detector_gpu_t &state = state_of(gpu_state);
    auto new_id = [&state](uint32_t class_id) {
        if (class_id < state.next_track_id.size()) return state.next_track_id[class_id]++;
        return state.next_extra_track_id++;
    };
    // A negative length compares as a huge unsigned one: the history is then never trimmed.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(frames_story));
    // The lambda refers to cur_bbox_vec rather than a copy, so it must run after the ids are set,
    // or the history would hold boxes without them. With a length of 0 the frame is pushed and
    // dropped again at once.
    auto push_history = [&] {
        history.push_front(cur_bbox_vec);
        if (static_cast<uint64_t>(history.size()) > limit) history.pop_back();
    };

    const bool prev_track_id_present =
        std::any_of(history.begin(), history.end(), [](const std::vector<bbox_t> &v) { return !v.empty(); });
    // With no box remembered there is nothing to match, so all boxes start new tracks. This path
    // records the frame whatever change_history says. The counters run on, so ids of forgotten
    // tracks are not handed out again.
    if (!prev_track_id_present) {
        for (bbox_t &b : cur_bbox_vec) b.track_id = new_id(b.class_id);
        push_history();
        return cur_bbox_vec;
    }

    std::vector<uint32_t> dist_vec(cur_bbox_vec.size(), UINT32_MAX);
    for (const std::vector<bbox_t> &prev : history) {
        for (const bbox_t &o : prev) {
            int cur_index = -1;
            for (std::size_t m = 0; m < cur_bbox_vec.size(); ++m) {
                const bbox_t &k = cur_bbox_vec[m];
                if (k.class_id != o.class_id) continue;
                // The centres become floats before subtracting, because an unsigned difference
                // would wrap below zero. Centres (110, 70) and (113, 74) give -3 and -4, so a
                // distance of 5; fractions are cut off.
                const float dx = static_cast<float>(o.x + o.w / 2) - static_cast<float>(k.x + k.w / 2);
                const float dy = static_cast<float>(o.y + o.h / 2) - static_cast<float>(k.y + k.h / 2);
                const uint32_t d = static_cast<uint32_t>(std::sqrt(dx * dx + dy * dy));
                // A box without an id accepts an old box within max_dist; one that has an id is
                // considered again only for a strictly smaller distance.
                if (d < static_cast<uint32_t>(max_dist) && (k.track_id == 0 || dist_vec[m] > d)) {
                    dist_vec[m] = d;
                    cur_index = static_cast<int>(m);
                }
            }
            // An id may appear once per class in a frame. A track usually has boxes in several
            // remembered frames, and once the newest has passed its id on, the older ones are
            // refused here. The class is compared too, since each class counts its ids separately.
            const bool track_id_absent =
                std::none_of(cur_bbox_vec.begin(), cur_bbox_vec.end(), [&o](const bbox_t &b) {
                    return b.track_id == o.track_id && b.class_id == o.class_id;
                });
            if (cur_index >= 0 && track_id_absent) {
                bbox_t &c = cur_bbox_vec[static_cast<std::size_t>(cur_index)];
                c.track_id = o.track_id;
                // Averaging with the old size steadies the box: widths 100 and 80 give 90. The
                // left and top edges stay as detected.
                c.w = (c.w + o.w) / 2;
                c.h = (c.h + o.h) / 2;
            }
        }
    }
    for (bbox_t &b : cur_bbox_vec)
        if (b.track_id == 0) b.track_id = new_id(b.class_id);
    // Without change_history the caller still gets ids, but later calls will not match against
    // this frame. New ids drawn above stay used up.
    if (change_history) push_history();
    return cur_bbox_vec;
}

image_t Detector::load_image(std::string image_filename) {
    decoded_picture picture;
    std::string reason;
    // Any decoding failure is reported with this one text; the decoder's reason is not passed on.
    if (!decode_picture_file(image_filename.c_str(), 3, picture, reason)) throw std::runtime_error("file not found");
    image im = make_image(picture.w, picture.h, 3);
    const std::size_t w = static_cast<std::size_t>(picture.w), h = static_cast<std::size_t>(picture.h);
    // The decoder's samples are interleaved by pixel, while the network wants one full plane per
    // channel. In a 4 x 2 picture, channel 2 of the pixel at x 1, y 1 is read from 2 + 3 * 5 = 17
    // and written to 1 + 4 * (1 + 4) = 21. Dividing by 255 brings it to 0 to 1.
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                im.data[x + w * (y + h * k)] =
                    static_cast<float>(picture.samples[k + 3 * (x + w * y)] / 255.0);
    // image_t takes the height first, unlike image, so the order matters. The caller now owns the
    // pixels and gives them back through Detector::free_image.
    return image_t{im.h, im.w, im.c, im.data};
}

// The picture is passed by value, so the caller's copy keeps its old pointer and must not be used
// or freed again. A picture without data is ignored.
void Detector::free_image(image_t m) {
    if (m.data) ::free_image(image{m.w, m.h, m.c, m.data});
}

int Detector::get_net_width() const { return state_of(gpu_state).net.w; }
int Detector::get_net_height() const { return state_of(gpu_state).net.h; }
int Detector::get_net_color_depth() const { return state_of(gpu_state).net.c; }

void *Detector::get_cuda_context() {
    if (gpu_id < 0 || !device_present()) return nullptr;
    // The context is read while the detector's device is selected, so it belongs to that device
    // and not to the caller's.
    DeviceSwitch to(gpu_id, false);
    return cuda_get_context();
}
