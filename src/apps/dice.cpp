// The dice command: a six-class classifier of dice faces, trained with batches loaded on the caller's thread,
// validated on a fixed list and tested on single pictures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_pictures.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "apps/subcommand_refusal.h"
#include "apps/training_loss_guard.h"
#include "core/list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/data_classification.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/core.h"
#include "quillax/data.h"

namespace {
// Trains, validates and tries out a classifier whose outputs stand for the entries of kDiceLabels,
// in that order. run_dice_command reads the line and picks one of three functions, each of which
// checks the network's output count against kFaces before using it. Training and validation read
// fixed list files and share the labels through dice_labels, while testing names its outputs from
// the same table.
constexpr const char *kBackup = "backup/";
constexpr int kFaces = 6;
const char *kDiceLabels[kFaces] = {"face1", "face2", "face3", "face4", "face5", "face6"};

// The cast only fits the loader's char ** parameter: the entries are string literals, so writing
// through the result is undefined behaviour.
char **dice_labels() { return const_cast<char **>(kDiceLabels); }
}  // namespace

void train_dice(const char *cfgfile, const char *weightfile) {
    training_setup t("dice train", cfgfile, weightfile, kBackup,
                     [](const network &n) { require_output_count(n, "dice train", nullptr, kFaces, "dice face"); });
    network &net = t.net;
    float avg_loss = -1;
    const int imgs = 1024;
    // A round is 1024 pictures, so the count resumes from the images the weights have seen: 5120
    // gives 5, and the first round is numbered 6.
    int i = static_cast<int>(*net.seen / imgs);
    path_list plist("data/dice/dice.train.list");
    plist.require_a_readable_picture("dice train");
    char **paths = plist.paths();
    std::printf("%d\n", plist.size());
    // A max_batches of 0 means no limit, and then the final save below is not reached. The test
    // runs between rounds, so a round once begun is completed even if it passes the limit.
    while (net.max_batches == 0 || get_current_batch(net) < net.max_batches) {
        ++i;
        std::clock_t time = std::clock();
        data train = load_classification_data(paths, imgs, plist.size(), dice_labels(), kFaces, net.w, net.h);
        std::printf("Loaded: %lf seconds\n", seconds_since(time));
        time = std::clock();
        float loss = train_network(net, train);
        // The loss is checked before it enters the average and before a checkpoint can be written
        // from these weights.
        stop_on_broken_loss(net, loss, i);
        avg_loss = running_loss(avg_loss, loss, .9f);
        std::printf("%d: %f, %f avg, %lf seconds, %ld images\n", i, static_cast<double>(loss),
                    static_cast<double>(avg_loss), seconds_since(time), static_cast<long>(*net.seen));
        free_data(train);
        if (dice_checkpoint_due(i)) {
            // The rate falls tenfold at each checkpoint, so checkpoint spacing is also the
            // learning rate schedule: .01 becomes .001, then .0001. Changing one changes the
            // other.
            net.learning_rate *= .1f;
            save_weights(net, app_checkpoint(kBackup, t.stem, "_", i, ".weights").c_str());
        }
    }
    save_weights(net, app_checkpoint(kBackup, t.stem, "_final.weights").c_str());
    report_replaced_pictures("dice train");
}

void validate_dice(const char *cfgfile, const char *weightfile) {
    network net = load_app_network(cfgfile, weightfile);
    require_output_count(net, "dice valid", cfgfile, kFaces, "dice face");
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    path_list plist("data/dice/dice.val.list");
    char **paths = plist.paths();
    const int m = plist.size();
    // The whole list is loaded in one go, so memory use grows with its length.
    data val = load_classification_data(paths, m, 0, dice_labels(), kFaces, net.w, net.h);
    // Accuracies are requested with 2 as the last argument, but only the first figure is printed.
    float *acc = network_accuracies(net, val, 2);
    std::printf("Validation Accuracy: %f, %d images\n", static_cast<double>(acc[0]), m);
    free_data(val);
    free_network(net);
}

void test_dice(const char *cfgfile, const char *weightfile, const char *filename) {
    network net = load_test_network(cfgfile, weightfile);
    require_output_count(net, "dice test", cfgfile, kFaces, "dice face");
    // The six faces, or fewer when the network has fewer outputs; an output past the six faces is named by its
    // number.
    const int outputs = get_network_output_size(net);
    const int top = std::min(kFaces, outputs);
    // Room for kFaces entries is enough because top never exceeds it, even when the network has
    // more outputs.
    std::vector<int> indexes(kFaces);
    picture_paths pictures(filename, "Enter Image Path: ");
    std::string path;
    while (pictures.next(path)) {
        image im;
        // A picture that could not be loaded is passed over and the next path is taken. The flag
        // tells the loader whether the path came from the command line or from the prompt.
        if (!load_test_picture(path, filename != nullptr, net.w, net.h, 3, im)) continue;
        float *predictions = network_predict(net, im.data);
        top_k(predictions, outputs, top, indexes.data());
        for (int i = 0; i < top; ++i) {
            const int index = indexes[i];
            const std::string name = index < kFaces ? kDiceLabels[index] : std::to_string(index);
            std::printf("%s: %f\n", name.c_str(), static_cast<double>(predictions[index]));
        }
        free_image(im);
    }
    free_network(net);
}

int run_dice_command(int argc, char **argv) {
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    // strcmp gives 0 on a match, so "test" gets the 6: it alone reads a picture after the weights.
    warn_unread_arguments(argc, argv, std::strcmp(a.subcommand, "test") ? 5 : 6);
    if (!std::strcmp(a.subcommand, "test")) test_dice(a.cfg, a.weights, a.picture);
    else if (!std::strcmp(a.subcommand, "train")) train_dice(a.cfg, a.weights);
    else if (!std::strcmp(a.subcommand, "valid")) validate_dice(a.cfg, a.weights);
    else return refuse_subcommand(argv, "train, valid, test");
    return QX_EXIT_OK;
}
