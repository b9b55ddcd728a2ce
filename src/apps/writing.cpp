// The writing command: a network that predicts a grey picture (the "-label.png" companion of each training
// picture), tested by showing its output thresholded beside the picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "core/random.h"
#include "image/display_stubs.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/data.h"

namespace {
constexpr const char *kBackup = "backup/";

double seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }
}  // namespace

void train_writing(const char *cfgfile, const char *weightfile) {
    training_setup t(cfgfile, weightfile, kBackup);
    network &net = t.net;
    float avg_loss = -1;
    const int imgs = net.batch * net.subdivisions;
    path_list plist("figures.list", true);
    const int N = plist.size();
    std::printf("N: %d\n", N);
    image out = get_network_image(net);
    load_args job{};
    job.w = net.w;
    job.h = net.h;
    job.out_w = out.w;
    job.out_h = out.h;
    job.paths = plist.paths();
    job.n = imgs;
    job.m = N;
    job.type = DATA_WRITING;
    int epoch = static_cast<int>(*net.seen / N);
    background_load load(job);
    load.start();
    while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
        std::clock_t time = std::clock();
        data train = load.take();
        load.start();
        std::printf("Loaded %lf seconds\n", seconds_since(time));
        time = std::clock();
        float loss = train_network(net, train);
        avg_loss = running_loss(avg_loss, loss, .9f);
        std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %ld images\n", get_current_batch(net),
                    static_cast<double>(*net.seen) / N, static_cast<double>(loss), static_cast<double>(avg_loss),
                    static_cast<double>(get_current_rate(net)), seconds_since(time), static_cast<long>(*net.seen));
        free_data(train);
        if (hundredth_iteration(get_current_batch(net)))
            save_weights(
                net,
                app_checkpoint(kBackup, t.stem, "_batch_", get_current_batch(net), ".weights").c_str());
        if (next_epoch(*net.seen, N, &epoch))
            save_weights(net, app_checkpoint(kBackup, t.stem, "_", epoch, ".weights").c_str());
    }
}

void test_writing(const char *cfgfile, const char *weightfile, const char *filename) {
    network net = load_app_network(cfgfile, weightfile);
    set_batch_network(&net, 1);
    qx_srand(2222222);
    picture_paths pictures(filename, "Enter Image Path: ");
    std::string path;
    while (pictures.next(path)) {
        image im = load_image_color(path.c_str(), 0, 0);
        resize_network(&net, im.w, im.h);
        std::printf("%d %d %d\n", im.h, im.w, im.c);
        std::clock_t time = std::clock();
        network_predict(net, im.data);
        std::printf("%s: Predicted in %f seconds.\n", path.c_str(), seconds_since(time));
        image pred = get_network_image(net);
        image upsampled = resize_image(pred, im.w, im.h);
        image thresh = threshold_image(upsampled, .5f);
        show_image(thresh, "prediction");
        show_image(im, "orig");
        wait_key_stub(0);
        close_display_windows_stub();
        free_image(upsampled);
        free_image(thresh);
        free_image(im);
    }
    free_network(net);
}

int run_writing_command(int argc, char **argv) {
    if (count_positions(argc, argv) < 4) return print_app_usage(argv);
    const char *cfg = argv[3];
    const char *weights = app_position(argc, argv, 4);
    const char *filename = app_position(argc, argv, 5);
    if (!std::strcmp(argv[2], "train")) train_writing(cfg, weights);
    else if (!std::strcmp(argv[2], "test")) test_writing(cfg, weights, filename);
    return QX_EXIT_OK;
}
