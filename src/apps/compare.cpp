// The comparison command's dispatch, its training loop on picture pairs and its validation against truth pairs.
#include "apps/compare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/subcommand_refusal.h"
#include "apps/training_loss_guard.h"
#include "core/list.h"
#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/weights.h"
#include "quillax/core.h"
#include "quillax/data.h"

namespace {
constexpr const char *kBackup = "backup/";
constexpr const char *kTrainList = "data/compare.train.list";
constexpr const char *kValidList = "data/compare.val.list";
}  // namespace

int compare_part_first_line(int part, int pair_count) { return 2 * (part * pair_count / 10); }
// The difference between two neighbouring starts, so the ten parts meet without gap or overlap and
// add up to pair_count. With 25 pairs they hold 2 and 3 in turn; with fewer than ten, some hold
// none.
int compare_part_pairs(int part, int pair_count) { return (part + 1) * pair_count / 10 - part * pair_count / 10; }
// Evaluated left to right in whole numbers: 83 gives 747, 74, 37 and then 74, while 17 gives 15
// and then 14. A field of 2 falls to 0 and stays there.
int battle_next_field(int field) { return field * 9 / 10 / 2 * 2; }
bool compare_minor_checkpoint_due(int minor) { return minor % 100 == 0; }
bool compare_rate_drop_due(int epoch) { return epoch % 22 == 0; }

bool compare_network_takes_pairs(const network &net) {
    if (net.c == 6 && net.w > 0 && net.h > 0) return true;
    std::fprintf(stderr, "compare: the network must take two pictures as 6 channels, not %d\n", net.c);
    return false;
}

namespace {
// A pair network that also gives the two scores of every class.
void require_pair_network(const network &net) {
    if (!compare_network_takes_pairs(net)) std::exit(QX_EXIT_FAILED);
    require_output_count(net, "compare", nullptr, 2 * QX_COMPARE_CLASSES, "picture of a pair and class");
}

// The pair lists hold two lines a pair; a list with a single line has no pair to train on or to check.
void require_a_pair(const path_list &list, const char *file) {
    if (list.size() < 2) refuse_empty_file(file, "pair of pictures");
}

load_args compare_job(const network &net, char **paths, int m, int n) {
    load_args job = app_load_job(net, paths, m, n, DATA_COMPARE);
    job.classes = QX_COMPARE_CLASSES;
    return job;
}
}  // namespace

void train_compare(const char *cfgfile, const char *weightfile) {
    training_setup t("compare train", cfgfile, weightfile, kBackup, require_pair_network);
    network &net = t.net;
    const char *stem = t.stem;
    float avg_loss = -1;
    path_list list(kTrainList);
    const int N = list.size();
    std::printf("%d\n", N);
    // Must come before the epoch is worked out below, which divides by N and would divide by zero
    // on an empty list.
    require_a_pair(list, kTrainList);
    list.require_a_readable_picture("compare train");
    background_load load(compare_job(net, list.paths(), N, 1024));
    load.start();
    // Counts passes over the list from the pictures already seen, so weights that carry a count
    // resume at their epoch: 50000 seen with 2000 lines is epoch 25. N is in lines, not pairs.
    int epoch = static_cast<int>(*net.seen / N);
    int minor = 0;
    while (net.max_batches == 0 || get_current_batch(net) < net.max_batches) {
        ++minor;
        double seconds = 0;
        float loss = train_next_batch(net, load, &seconds);
        // Stands ahead of the averaging and the saves, so a loss that stops the run reaches
        // neither.
        stop_on_broken_loss(net, loss, get_current_batch(net));
        avg_loss = running_loss(avg_loss, loss, .9f);
        std::printf("%.3f: %f, %f avg, %lf seconds, %ld images\n", static_cast<double>(*net.seen) / N,
                    static_cast<double>(loss), static_cast<double>(avg_loss), seconds, static_cast<long>(*net.seen));
        if (compare_minor_checkpoint_due(minor)) {
            std::string name = app_checkpoint(kBackup, stem, "_", epoch, "_minor_");
            name.append(std::to_string(minor));
            name.append(".weights");
            save_weights(net, name.c_str());
        }
        // The epoch is read from the count again instead of being raised by one, so a batch larger
        // than the list may skip numbers.
        if (static_cast<int>(*net.seen / N) > epoch) {
            epoch = static_cast<int>(*net.seen / N);
            minor = 0;
            save_weights(net, app_checkpoint(kBackup, stem, "_", epoch, ".weights").c_str());
            // Asked only on the step that enters an epoch; asked at every step, it would cut the
            // rate again and again through epoch 22.
            if (compare_rate_drop_due(epoch)) net.learning_rate *= .1f;
        }
    }
    save_weights(net, app_checkpoint(kBackup, stem, "_final.weights").c_str());
    free_data(load.take());
    report_replaced_pictures("compare train");
}

void validate_compare(const char *cfgfile, const char *weightfile) {
    network net = load_app_network(cfgfile, weightfile);
    require_pair_network(net);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    path_list list(kValidList);
    require_a_pair(list, kValidList);
    // Whole pairs: an odd last line is left out.
    const int N = list.size() / 2;
    // Parts are placed by pairs, so that every part starts on the first picture of a pair.
    auto part_job = [&](int p) {
        return compare_job(net, list.paths() + compare_part_first_line(p, N), 0, compare_part_pairs(p, N));
    };
    int correct = 0, total = 0;
    background_load load(part_job(0));
    load.start();
    // Part i - 1 is scored while part i loads in the background, so the next load is started
    // before the prediction.
    for (int i = 1; i <= 10; ++i) {
        std::clock_t time = std::clock();
        data val = load.take();
        if (i != 10) {
            load.args() = part_job(i);
            load.start();
        }
        std::printf("Loaded: %d images in %lf seconds\n", val.X.rows, seconds_since(time));
        time = std::clock();
        if (val.X.rows > 0) {
            matrix pred = network_predict_data(net, val);
            for (int j = 0; j < val.y.rows; ++j) {
                for (int k = 0; k < QX_COMPARE_CLASSES; ++k) {
                    const float *t = val.y.vals[j], *o = pred.vals[j];
                    // Equal truth values name no winner, so the class counts neither for nor
                    // against the network.
                    if (t[2 * k] == t[2 * k + 1]) continue;
                    ++total;
                    // Compares only which score is greater, not the values: truth 1, 0 and output
                    // .7, .2 agree since both tests are false. Equal outputs count as a win for
                    // the first picture.
                    if ((t[2 * k + 1] > t[2 * k]) == (o[2 * k + 1] > o[2 * k])) ++correct;
                }
            }
            free_matrix(pred);
        }
        // correct and total run on across the parts, so the last line is the result for the whole
        // list. While total is 0 the floating-point division prints nan.
        std::printf("%d: Acc: %f, %lf seconds, %d images\n", i, static_cast<double>(correct) / total,
                    seconds_since(time), val.X.rows);
        free_data(val);
    }
    free_network(net);
}

int run_compare_command(int argc, char **argv) {
    app_line a;
    if (!read_app_line(argc, argv, &a)) return QX_EXIT_USAGE;
    warn_unread_arguments(argc, argv, 5);
    if (!std::strcmp(a.subcommand, "train")) train_compare(a.cfg, a.weights);
    else if (!std::strcmp(a.subcommand, "valid")) validate_compare(a.cfg, a.weights);
    else if (!std::strcmp(a.subcommand, "sort")) SortMaster3000(a.cfg, a.weights);
    else if (!std::strcmp(a.subcommand, "battle")) BattleRoyaleWithCheese(a.cfg, a.weights);
    else return refuse_subcommand(argv, "train, valid, sort, battle");
    return QX_EXIT_OK;
}
