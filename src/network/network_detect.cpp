// Image prediction, detections of every head, and the detection JSON text of one frame.
#include "network/network_detect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "network/network.h"
#include "quillax/image.h"
#include "core/utils.h"
#include "heads/detection_layer.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/region_decode.h"
#include "heads/region_layer.h"
#include "heads/vorn_layer.h"

namespace {

// These four types are the ones count_head counts. A head type added there but missed here would
// not be weighed in needs_of, so its records could get arrays too short for it.
bool is_head(const layer &l) {
    return l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN || l.type == LAYER_REGION ||
           l.type == LAYER_DETECTION;
}

// Region and detection heads give a record for every slot of the image; the anchor heads one per candidate.
int count_head(const layer &l, float thresh, int batch) {
    if (l.type == LAYER_VORN) return vorn_num_detections_batch(l, thresh, batch);
    if (l.type == LAYER_REGION) return region_num_detections(l);
    if (l.type == LAYER_DETECTION) return detection_layer_num_detections(l);
    if (l.type == LAYER_GAUSSIAN_VORN) return gaussian_vorn_num_detections_batch(l, thresh, batch);
    // Layers that are not heads add nothing, so callers can sum over the whole network without
    // filtering.
    return 0;
}

// What the records of one call must hold so that every head can fill its share.
struct record_needs {
    // Length of each record's prob array: the largest class count among the heads.
    int classes = 0;
    bool uncertainty = false;
    // Coordinates beyond the four of the box, so a head with coords = 6 needs 2 mask values.
    int mask = 0;
    int embedding_size = 0;
};

// Takes the maximum over the heads because a record is not tied to a head when it is allocated.
// With heads of 80 and 20 classes, each record gets room for 80.
record_needs needs_of(const network &net) {
    record_needs needs;
    bool any_head = false;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (!is_head(l)) continue;
        any_head = true;
        needs.classes = std::max(needs.classes, l.classes);
        if (l.type == LAYER_GAUSSIAN_VORN) needs.uncertainty = true;
        if (l.coords > 4) needs.mask = std::max(needs.mask, l.coords - 4);
        if (l.embedding_output) needs.embedding_size = std::max(needs.embedding_size, l.embedding_size);
    }
    if (!any_head && net.n > 0) needs.classes = std::max(net.layers[net.n - 1].classes, 0);
    return needs;
}

// The caller owns the result and releases it with free_detections, which frees all four pointers
// of a record. Those not allocated here must therefore be null, which rests on the record array
// starting zeroed.
detection *allocate_records(const network &net, int count) {
    record_needs needs = needs_of(net);
    // With no candidates there is still room for one record, which avoids a zero-size request.
    detection *dets = xcalloc_t(detection, std::max(count, 1));
    for (int i = 0; i < count; ++i) {
        dets[i].prob = xcalloc_t(float, std::max(needs.classes, 1));
        if (needs.uncertainty) dets[i].uncertainty = xcalloc_t(float, 4);
        if (needs.mask > 0) dets[i].mask = xcalloc_t(float, needs.mask);
        if (needs.embedding_size > 0) dets[i].embeddings = xcalloc_t(float, needs.embedding_size);
        dets[i].embedding_size = needs.embedding_size;
    }
    return dets;
}

// The class map reaches the region heads only: the anchor and grid heads report their own class ids.
void fill_boxes(network *net, int w, int h, float thresh, int *map, int relative, detection *dets, int letter,
                int batch) {
    // The capacity is counted again rather than passed in. It matches dets only if they were
    // allocated for the same thresh and batch, with no other prediction run in between.
    int capacity = count_network_detections_batch(net, thresh, batch);
    // Index of the next free record. With a capacity of 10 and 4 filled, the next head starts at
    // dets + 4 and has 6 records left.
    int filled = 0;
    int first_classes = -1;
    for (int i = 0; i < net->n; ++i) {
        const layer &l = net->layers[i];
        if (l.type == LAYER_VORN) {
            filled += get_vorn_detections_capped(l, w, h, net->w, net->h, thresh, relative, dets + filled, letter,
                                                 batch, capacity - filled);
            // Holds the class count of the first [vorn] layer, -1 until one is seen. A mismatch
            // only prints the message; filling goes on.
            if (first_classes < 0) first_classes = l.classes;
            else if (first_classes != l.classes)
                std::printf(" Error: Different [vorn] layers have different number of classes = %d and %d - check "
                            "your cfg-file! \n",
                            first_classes, l.classes);
        } else if (l.type == LAYER_REGION && capacity - filled >= region_num_detections(l)) {
            // This call takes no cap, so the branch is entered only when the head's full slot
            // count still fits; otherwise the head is skipped whole.
            filled += get_region_detections_batch(l, w, h, net->w, net->h, thresh, map, relative, dets + filled,
                                                  letter, batch);
        } else if (l.type == LAYER_DETECTION && capacity - filled >= detection_layer_num_detections(l)) {
            // The layer scales its boxes by the size it is given: 1 x 1 keeps them relative, as the other heads do
            // when asked (the recall report, `detector test` and the Detector class ask).
            filled += get_detection_layer_detections_batch(l, relative ? 1 : w, relative ? 1 : h, thresh,
                                                           dets + filled, batch);
        } else if (l.type == LAYER_GAUSSIAN_VORN) {
            filled += get_gaussian_vorn_detections_capped(l, w, h, net->w, net->h, thresh, relative, dets + filled,
                                                          letter, batch, capacity - filled);
        }
    }
}

// The image must offer at least the network's channels; a message and false otherwise.
bool image_fits(const network *net, image im, const char *caller) {
    // Width and height only have to be positive because predict_fitted resizes them. Channels are
    // not converted, so too few of them is refused.
    if (!im.data || im.w < 1 || im.h < 1 || im.c < net->c) {
        std::fprintf(stderr, "%s: the image (%d x %d x %d%s) does not fit the network input %d x %d x %d\n", caller,
                     im.w, im.h, im.c, im.data ? "" : ", no pixels", net->w, net->h, net->c);
        return false;
    }
    return true;
}

// Shared body of the two single-image entry points, which differ only in the fit function they
// pass. Returns null when the image is refused, otherwise the pointer network_predict gives.
float *predict_fitted(network *net, image im, image (*fit)(image, int, int), const char *caller) {
    if (!image_fits(net, im, caller)) return nullptr;
    // Only one picture is supplied, so a larger batch would read past its pixels. The old batch is
    // not restored, and network_predict_batch checks its batch_size against the new one.
    if (net->batch != 1) set_batch_network(net, 1);
    // An image already of the network's size is passed on without a copy, and the fit function
    // never runs.
    if (im.w == net->w && im.h == net->h) return network_predict(*net, im.data);
    image sized = fit(im, net->w, net->h);
    float *p = network_predict(*net, sized.data);
    free_image(sized);
    return p;
}

}  // namespace

// The same sum sizes the allocation and bounds the filling, so both must see the same layer
// outputs and the same thresh.
int count_network_detections_batch(network *net, float thresh, int batch) {
    int count = 0;
    for (int i = 0; i < net->n; ++i) count += count_head(net->layers[i], thresh, batch);
    return count;
}

int count_network_detections(network *net, float thresh) { return count_network_detections_batch(net, thresh, 0); }

// num may be null here, but free_detections needs the count to release the arrays inside the
// records.
extern "C" detection *make_network_boxes(network *net, float thresh, int *num) {
    int count = count_network_detections(net, thresh);
    if (num) *num = count;
    return allocate_records(*net, count);
}

detection *make_network_boxes_batch(network *net, float thresh, int *num, int batch) {
    if (!num) QX_FATAL("num != NULL");
    *num = count_network_detections_batch(net, thresh, batch);
    return allocate_records(*net, *num);
}

// The unnamed float is the hier of the declaration; it has no effect on the boxes.
void fill_network_boxes(network *net, int w, int h, float thresh, float, int *map, int relative, detection *dets,
                        int letter) {
    fill_boxes(net, w, h, thresh, map, relative, dets, letter, 0);
}

void fill_network_boxes_batch(network *net, int w, int h, float thresh, float, int *map, int relative,
                              detection *dets, int letter, int batch) {
    fill_boxes(net, w, h, thresh, map, relative, dets, letter, batch);
}

extern "C" detection *get_network_boxes(network *net, int w, int h, float thresh, float hier, int *map,
                                        int relative, int *num, int letter) {
    detection *dets = make_network_boxes(net, thresh, num);
    fill_network_boxes(net, w, h, thresh, hier, map, relative, dets, letter);
    return dets;
}

// n must be the count the records were allocated with: a smaller one leaks the inner arrays of the
// rest, a larger one reads past the end. Arrays a record never got are null, which free accepts.
extern "C" void free_detections(detection *dets, int n) {
    if (!dets) return;
    for (int i = 0; i < n; ++i) {
        std::free(dets[i].prob);
        std::free(dets[i].uncertainty);
        std::free(dets[i].mask);
        std::free(dets[i].embeddings);
    }
    std::free(dets);
}

extern "C" void free_batch_detections(detection_batch *batches, int n) {
    if (!batches) return;
    for (int i = 0; i < n; ++i) free_detections(batches[i].dets, batches[i].num);
    std::free(batches);
}

extern "C" float *network_predict_image(network *net, image im) {
    return predict_fitted(net, im, resize_image, "network_predict_image");
}

extern "C" float *network_predict_image_letterbox(network *net, image im) {
    return predict_fitted(net, im, letterbox_image, "network_predict_image_letterbox");
}

// Runs one forward pass over net->batch pictures stored back to back in im, then builds a separate
// record array for each of the first batch_size. Boxes of all of them are scaled with the same w
// and h. The caller frees the result with free_batch_detections and the same batch_size.
extern "C" detection_batch *network_predict_batch(network *net, image im, int batch_size, int w, int h, float thresh,
                                                  float hier, int *map, int relative, int letter) {
    if (batch_size < 1 || batch_size > net->batch) {
        std::fprintf(stderr, "network_predict_batch: batch_size %d is outside 1..%d, the network's batch\n",
                     batch_size, net->batch);
        return nullptr;
    }
    // The whole network batch is required even when batch_size is smaller, since the pass reads
    // all of it. For 416 x 416 x 3 and a batch of 4 that is 2076672 values. The cast comes first
    // so that the product is not computed in int.
    size_t needed = static_cast<size_t>(net->w) * net->h * net->c * net->batch;
    // Missing pixels or a dimension below 1 count as zero values; a negative int cast to size_t
    // would look huge and pass the test.
    size_t held = im.data && im.w > 0 && im.h > 0 && im.c > 0 ? static_cast<size_t>(im.w) * im.h * im.c : 0;
    if (held < needed || im.c < net->c) {
        std::fprintf(stderr,
                     "network_predict_batch: the image holds %zu values with %d channels; the network reads %zu "
                     "(%d pictures of %d x %d x %d)\n",
                     held, im.c, needed, net->batch, net->w, net->h, net->c);
        return nullptr;
    }
    // The returned pointer is not needed: the loop below decodes each picture from the outputs
    // this pass leaves in the layers.
    network_predict(*net, im.data);
    detection_batch *batches = xcalloc_t(detection_batch, batch_size);
    for (int b = 0; b < batch_size; ++b) {
        int num = 0;
        detection *dets = make_network_boxes_batch(net, thresh, &num, b);
        fill_network_boxes_batch(net, w, h, thresh, hier, map, relative, dets, letter, b);
        batches[b].num = num;
        batches[b].dets = dets;
    }
    return batches;
}

// ---- JSON text ----

namespace {

void append_json_string(std::string &out, const char *s) {
    out += '"';
    // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not negative and
    // taken for control characters below. A null string is written as an empty one.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    out += '"';
}

// %f for a finite number, null (valid JSON) for NaN and the infinities.
void append_json_number(std::string &out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The longest float in %f has a sign, 39 digits, the point and 6 decimals, 47 characters in
    // all.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    out += buf;
}

// Writes one object per pair of box and class, so a box with two classes over the cutoff appears
// twice. classes must not exceed the length of the prob arrays, nor of names when it is given.
std::string json_text(const detection *dets, int nboxes, int classes, char **names, long long frame_id,
                      const char *filename) {
    std::string out = "{\n \"frame_id\":" + std::to_string(frame_id) + ", \n";
    if (filename) {
        out += " \"filename\":";
        append_json_string(out, filename);
        out += ", \n";
    }
    out += " \"objects\": [ \n";
    // Pairs can be skipped, so the indices cannot tell whether a comma is due; this flag does.
    bool first = true;
    for (int i = 0; i < nboxes; ++i) {
        for (int j = 0; j < classes; ++j) {
            const char *name = names ? names[j] : nullptr;
            // Compares the first 9 characters only, so any name starting with dont_show hides its
            // class.
            if (name && std::strncmp(name, "dont_show", 9) == 0) continue;
            // Written as a negated comparison so that a NaN probability is skipped too.
            if (!(dets[i].prob[j] > 0.005f)) continue;
            if (!first) out += ", \n";
            first = false;
            out += "  {\"class_id\":" + std::to_string(j) + ", \"name\":";
            append_json_string(out, name);
            const box &b = dets[i].bbox;
            out += ", \"relative_coordinates\":{\"center_x\":";
            append_json_number(out, b.x);
            out += ", \"center_y\":";
            append_json_number(out, b.y);
            out += ", \"width\":";
            append_json_number(out, b.w);
            out += ", \"height\":";
            append_json_number(out, b.h);
            out += "}, \"confidence\":";
            append_json_number(out, dets[i].prob[j]);
            out += "}";
        }
    }
    out += "\n ] \n}";
    return out;
}

}  // namespace

// The text is copied into a malloc buffer so that a C caller can release it with free. Running out
// of memory gives null, and bad_alloc does not cross the C interface.
extern "C" char *detection_to_json(detection *dets, int nboxes, int classes, char **names, long long frame_id,
                                   char *filename) {
    try {
        std::string text = json_text(dets, nboxes, classes, names, frame_id, filename);
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (!copy) return nullptr;
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
