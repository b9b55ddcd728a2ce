// The classifier's prediction tools: the best classes of a picture ("predict", also the "classify" word), a layer's
// statistics and outputs after a fixed preprocessing ("try"), the best class of every listed picture ("label"),
// the regression-label reader, and the camera demonstrations, which this build cannot run.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_pictures.h"
#include "apps/classifier.h"
#include "apps/classifier_support.h"
#include "apps/detector_support.h"
#include "core/list.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/tree.h"
#include "core/utils.h"
#include "data/data.h"
#include "image/image.h"
#include "math/blas.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/cuda.h"
#include "quillax/runtime.h"

namespace {

// The names file of "predict" and "try": "names", else "labels".
const char *names_file(list *options) {
    // The quiet lookup lets a data file without "names" fall through to "labels", and a file with
    // neither falls back on the default path.
    const char *names = option_find_str_quiet(options, "names", nullptr);
    return names ? names : option_find_str(options, "labels", "data/labels.list");
}

// Runs body on the colour picture at filename, or on each readable picture typed on standard input until it ends;
// body frees the picture.
template <typename Body>
void for_each_picture(const char *filename, Body body) {
    std::string path;
    image im;
    // A given filename means one run of body and a return, so standard input is not read at all.
    if (filename) {
        path = filename;
        load_test_picture(path, true, 0, 0, 3, im);
        body(path, im);
        return;
    }
    while (read_typed_path(path)) {
        // A typed path that fails to load skips body and the loop asks for the next one, so a
        // typing slip does not end the session.
        if (load_test_picture(path, false, 0, 0, 3, im)) body(path, im);
    }
}

// The channel count of a layer's batch-normalization arrays.
int statistics_length(const layer &l) { return l.type == LAYER_CONNECTED ? l.outputs : l.n; }

}  // namespace

void predict_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                        int k) {
    // The fit checks that follow come in the order their inputs become known: channels from the
    // network alone, then outputs and names once the data file has given its class count.
    network net = load_detector_network(cfgfile, weightfile);
    refuse_non_colour_network(net, cfgfile);
    // The fixed seed repeats the same random sequence on each run.
    qx_srand(2222222);
    list *options = read_data_cfg(datacfg);
    const char *name_list = names_file(options);
    const int classes = option_find_int(options, "classes", 2, kPositiveInt);
    std::printf(" classes = %d, output in cfg = %d \n", classes, net.layers[net.n - 1].c);
    require_class_outputs(net, "classifier predict", cfgfile, classes, datacfg);
    // k of 0 means the caller left the choice to the data file's "top", or 1 without it. The cap
    // below then keeps k within the classes: 5 asked of 2 classes becomes 2.
    if (k == 0) k = option_find_int(options, "top", 1, kPositiveInt);
    if (k > classes) k = classes;
    classifier_names names(name_list);
    require_class_names(names, name_list, classes, datacfg);
    const int outputs = get_network_output_size(net);
    // Ranking must stay inside pred, so the bound is the smaller of the two counts: 10 classes on
    // 1000 outputs rank the first 10 only.
    const int scored = ranked_classes(classes, outputs);
    for_each_picture(filename, [&](const std::string &path, image im) {
        // The shorter side is scaled to net.w, then the middle net.w x net.h is cut out, which is
        // the shape the network's input needs.
        image crop = centre_crop(im, net.w, net.w, net.h);
        std::printf("%d %d\n", crop.w, crop.h);
        // Timing starts after decoding and cropping, so the figure covers the network pass alone.
        // The division by 1000 turns the clock's microseconds into milliseconds.
        const double start = get_time_point();
        float *pred = network_predict(net, crop.data);
        std::printf("%s: Predicted in %lf milli-seconds.\n", path.c_str(), (get_time_point() - start) / 1000);
        // This rewrites pred in place and has to precede the ranking, so that both the order and
        // the printed scores are the propagated ones.
        if (net.hierarchy) tree_propagate_predictions(pred, outputs, net.hierarchy, 0);
        for (int index : rank_scores(pred, scored, k)) {
            // rank_scores pads with -1 at the end when fewer than k scores exist, so the first
            // negative index closes the list.
            if (index < 0) break;
            const std::string name = names.label(index);
            if (net.hierarchy) {
                // The index is compared with the tree's size before parent is read. An index
                // beyond the tree gets -1 and prints as "Root", just as a node without a parent
                // does.
                const int parent = index < net.hierarchy->node_count ? net.hierarchy->parent[index] : -1;
                std::printf("%d, %s: %f, parent: %s \n", index, name.c_str(), static_cast<double>(pred[index]),
                            parent < 0 ? "Root" : names.label(parent).c_str());
            } else {
                std::printf("%s: %f\n", name.c_str(), static_cast<double>(pred[index]));
            }
        }
        // Flushing per picture lets a program reading through a pipe see each answer before it
        // sends the next path.
        std::fflush(stdout);
        free_image(crop);
        free_image(im);
    });
    free_network(net);
    free_list_contents_kvp(options);
    free_list(options);
}

// Returns 0 after the pictures are done, or -1 when layer_index is outside the network. Each
// picture goes through resize, crop, normalization and, where needed, a second resize before the
// network sees it.
int try_classifier(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                   int layer_index) {
    // Batch normalization stays unfolded: its statistics are what this tool shows.
    network net = parse_network_cfg_custom(cfgfile, 1, 1);
    // Without a weight file the network keeps the values it was parsed with, and the printed
    // statistics are those.
    if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
    refuse_non_colour_network(net, cfgfile);
    // Valid indexes run from 0 to net.n - 1, so a 10-layer network takes 0 to 9. The test comes
    // before the data file is read, which leaves only the network to free on this exit.
    if (layer_index < 0 || layer_index >= net.n) {
        std::fprintf(stderr, "try: layer %d is not one of the %d layers of %s\n", layer_index, net.n, cfgfile);
        free_network(net);
        return -1;
    }
    qx_srand(2222222);
    list *options = read_data_cfg(datacfg);
    const char *name_list = names_file(options);
    const int classes = option_find_int(options, "classes", 2, kPositiveInt);
    require_class_outputs(net, "classifier try", cfgfile, classes, datacfg);
    int k = option_find_int(options, "top", 1, kPositiveInt);
    if (k > classes) k = classes;
    classifier_names names(name_list);
    require_class_names(names, name_list, classes, datacfg);
    const int scored = ranked_classes(classes, get_network_output_size(net));
    static const float mean[3] = {0.4826331f, 0.45230225f, 0.40099075f};
    static const float deviation[3] = {0.22590348f, 0.22120921f, 0.22103997f};
    float variance[3];
    // normalize_cpu is handed variances rather than deviations, hence the squares: 0.2259 becomes
    // about 0.0510.
    for (int i = 0; i < 3; ++i) variance[i] = deviation[i] * deviation[i];
    for_each_picture(filename, [&](const std::string &path, image im) {
        image resized = resize_min(im, 256);
        int x = 0, y = 0;
        // For a picture resized to 256 x 256 the origin is (16, 16), so the crop covers columns
        // and rows 16 to 239.
        try_crop_origin(resized.w, resized.h, &x, &y);
        image crop = crop_image(resized, x, y, 224, 224);
        // Normalization works in place on three planes of crop.w * crop.h values, one mean and
        // variance per plane. It precedes any scaling to the network's size, so input already
        // holds normalized values.
        normalize_cpu(crop.data, mean, variance, 1, 3, crop.w * crop.h);
        // The preprocessing is fixed at 224 x 224; a network of another size sees the crop scaled to its input.
        image input = crop.w == net.w && crop.h == net.h ? crop : resize_image(crop, net.w, net.h);
        const std::clock_t start = std::clock();
        // Every layer's own pass: the chosen layer's output is printed below.
        float *pred = network_predict_every_layer(net, input.data);
        const layer &l = net.layers[layer_index];
        // Only a layer holding all three arrays prints statistics, one line per channel: mean,
        // variance, scale. Other layers go straight to their outputs.
        if (l.rolling_mean && l.rolling_variance && l.scales) {
            for (int i = 0; i < statistics_length(l); ++i)
                std::printf("%f %f %f\n", static_cast<double>(l.rolling_mean[i]),
                            static_cast<double>(l.rolling_variance[i]), static_cast<double>(l.scales[i]));
        }
        // On a GPU the fresh output is in device memory, and without this copy the loop below
        // would print whatever the host array held before.
        if (net.gpu_index >= 0 && l.output_gpu) cuda_pull_array(l.output_gpu, l.output, static_cast<size_t>(l.outputs));
        for (int i = 0; i < l.outputs; ++i) std::printf("%f\n", static_cast<double>(l.output[i]));
        const std::vector<int> ranked = rank_scores(pred, scored, k);
        std::printf("%s: Predicted in %f seconds.\n", path.c_str(),
                    static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        for (int index : ranked) {
            if (index < 0) break;
            std::printf("%s: %f\n", names.label(index).c_str(), static_cast<double>(pred[index]));
        }
        std::fflush(stdout);
        // When the sizes match, input is the crop itself and shares its data, so freeing both
        // would release the same memory twice.
        if (input.data != crop.data) free_image(input);
        free_image(crop);
        // resize_min may hand back the picture it was given, and then im alone owns the pixels.
        if (resized.data != im.data) free_image(resized);
        free_image(im);
    });
    free_network(net);
    free_list_contents_kvp(options);
    free_list(options);
    return 0;
}

// Prints one name per listed picture, in list order, so line i of the output belongs to line i of
// the list. No scores are printed.
void label_classifier(const char *datacfg, const char *cfgfile, const char *weightfile) {
    network net = load_detector_network(cfgfile, weightfile);
    refuse_non_colour_network(net, cfgfile);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    list *options = read_data_cfg(datacfg);
    // Unlike "predict" and "try", this lookup does not consult "labels".
    const char *name_list = option_find_str(options, "names", "data/labels.list");
    const char *test_list = option_find_str(options, "test", "data/train.list");
    const int classes = option_find_int(options, "classes", 2, kPositiveInt);
    require_class_outputs(net, "classifier label", cfgfile, classes, datacfg);
    classifier_names names(name_list);
    require_class_names(names, name_list, classes, datacfg);
    list *plist = read_required_list(test_list);
    // The array holds pointers to the list's own strings, so plist has to outlive its use.
    char **paths = reinterpret_cast<char **>(list_to_array(plist));
    const int scored = ranked_classes(classes, get_network_output_size(net));
    for (int i = 0; i < plist->size; ++i) {
        image im = load_image_color(paths[i], 0, 0);
        image crop = centre_crop(im, net.w, net.w, net.h);
        float *pred = network_predict(net, crop.data);
        free_image(crop);
        free_image(im);
        // pred belongs to the network, not to the crop, which is why it can still be read after
        // both images are freed. It stays valid until the next prediction.
        std::printf("%s\n", names.label(array_argmax(pred, scored)).c_str());
    }
    // Only the pointer array goes here; the path strings are freed once, through the list.
    std::free(paths);
    free_list_contents(plist);
    free_list(plist);
    free_list_contents_kvp(options);
    free_list(options);
    free_network(net);
}

// Splits each "path value" line at its first space: "a.jpg 0.75" is cut to "a.jpg" in the caller's
// buffer and yields 0.75. The caller frees the result, which has at least one element even for n
// of 0.
float *get_regression_values(char **labels, int n) {
    float *v = xcalloc_t(float, n > 0 ? n : 1);
    for (int i = 0; i < n; ++i) {
        char *space = std::strchr(labels[i], ' ');
        // A line without a space is left uncut and keeps the 0 that the zeroed allocation gave it.
        if (!space) continue;
        *space = '\0';
        v[i] = static_cast<float>(std::atof(space + 1));
    }
    return v;
}

namespace {
// Reports on standard error and returns normally, so the caller decides how the program goes on.
void no_camera(const char *what) {
    std::fprintf(stderr, "%s needs a camera or a video stream, which this build cannot open.\n", what);
}
}  // namespace

void demo_classifier(const char *, const char *, const char *, int, const char *, int, int) {
    no_camera("classifier demo");
}
void gun_classifier(const char *, const char *, const char *, int, const char *) { no_camera("classifier gun"); }
void threat_classifier(const char *, const char *, const char *, int, const char *) {
    no_camera("classifier threat");
}
void demo_art(const char *, const char *, int) { no_camera("art"); }
