// The writing command: a network that predicts a grey picture (the "-label.png" companion of each training
// picture), tested by showing its output thresholded beside the picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "apps/training_loss_guard.h"
#include "image/display_stubs.h"
#include "image/image.h"
#include "image/image_checked.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/data.h"

namespace {
// Trains and tests a network whose output is a one-channel picture. Both paths pass
// require_grey_picture along as the check on the network. Training repeats load, step, loss check
// and progress line, with checkpoints by iteration and by epoch; testing predicts one picture,
// enlarges the output to its size and thresholds it for display.
constexpr const char *kBackup = "backup/";

// The output is a grey picture: the training truths are grey pictures of the output's size.
void require_grey_picture(const network &net) { require_output_picture(net, "writing", nullptr, 0, 0, 1); }
}  // namespace

void train_writing(const char *cfgfile, const char *weightfile) {
    training_setup t("writing train", cfgfile, weightfile, kBackup, require_grey_picture);
    network &net = t.net;
    float avg_loss = -1;
    const int imgs = net.batch * net.subdivisions;
    path_list plist("figures.list");
    plist.require_a_readable_picture("writing train");
    const int N = plist.size();
    std::printf("N: %d\n", N);
    image out = get_network_image(net);
    load_args job = app_load_job(net, plist.paths(), N, imgs, DATA_WRITING);
    // The truth pictures are loaded at the size of the network's output, which can differ from its
    // input size.
    job.out_w = out.w;
    job.out_h = out.h;
    // Whole passes already made, so weights that carry a count resume in the right epoch: 2500
    // pictures seen of a list of 1000 give 2.
    int epoch = static_cast<int>(*net.seen / N);
    background_load load(job);
    load.start();
    // A max_batches of 0 means no limit.
    while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
        double seconds = 0;
        float loss = train_next_batch(net, load, &seconds, "Loaded ");
        // Must stay ahead of both saves below, so that a broken step exits before its weights
        // reach a checkpoint.
        stop_on_broken_loss(net, loss, get_current_batch(net));
        avg_loss = running_loss(avg_loss, loss, .9f);
        std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %ld images\n", get_current_batch(net),
                    static_cast<double>(*net.seen) / N, static_cast<double>(loss), static_cast<double>(avg_loss),
                    static_cast<double>(get_current_rate(net)), seconds, static_cast<long>(*net.seen));
        // An iteration can meet both conditions; the "_batch_" in this name keeps the two files
        // apart.
        if (hundredth_iteration(get_current_batch(net)))
            save_weights(
                net,
                app_checkpoint(kBackup, t.stem, "_batch_", get_current_batch(net), ".weights").c_str());
        // next_epoch gets epoch by address, and the name is built after it returns, so the file
        // carries the value it leaves there.
        if (next_epoch(*net.seen, N, &epoch))
            save_weights(net, app_checkpoint(kBackup, t.stem, "_", epoch, ".weights").c_str());
    }
    free_data(load.take());
    report_replaced_pictures("writing train");
}

void test_writing(const char *cfgfile, const char *weightfile, const char *filename) {
    test_at_picture_size(cfgfile, weightfile, filename, [](network &net, image im, const std::string &path) {
        std::printf("%d %d %d\n", im.h, im.w, im.c);
        predict_timed(net, im.data, path);
        image pred = get_network_image(net);
        // Resizing comes before thresholding, so that the picture shown holds the threshold's own
        // output and not values blended by a later resize.
        image upsampled = resize_image(pred, im.w, im.h);
        image thresh = threshold_image(upsampled, .5f);
        show_image_or_exit(thresh, "prediction");
        show_image_or_exit(im, "orig");
        wait_key_stub(0);
        close_display_windows_stub();
        // The callback frees the picture it was given as well as the two it made; pred comes from
        // the network and is not freed here.
        free_image(upsampled);
        free_image(thresh);
        free_image(im);
    }, require_grey_picture);
}

int run_writing_command(int argc, char **argv) {
    return run_train_test_command(argc, argv, train_writing, test_writing);
}
