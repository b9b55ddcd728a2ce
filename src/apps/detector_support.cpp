// What the detector's runs share: loading for inference, padded class names, the head's suppression, the typed
// picture paths.
#include "apps/detector_support.h"

#include <cstdio>
#include <cstdlib>

#include "apps/detector.h"
#include "core/fatal.h"
#include "core/utils.h"
#include "data/data.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/detect.h"

// Prepares a detector for inference and holds the small steps its runs have in common. A network
// is loaded here, its detection head is found by layer type, and that head then decides how
// overlapping boxes are suppressed. class_names owns the label texts and hands out raw pointers to
// them, so it must outlive whatever uses its list.
network load_detector_network(const char *cfgfile, const char *weightfile) {
    network net = parse_network_cfg_custom(cfgfile, 1, 1);
    if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
    // Folding works on the loaded values, so it must follow the weight loading.
    fuse_conv_batchnorm(net);
    calculate_binary_weights(net);
    return net;
}

class_names::class_names(const char *names_file, int classes, const char *cfgfile) {
    int read = 0;
    char **names = get_label_names_counted(names_file, &read);
    if (read != classes) {
        std::fprintf(stderr, "\n Error: in the file %s number of names %d that isn't equal to classes=%d in the file %s \n",
                     names_file, read, classes, cfgfile);
        // Boxes of a class without a name would be labelled with a bare number, read as if it were a name.
        if (read < classes) {
            free_ptrs(reinterpret_cast<void **>(names), read);
            fatal_message("%s names %d classes, fewer than the classes=%d of %s: every class needs a name",
                          names_file, read, classes, cfgfile);
        }
    }
    for (int c = 0; c < read; ++c) texts_.push_back(names[c]);
    // A second loop, because growing texts_ moves its strings and a short string keeps its
    // characters inside the object: pointers taken during the first loop could dangle.
    for (std::string &t : texts_) pointers_.push_back(t.data());
    free_ptrs(reinterpret_cast<void **>(names), read);
}

void require_unit_value(const char *function, const char *name, float value) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(value >= 0 && value <= 1))
        fatal_message("%s: %s %g is not a number from 0 to 1", function, name, double(value));
}

void apply_head_nms(const layer &head, detection *dets, int count, float thresh) {
    if (head.nms_kind == NMS_DEFAULT) {
        do_nms_sort(dets, count, head.classes, thresh);
    } else {
        diounms_sort(dets, count, head.classes, thresh, static_cast<NMS_KIND>(head.nms_kind), head.beta_nms);
    }
}

layer find_detection_layer(const network &net) {
    // The last layer is the fallback when no type matches; with several matches the last one wins.
    // The network needs at least one layer.
    layer found = net.layers[net.n - 1];
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN || l.type == LAYER_REGION) {
            std::printf(" Detection layer: %d - type = %d \n", i, l.type);
            found = l;
        }
    }
    return found;
}

bool read_typed_path(std::string &path) {
    // A blank line names no picture: asked again, as a prompt does.
    do {
        std::printf("Enter Image Path: ");
        // The prompt has no newline, so it could stay in the buffer while the read waits.
        std::fflush(stdout);
        char *line = fgetl(stdin);
        if (!line) return false;
        path = line;
        std::free(line);
    } while (blank_line(path.c_str()));
    return true;
}
