// The super and voxel commands: a network whose output is a picture four times the input's size, trained on
// crops of ImageNet pictures scaled down, and tested on whole pictures (the network resized to each).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "core/random.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/data.h"

namespace {
constexpr const char *kBackup = "backup/";

double seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }
}  // namespace

void train_super(const char *cfgfile, const char *weightfile) {
    training_setup t(cfgfile, weightfile, kBackup);
    network &net = t.net;
    float avg_loss = -1;
    const int imgs = net.batch * net.subdivisions;
    int i = static_cast<int>(*net.seen / imgs);
    path_list plist("data/imagenet/imagenet1k.train.list", true);
    load_args job{};
    job.w = net.w;
    job.h = net.h;
    job.scale = 4;
    job.paths = plist.paths();
    job.n = imgs;
    job.m = plist.size();
    job.type = DATA_SUPER;
    background_load load(job);
    load.start();
    while (get_current_batch(net) < net.max_batches) {
        ++i;
        std::clock_t time = std::clock();
        data train = load.take();
        load.start();
        std::printf("Loaded: %lf seconds\n", seconds_since(time));
        time = std::clock();
        float loss = train_network(net, train);
        avg_loss = running_loss(avg_loss, loss, .9f, true);
        std::printf("%d: %f, %f avg, %f rate, %lf seconds, %d images\n", i, static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)), seconds_since(time),
                    i * imgs);
        if (super_numbered_checkpoint_due(i))
            save_weights(net, app_checkpoint(kBackup, t.stem, "_", i, ".weights").c_str());
        if (super_backup_due(i)) save_weights(net, app_checkpoint(kBackup, t.stem, ".backup").c_str());
        free_data(train);
    }
    save_weights(net, app_checkpoint(kBackup, t.stem, "_final.weights").c_str());
}

void test_super(const char *cfgfile, const char *weightfile, const char *filename) {
    network net = load_app_network(cfgfile, weightfile);
    set_batch_network(&net, 1);
    qx_srand(2222222);
    picture_paths pictures(filename, "Enter Image Path: ");
    std::string path;
    while (pictures.next(path)) {
        image im = load_image_color(path.c_str(), 0, 0);
        resize_network(&net, im.w, im.h);
        std::printf("%d %d\n", im.w, im.h);
        std::clock_t time = std::clock();
        network_predict(net, im.data);
        image out = get_network_image(net);
        std::printf("%s: Predicted in %f seconds.\n", path.c_str(), seconds_since(time));
        save_image(out, "out");
        free_image(im);
    }
    free_network(net);
}

int run_super_command(int argc, char **argv) {
    if (count_positions(argc, argv) < 4) return print_app_usage(argv);
    const char *cfg = argv[3];
    const char *weights = app_position(argc, argv, 4);
    const char *filename = app_position(argc, argv, 5);
    if (!std::strcmp(argv[2], "train")) train_super(cfg, weights);
    else if (!std::strcmp(argv[2], "test")) test_super(cfg, weights, filename);
    return QX_EXIT_OK;
}

int run_voxel_command(int argc, char **argv) {
    if (count_positions(argc, argv) < 4) return print_app_usage(argv);
    const char *cfg = argv[3];
    const char *weights = app_position(argc, argv, 4);
    const char *filename = app_position(argc, argv, 5);
    if (!std::strcmp(argv[2], "train")) train_super(cfg, weights);
    else if (!std::strcmp(argv[2], "test")) test_super(cfg, weights, filename);
    else if (!std::strcmp(argv[2], "extract")) std::printf("need OpenCV for extraction\n");
    return QX_EXIT_OK;
}
