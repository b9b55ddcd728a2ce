// The CIFAR-10 command's dispatch, its training loops (plain and distilled) and the extraction to PNG pictures.
#include "apps/cifar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "apps/app_network_fit.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/subcommand_refusal.h"
#include "apps/training_loss_guard.h"
#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/data_sets.h"
#include "image/image.h"
#include "image/image_checked.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/core.h"
#include "quillax/data.h"

namespace {
constexpr const char *kBackup = "backup/";
constexpr const char *kClassNames[QX_CIFAR_CLASSES] = {"airplane", "automobile", "bird",  "cat",  "deer",
                                                       "dog",      "frog",       "horse", "ship", "truck"};

// The common start of the two trainers: the trainer's set-up on a CIFAR network, then the class names read (as the
// data set's companion file, though the loop needs none).
struct cifar_trainer : training_setup {
    cifar_trainer(const char *command, const char *cfgfile, const char *weightfile)
        : training_setup(command, cfgfile, weightfile, kBackup, require_cifar_network) {
        int count = 0;
        char **names = get_label_names_counted("data/cifar/labels.txt", &count);
        free_ptrs(reinterpret_cast<void **>(names), count);
    }
};
}  // namespace

void cifar_training_loop(network net, data train, const char *backup, const char *stem, int images_per_epoch) {
    float avg_loss = -1;
    int epoch = static_cast<int>(*net.seen / images_per_epoch);
    while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
        std::clock_t time = std::clock();
        float loss = train_network_sgd(net, train, 1);
        apply_network_update(net);
        stop_on_broken_loss(net, loss, get_current_batch(net));
        avg_loss = running_loss(avg_loss, loss, .95f);
        std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %ld images\n", get_current_batch(net),
                    static_cast<double>(*net.seen) / images_per_epoch, static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)),
                    seconds_since(time), static_cast<long>(*net.seen));
        if (static_cast<int>(*net.seen / images_per_epoch) > epoch) {
            epoch = static_cast<int>(*net.seen / images_per_epoch);
            save_weights(net, app_checkpoint(backup, stem, "_", epoch, ".weights").c_str());
        }
        if (get_current_batch(net) % 100 == 0) save_weights(net, app_checkpoint(backup, stem, ".backup").c_str());
    }
    save_weights(net, app_checkpoint(backup, stem, ".weights").c_str());
}

bool blend_distill_truths(data train, matrix ensemble) {
    if (ensemble.rows != train.y.rows || ensemble.cols != train.y.cols) {
        std::fprintf(stderr, "cifar distill: results/ensemble.csv holds %d x %d values, the training set %d x %d\n",
                     ensemble.rows, ensemble.cols, train.y.rows, train.y.cols);
        return false;
    }
    scale_matrix(ensemble, .9f);
    scale_matrix(train.y, .1f);
    matrix_add_matrix(ensemble, train.y);
    return true;
}

void require_cifar_network(const network &net) {
    if (net.w != 32 || net.h != 32 || net.c != 3) {
        std::fprintf(stderr, "cifar: the network must take 32 x 32 x 3 pictures, not %d x %d x %d\n", net.w, net.h,
                     net.c);
        std::exit(QX_EXIT_FAILED);
    }
    require_output_count(net, "cifar", nullptr, QX_CIFAR_CLASSES, "CIFAR-10 class");
}

std::string cifar_picture_name(const char *folder, int index, int class_index) {
    return std::string(folder) + "/" + std::to_string(index) + "_" + kClassNames[class_index];
}

void save_cifar_pictures(data d, const char *folder) {
    for (int i = 0; i < d.X.rows; ++i) {
        image im = float_to_image(32, 32, 3, d.X.vals[i]);
        const int cls = array_argmax(d.y.vals[i], QX_CIFAR_CLASSES);
        save_image_png_or_exit(im, cifar_picture_name(folder, i, cls).c_str());
    }
}

void train_cifar(const char *cfgfile, const char *weightfile) {
    cifar_trainer t("cifar train", cfgfile, weightfile);
    data train = load_cifar10_all();
    cifar_training_loop(t.net, train, kBackup, t.stem, QX_CIFAR_TRAIN_IMAGES);
    free_data(train);
}

void train_cifar_distill(const char *cfgfile, const char *weightfile) {
    cifar_trainer t("cifar distill", cfgfile, weightfile);
    data train = load_cifar10_all();
    matrix soft = csv_to_matrix("results/ensemble.csv");
    const bool blended = blend_distill_truths(train, soft);
    free_matrix(soft);
    if (!blended) {
        free_data(train);
        std::exit(QX_EXIT_FAILED);
    }
    cifar_training_loop(t.net, train, kBackup, t.stem, QX_CIFAR_TRAIN_IMAGES);
    free_data(train);
}

void extract_cifar() {
    // Both folders are checked before the 60000 pictures are read and written.
    require_writable_folder("data/cifar/train");
    require_writable_folder("data/cifar/test");
    data train = load_cifar10_all();
    data test = load_cifar10_batch("data/cifar/cifar-10-batches-bin/test_batch.bin");
    save_cifar_pictures(train, "data/cifar/train");
    save_cifar_pictures(test, "data/cifar/test");
    free_data(train);
    free_data(test);
}

int run_cifar_command(int argc, char **argv) {
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    warn_unread_arguments(argc, argv, 5);
    const char *cfg = a.cfg, *weights = a.weights, *word = a.subcommand;
    if (!std::strcmp(word, "train")) train_cifar(cfg, weights);
    else if (!std::strcmp(word, "extract")) extract_cifar();
    else if (!std::strcmp(word, "distill")) train_cifar_distill(cfg, weights);
    else if (!std::strcmp(word, "test")) test_cifar(cfg, weights);
    else if (!std::strcmp(word, "multi")) test_cifar_multi(cfg, weights);
    else if (!std::strcmp(word, "csv")) test_cifar_csv(cfg, weights);
    else if (!std::strcmp(word, "csvtrain")) test_cifar_csvtrain(cfg, weights);
    else if (!std::strcmp(word, "eval")) return eval_cifar_csv();
    else return refuse_subcommand(argv, "train, extract, distill, test, multi, csv, csvtrain, eval");
    return QX_EXIT_OK;
}
