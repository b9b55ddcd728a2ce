// The super and voxel commands: a network whose output is a picture four times the input's size, trained on
// crops of ImageNet pictures scaled down, and tested on whole pictures (the network resized to each).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/small_apps.h"
#include "apps/subcommand_refusal.h"
#include "image/image.h"
#include "image/image_checked.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/data.h"

namespace {
constexpr const char *kBackup = "backup/";
// The two words of the command: what a refusal names is the word typed.
constexpr char kSuper[] = "super";
constexpr char kVoxel[] = "voxel";

void save_super_checkpoints(network net, const char *stem, int i) {
    if (super_numbered_checkpoint_due(i)) save_weights(net, app_checkpoint(kBackup, stem, "_", i, ".weights").c_str());
    if (super_backup_due(i)) save_weights(net, app_checkpoint(kBackup, stem, ".backup").c_str());
}
// The output picture is the input four times as wide and high, in colour: the training truths are such pictures.
template <const char *Word>
void require_super_picture(const network &net) {
    require_output_picture(net, Word, nullptr, 4 * net.w, 4 * net.h, 3);
}

// super and voxel train alike; Word names the word in the refusals.
template <const char *Word>
void train_as(const char *cfgfile, const char *weightfile) {
    const std::string command = std::string(Word) + " train";
    training_setup t(command.c_str(), cfgfile, weightfile, kBackup, require_super_picture<Word>, false);
    network &net = t.net;
    path_list plist("data/imagenet/imagenet1k.train.list");
    plist.require_a_readable_picture(command.c_str());
    load_args job = app_load_job(net, plist.paths(), plist.size(), net.batch * net.subdivisions, DATA_SUPER);
    job.scale = 4;
    background_load load(job);
    load.start();
    run_counted_steps(net, load, t.stem, save_super_checkpoints);
    save_weights(net, app_checkpoint(kBackup, t.stem, "_final.weights").c_str());
    free_data(load.take());
    report_replaced_pictures(command.c_str());
}

template <const char *Word>
void test_as(const char *cfgfile, const char *weightfile, const char *filename) {
    test_at_picture_size(
        cfgfile, weightfile, filename,
        [](network &net, image im, const std::string &path) {
            std::printf("%d %d\n", im.w, im.h);
            predict_timed(net, im.data, path);
            save_image_or_exit(get_network_image(net), "out");
            free_image(im);
        },
        require_super_picture<Word>);
}
}  // namespace

void train_super(const char *cfgfile, const char *weightfile) { train_as<kSuper>(cfgfile, weightfile); }

void test_super(const char *cfgfile, const char *weightfile, const char *filename) {
    test_as<kSuper>(cfgfile, weightfile, filename);
}

int run_super_command(int argc, char **argv) { return run_train_test_command(argc, argv, train_super, test_super); }

// voxel is super with one more word.
int run_voxel_command(int argc, char **argv) {
    if (count_positions(argc, argv) >= 4 && !std::strcmp(argv[2], "extract")) {
        std::printf("need OpenCV for extraction\n");
        return QX_EXIT_OK;
    }
    if (count_positions(argc, argv) >= 4 && std::strcmp(argv[2], "train") && std::strcmp(argv[2], "test"))
        return refuse_subcommand(argv, "train, test, extract");
    return run_train_test_command(argc, argv, train_as<kVoxel>, test_as<kVoxel>);
}
