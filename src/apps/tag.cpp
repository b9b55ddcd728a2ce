// The tag command: a network that predicts the tags of a picture (tag numbers listed in a text file beside each
// training picture), trained on augmented crops and tested on pictures scaled to the network's width.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "core/random.h"
#include "data/data.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/core.h"
#include "quillax/data.h"

namespace {
constexpr const char *kBackup = "backup/";

double seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }
}  // namespace

void train_tag(const char *cfgfile, const char *weightfile, int clear) {
    training_setup t(cfgfile, weightfile, kBackup);
    network &net = t.net;
    if (clear) {
        *net.seen = 0;
        *net.current_iteration = 0;
    }
    float avg_loss = -1;
    const int imgs = 1024;
    path_list plist("tag/train.list", true);
    std::printf("%d\n", plist.size());
    const int N = plist.size();
    load_args job{};
    job.w = net.w;
    job.h = net.h;
    job.min_crop = net.w;
    job.max_crop = net.max_crop;
    job.crop_size = net.w;
    job.paths = plist.paths();
    job.classes = net.outputs;
    job.n = imgs;
    job.m = N;
    job.angle = net.angle;
    job.exposure = net.exposure;
    job.saturation = net.saturation;
    job.hue = net.hue;
    job.type = DATA_TAG;
    std::fprintf(stderr, "%d classes\n", net.outputs);
    int epoch = static_cast<int>(*net.seen / N);
    {
        background_load load(job);
        load.start();
        while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
            std::clock_t time = std::clock();
            data train = load.take();
            load.start();
            std::printf("Loaded: %lf seconds\n", seconds_since(time));
            time = std::clock();
            float loss = train_network(net, train);
            avg_loss = running_loss(avg_loss, loss, .9f);
            std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %ld images\n", get_current_batch(net),
                        static_cast<double>(*net.seen) / N, static_cast<double>(loss), static_cast<double>(avg_loss),
                        static_cast<double>(get_current_rate(net)), seconds_since(time),
                        static_cast<long>(*net.seen));
            free_data(train);
            if (next_epoch(*net.seen, N, &epoch))
                save_weights(net, app_checkpoint(kBackup, t.stem, "_", epoch, ".weights").c_str());
            if (hundredth_iteration(get_current_batch(net)))
                save_weights(net, app_checkpoint(kBackup, t.stem, ".backup").c_str());
        }
        save_weights(net, app_checkpoint(kBackup, t.stem, ".weights").c_str());
    }  // the load in flight is joined and its batch freed here
}

void test_tag(const char *cfgfile, const char *weightfile, const char *filename) {
    network net = load_app_network(cfgfile, weightfile);
    set_batch_network(&net, 1);
    qx_srand(2222222);
    int name_count = 0;
    char **names = get_label_names_counted("data/tags.txt", &name_count);
    std::vector<int> indexes(10);
    picture_paths pictures(filename, "Enter Image Path: ");
    std::string path;
    while (pictures.next(path)) {
        image im = load_image_color(path.c_str(), 0, 0);
        image r = resize_min(im, net.w);
        resize_network(&net, r.w, r.h);
        std::printf("%d %d\n", r.w, r.h);
        std::clock_t time = std::clock();
        float *predictions = network_predict(net, r.data);
        std::printf("%s: Predicted in %f seconds.\n", path.c_str(), seconds_since(time));
        // The ten best of the outputs there are; a tag the names file lacks is named by its number.
        const int outputs = get_network_output_size(net);
        const int top = std::min(10, outputs);
        top_k(predictions, outputs, top, indexes.data());
        for (int i = 0; i < top; ++i) {
            const int index = indexes[i];
            const std::string name = index < name_count ? names[index] : std::to_string(index);
            std::printf("%.1f%%: %s\n", static_cast<double>(predictions[index] * 100), name.c_str());
        }
        if (r.data != im.data) free_image(r);
        free_image(im);
    }
    free_ptrs(reinterpret_cast<void **>(names), name_count);
    free_network(net);
}

int run_tag_command(int argc, char **argv) {
    const int clear = find_flag_argument(argc, argv, "-clear");
    if (count_positions(argc, argv) < 4) return print_app_usage(argv);
    const char *cfg = argv[3];
    const char *weights = app_position(argc, argv, 4);
    const char *filename = app_position(argc, argv, 5);
    if (!std::strcmp(argv[2], "train")) train_tag(cfg, weights, clear);
    else if (!std::strcmp(argv[2], "test")) test_tag(cfg, weights, filename);
    return QX_EXIT_OK;
}
