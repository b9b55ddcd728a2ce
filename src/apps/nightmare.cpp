// The nightmare command: reads the positions and options, checks them and the output folder before any work, and
// runs the cycles of steps, saving one picture per cycle.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_pictures.h"
#include "apps/detector.h"
#include "apps/detector_train.h"
#include "apps/nightmare.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "image/image_checked.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
struct nightmare_options {
    int range, norm, rounds, iters, octaves, reconstruct, smooth_size;
    float zoom, rate, thresh, rotate, momentum, lambda;
    const char *prefix;
};

// Every option in the range the steps can use: a window, scale count and crop that keep the picture non-empty,
// counts that do not run backwards.
nightmare_options read_options(int argc, char **argv) {
    constexpr real_range any{-DBL_MAX, DBL_MAX};
    nightmare_options o{};
    o.range = find_int_argument(argc, argv, "-range", 1, {1, INT_MAX});
    o.norm = find_int_argument(argc, argv, "-norm", 1, {0, 1});
    o.rounds = find_int_argument(argc, argv, "-rounds", 1, {0, INT_MAX});
    o.iters = find_int_argument(argc, argv, "-iters", 10, {0, INT_MAX});
    o.octaves = find_int_argument(argc, argv, "-octaves", 4, {1, INT_MAX});
    o.zoom = find_float_argument(argc, argv, "-zoom", 1., {0, 1, true});
    o.rate = find_float_argument(argc, argv, "-rate", .04f, any);
    o.thresh = find_float_argument(argc, argv, "-thresh", 1., any);
    o.rotate = find_float_argument(argc, argv, "-rotate", 0, any);
    o.momentum = find_float_argument(argc, argv, "-momentum", .9f, {0, 1});
    o.lambda = find_float_argument(argc, argv, "-lambda", .01f, {0, DBL_MAX});
    o.prefix = find_string_argument(argc, argv, "-prefix", nullptr);
    o.reconstruct = find_flag_argument(argc, argv, "-reconstruct");
    // A row or column index plus the radius must stay an int; a radius past the picture smooths no further.
    o.smooth_size = find_int_argument(argc, argv, "-smooth", 1, {0, 1000000});
    return o;
}

int clamp_layer(int layer, int n) { return layer < 0 ? 0 : layer >= n ? n - 1 : layer; }

// The step's layer is drawn from a window of width range around the target, kept inside the network.
void excite(network *net, image im, int target, const nightmare_options &o) {
    const int layer = clamp_layer(target + qx_rand() % o.range - o.range / 2, net->n);
    const int octave = qx_rand() % o.octaves;
    optimize_picture(net, im, layer, 1 / std::pow(1.33333333f, static_cast<float>(octave)), o.rate, o.thresh, o.norm);
}

// Rotated, then the centre crop of zoom kept and brought back to the picture's size.
image next_cycle_picture(image im, const nightmare_options &o) {
    if (o.rotate != 0) {
        image rotated = rotate_image(im, o.rotate);
        free_image(im);
        im = rotated;
    }
    const int w = im.w, h = im.h;
    image crop = crop_image(im, static_cast<int>(w * (1 - o.zoom) / 2), static_cast<int>(h * (1 - o.zoom) / 2),
                            static_cast<int>(w * o.zoom), static_cast<int>(h * o.zoom));
    image resized = resize_image(crop, w, h);
    free_image(crop);
    free_image(im);
    return resized;
}

struct reconstruction {
    std::vector<float> features;
    image update{};
};

// The network's output for the picture, perturbed a little, becomes the target; the picture starts random.
reconstruction start_reconstruction(network *net, image *im) {
    if (im->w != net->w || im->h != net->h) resize_network(net, im->w, im->h);
    network_predict(*net, im->data);
    image out = get_network_image(*net);
    reconstruction r;
    r.features.assign(out.data, out.data + static_cast<size_t>(out.w) * out.h * out.c);
    std::printf("%d features\n", static_cast<int>(r.features.size()));
    for (size_t i = 0; i < r.features.size() && i < 14 * 14 * 512; ++i) r.features[i] += random_uniform(-.19f, .19f);
    image random = make_random_image(im->w, im->h, im->c);
    free_image(*im);
    *im = random;
    r.update = make_image(im->w, im->h, im->c);
    return r;
}

bool prefix_writable(const char *prefix) {
    if (backup_folder_writable(prefix ? prefix : ".")) return true;
    std::fprintf(stderr, "Couldn't open file: %s\n", prefix ? prefix : ".");
    return false;
}

void run_cycles(network *net, image im, int target, const nightmare_options &o, const char *picture,
                const char *cfgfile) {
    reconstruction r;
    if (o.reconstruct) r = start_reconstruction(net, &im);
    for (int e = 0; e < o.rounds; ++e) {
        std::fprintf(stderr, "Iteration: ");
        for (int s = 0; s < o.iters; ++s) {
            std::fprintf(stderr, "%d, ", s);
            if (o.reconstruct) {
                reconstruct_picture(*net, r.features.data(), static_cast<int>(r.features.size()), im, r.update, o.rate,
                                    o.momentum, o.lambda, o.smooth_size, 1);
                show_image_or_exit(im, "reconstruction");
            } else {
                excite(net, im, target, o);
            }
        }
        std::fprintf(stderr, "done\n");
        const std::string name = nightmare_picture_name(o.prefix, picture, cfgfile, target, e);
        std::printf("%d %s\n", e, name.c_str());
        save_image_or_exit(im, name.c_str());
        im = next_cycle_picture(im, o);
    }
    free_image(r.update);
    free_image(im);
}
}  // namespace

std::string nightmare_picture_name(const char *prefix, const char *picture, const char *cfgfile, int layer, int cycle) {
    char *image_stem = path_stem(picture), *cfg_stem = path_stem(cfgfile);
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%d_%06d", layer, cycle);
    std::string name = (prefix ? std::string(prefix) + "/" : std::string()) + image_stem + "_" + cfg_stem + tail;
    std::free(image_stem);
    std::free(cfg_stem);
    return name;
}

int run_nightmare_command(int argc, char **argv) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    set_command_usage(argv, "[cfg] [weights] [image] [layer] [options! (optional)]");
    nightmare_options o = read_options(argc, argv);
    if (count_positions(argc, argv) < 6) return print_command_usage();
    warn_unread_arguments(argc, argv, 6);
    const char *cfgfile = argv[2], *weightfile = argv[3], *picture = argv[4];
    // Whether the network has such a layer is checked once it is read.
    const int target = read_int_argument(argv[5], "the layer", {INT_MIN, INT_MAX});
    image im{};
    if (!prefix_writable(o.prefix)) return QX_EXIT_FAILED;
    load_test_picture(picture, true, 0, 0, 3, im);
    current_gpu_index = -1;
    network net = parse_network_cfg(cfgfile);
    if (target < 0 || target >= net.n) {
        std::fprintf(stderr, "nightmare: layer %d is not one of the %d layers of %s\n", target, net.n, cfgfile);
        free_image(im);
        free_network(net);
        return QX_EXIT_FAILED;
    }
    load_weights(&net, weightfile);
    set_batch_network(&net, 1);
    fuse_conv_batchnorm(net);
    run_cycles(&net, im, target, o, picture, cfgfile);
    free_network(net);
    return QX_EXIT_OK;
}
