// The tag command: a network that predicts the tags of a picture (tag numbers listed in a text file beside each
// training picture), trained on augmented crops and tested on pictures scaled to the network's width.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "data/data.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/core.h"
#include "quillax/data.h"

namespace {
// Training pulls batches from a background loader, steps the network, and saves by epoch, by
// iteration and at the end. The epoch is derived from the network's count of seen images, so a
// resumed run continues its numbering. Testing reshapes the network to each scaled picture and
// prints the highest outputs with their tag names. The command handler at the end picks between
// the two.
constexpr const char *kBackup = "backup/";
}  // namespace

void train_tag(const char *cfgfile, const char *weightfile, int clear) {
    training_setup t("tag train", cfgfile, weightfile, kBackup);
    network &net = t.net;
    // The counters must be reset before epoch is computed from seen below, or the old epoch number
    // would hold back the first epoch saves.
    if (clear) {
        *net.seen = 0;
        *net.current_iteration = 0;
    }
    float avg_loss = -1;
    const int imgs = 1024;
    path_list plist("tag/train.list");
    plist.require_a_readable_picture("tag train");
    std::printf("%d\n", plist.size());
    const int N = plist.size();
    // Each load asks for 1024 pictures, whatever batch and subdivisions the cfg sets.
    load_args job = app_load_job(net, plist.paths(), N, imgs, DATA_TAG);
    job.min_crop = net.w;
    job.max_crop = net.max_crop;
    job.crop_size = net.w;
    // One class per network output, so the label width follows the cfg rather than a names file.
    job.classes = net.outputs;
    job.angle = net.angle;
    job.exposure = net.exposure;
    job.saturation = net.saturation;
    job.hue = net.hue;
    std::fprintf(stderr, "%d classes\n", net.outputs);
    // Starting from the epochs already done avoids saving one again on resume: seen 25000 with
    // 10000 pictures gives 2, and the next epoch save is "_3".
    int epoch = static_cast<int>(*net.seen / N);
    {
        background_load load(job);
        load.start();
        // A max_batches of 0 means no limit, so the loop then has no normal end and the final save
        // is not reached.
        while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
            double seconds = 0;
            float loss = train_next_batch(net, load, &seconds);
            stop_on_broken_loss(net, loss, get_current_batch(net));
            avg_loss = running_loss(avg_loss, loss, .9f);
            std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %ld images\n", get_current_batch(net),
                        static_cast<double>(*net.seen) / N, static_cast<double>(loss), static_cast<double>(avg_loss),
                        static_cast<double>(get_current_rate(net)), seconds, static_cast<long>(*net.seen));
            // Epoch numbers can be skipped on a short list: if seen goes from 0 to 1024 with 500
            // pictures, epoch becomes 2 and no "_1" is written.
            if (next_epoch(*net.seen, N, &epoch))
                save_weights(net, app_checkpoint(kBackup, t.stem, "_", epoch, ".weights").c_str());
            // This name carries no number, so each save replaces the last one.
            if (hundredth_iteration(get_current_batch(net)))
                save_weights(net, app_checkpoint(kBackup, t.stem, ".backup").c_str());
        }
        save_weights(net, app_checkpoint(kBackup, t.stem, ".weights").c_str());
    }  // the load in flight is joined and its batch freed here
    report_replaced_pictures("tag train");
}

void test_tag(const char *cfgfile, const char *weightfile, const char *filename) {
    network net = load_test_network(cfgfile, weightfile);
    int name_count = 0;
    char **names = get_label_names_counted("data/tags.txt", &name_count);
    require_output_count(net, "tag test", cfgfile, name_count, "tag named in data/tags.txt");
    std::vector<int> indexes(10);
    picture_paths pictures(filename, "Enter Image Path: ");
    std::string path;
    while (pictures.next(path)) {
        image im;
        // A picture that fails to load is skipped before anything is allocated from it.
        if (!load_test_picture(path, filename != nullptr, 0, 0, 3, im)) continue;
        image r = resize_min(im, net.w);
        resize_network(&net, r.w, r.h);
        std::printf("%d %d\n", r.w, r.h);
        float *predictions = predict_timed(net, r.data, path);
        // The ten best of the outputs there are; a tag the names file lacks is named by its number.
        const int outputs = get_network_output_size(net);
        // The cap of 10 matches the size of indexes, and a network with 4 outputs lists just 4.
        const int top = std::min(10, outputs);
        top_k(predictions, outputs, top, indexes.data());
        for (int i = 0; i < top; ++i) {
            const int index = indexes[i];
            const std::string name = index < name_count ? names[index] : std::to_string(index);
            std::printf("%.1f%%: %s\n", static_cast<double>(predictions[index] * 100), name.c_str());
        }
        // The resized picture may share its pixels with the original, and freeing both would then
        // release the same memory twice.
        if (r.data != im.data) free_image(r);
        free_image(im);
    }
    free_ptrs(reinterpret_cast<void **>(names), name_count);
    free_network(net);
}

int run_tag_command(int argc, char **argv) {
    const int clear = find_flag_argument(argc, argv, "-clear");
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    // Test reads a sixth position, the picture, while train stops at the fifth, the weights. An
    // unknown subcommand is counted like train and refused below.
    warn_unread_arguments(argc, argv, std::strcmp(a.subcommand, "test") ? 5 : 6);
    if (!std::strcmp(a.subcommand, "train")) train_tag(a.cfg, a.weights, clear);
    else if (!std::strcmp(a.subcommand, "test")) test_tag(a.cfg, a.weights, a.picture);
    else return refuse_subcommand(argv, "train, test");
    return QX_EXIT_OK;
}
