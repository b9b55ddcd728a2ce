// The captcha command: its training loop with the truth fix-up, the ranked test and the comma-separated
// validation lines.
#include "apps/app_lists.h"
#include "apps/captcha.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/app_network_fit.h"
#include "apps/app_pictures.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/subcommand_refusal.h"
#include "apps/training_loss_guard.h"
#include "core/list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/core.h"
#include "quillax/data.h"

namespace {
constexpr const char *kNamesFile = "data/captcha/reimgs.labels.list";
constexpr const char *kBackup = "imagenet_backup/";
constexpr int kTruthNames = 13;
constexpr float kNoTruth = -1234;

// The class names file, with its real count.
struct captcha_names {
    char **names = nullptr;
    int count = 0;
    captcha_names() { names = get_label_names_counted(kNamesFile, &count); }
    ~captcha_names() { free_ptrs(reinterpret_cast<void **>(names), count); }
    std::string name(int i) const { return i < count ? names[i] : std::to_string(i); }
};
}  // namespace

void fix_captcha_data_labels(data d, int mode) {
    for (int i = 0; i < d.y.rows; ++i) {
        float *t = d.y.vals[i];
        for (int j = 0; j + 1 < d.y.cols; j += 2) {
            if (mode) {
                if (t[j] == 0) t[j] = t[j + 1] = kNoTruth;
                else if (t[j + 1] != 0) t[j] = 0;
            } else {
                t[j + 1] = t[j] != 0 ? 0 : 1;
            }
        }
    }
}

int captcha_truth(const char *path, char **names, int name_count) {
    int truth = -1;
    for (int i = 0; i < std::min(kTruthNames, name_count); ++i)
        if (std::strstr(path, names[i])) truth = i;
    return truth;
}

bool captcha_checkpoint_due(int iteration) { return iteration % 100 == 0; }

namespace {
void fix_training_labels(data d) { fix_captcha_data_labels(d, 1); }
}  // namespace

void train_captcha(const char *cfgfile, const char *weightfile) {
    training_setup t("captcha train", cfgfile, weightfile, kBackup, [](const network &n) {
        require_output_count(n, "captcha train", nullptr, QX_CAPTCHA_CLASSES, "letter");
    });
    network &net = t.net;
    float avg_loss = -1;
    const int imgs = 1024;
    int i = static_cast<int>(*net.seen / imgs);
    captcha_names labels;
    // The loader looks up every one of the 26 class names in each path.
    if (labels.count < QX_CAPTCHA_CLASSES) {
        std::fprintf(stderr, "captcha: %s names %d classes, %d needed\n", kNamesFile, labels.count,
                     QX_CAPTCHA_CLASSES);
        std::exit(QX_EXIT_FAILED);
    }
    path_list plist("data/captcha/reimgs.solved.list");
    plist.require_a_readable_picture("captcha train");
    std::printf("%d\n", plist.size());
    load_args job = app_load_job(net, plist.paths(), plist.size(), imgs, DATA_CLASSIFICATION_AUGMENTED);
    job.classes = QX_CAPTCHA_CLASSES;
    job.labels = labels.names;
    // The augmented loader scales each picture to a side drawn from the crop range: left at 0 it would scale
    // every picture to nothing. The network's range (by default its width to twice that) is used.
    job.min_crop = net.min_crop;
    job.max_crop = net.max_crop;
    {
        background_load load(job);
        load.start();
        while (net.max_batches == 0 || get_current_batch(net) < net.max_batches) {
            ++i;
            double seconds = 0;
            float loss = train_next_batch(net, load, &seconds, "Loaded: ", fix_training_labels);
            stop_on_broken_loss(net, loss, i);
            avg_loss = running_loss(avg_loss, loss, .9f);
            std::printf("%d: %f, %f avg, %lf seconds, %ld images\n", i, static_cast<double>(loss),
                        static_cast<double>(avg_loss), seconds, static_cast<long>(*net.seen));
            if (captcha_checkpoint_due(i))
                save_weights(net, app_checkpoint(kBackup, t.stem, "_", i, ".weights").c_str());
        }
    }
    save_weights(net, app_checkpoint(kBackup, t.stem, "_final.weights").c_str());
    report_replaced_pictures("captcha train");
}

void test_captcha(const char *cfgfile, const char *weightfile, const char *filename) {
    network net = load_test_network(cfgfile, weightfile);
    require_output_count(net, "captcha test", cfgfile, QX_CAPTCHA_CLASSES, "letter");
    captcha_names labels;
    // Ranked over the outputs there are; a class the names file lacks is named by its number.
    const int ranked = std::min(QX_CAPTCHA_CLASSES, get_network_output_size(net));
    std::vector<int> indexes(static_cast<std::size_t>(std::max(ranked, 1)));
    picture_paths pictures(filename, nullptr);
    std::string path;
    while (pictures.next(path)) {
        image im;
        if (!load_test_picture(path, filename != nullptr, net.w, net.h, 3, im)) continue;
        float *predictions = network_predict(net, im.data);
        top_k(predictions, get_network_output_size(net), ranked, indexes.data());
        for (int i = 0; i < ranked; ++i) {
            if (i != 0) std::printf(", ");
            std::printf("%s %f", labels.name(indexes[i]).c_str(), static_cast<double>(predictions[indexes[i]]));
        }
        std::printf("\n");
        std::fflush(stdout);
        free_image(im);
    }
    free_network(net);
}

int validate_captcha(const char *cfgfile, const char *weightfile, const char *filename) {
    captcha_names labels;
    network net = load_app_network(cfgfile, weightfile);
    require_output_count(net, "captcha valid", cfgfile, QX_CAPTCHA_CLASSES, "letter");
    path_list plist("data/captcha/reimgs.fg.list");
    char **paths = plist.paths();
    const int N = plist.size();
    set_batch_network(&net, 1);
    qx_srand(2222222);
    const int outputs = get_network_output_size(net);
    int status = QX_EXIT_OK;
    for (int i = 0; i < N; ++i) {
        if (i % 100 == 0) std::fprintf(stderr, "%d\n", i);
        image im = load_image_color(paths[i], net.w, net.h);
        float *predictions = network_predict(net, im.data);
        free_image(im);
        const int truth = captcha_truth(paths[i], labels.names, labels.count);
        if (truth == -1) {
            std::fprintf(stderr, "bad: %s\n", paths[i]);
            status = QX_EXIT_FAILED;
            break;
        }
        std::printf("%d, ", truth);
        for (int j = 0; j < outputs; ++j) {
            if (j != 0) std::printf(", ");
            std::printf("%f", static_cast<double>(predictions[j]));
        }
        std::printf("\n");
        std::fflush(stdout);
        if (filename) break;
    }
    free_network(net);
    return status;
}

int run_captcha_command(int argc, char **argv) {
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    warn_unread_arguments(argc, argv, std::strcmp(a.subcommand, "train") ? 6 : 5);
    if (!std::strcmp(a.subcommand, "train")) train_captcha(a.cfg, a.weights);
    else if (!std::strcmp(a.subcommand, "test")) test_captcha(a.cfg, a.weights, a.picture);
    else if (!std::strcmp(a.subcommand, "valid")) return validate_captcha(a.cfg, a.weights, a.picture);
    else return refuse_subcommand(argv, "train, test, valid");
    return QX_EXIT_OK;
}
