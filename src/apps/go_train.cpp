// Training a Go policy network on random records with random symmetries, and measuring its top-move accuracy.
// Checkpoints go to "backup/", each written under a temporary name and renamed by the weights writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/detector_train.h"
#include "apps/go.h"
#include "apps/go_engine.h"
#include "apps/training_loss_guard.h"
#include "core/random.h"
#include "core/utils.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {

// Trains a network to predict the move of a recorded Go position and measures how often its
// strongest answer is that move. Training draws random records into batch buffers, runs a step on
// them, and lets a separate rule decide which checkpoints fall due; the sample and image counter
// kept in the network drives both the weight updates and the epochs. Validation walks the test
// records once, in order, without altering them by symmetries.
constexpr const char *kBackup = "backup";
constexpr const char *kTrainRecords = "backup/go.train";
constexpr const char *kTestRecords = "backup/go.test";

}  // namespace

// Runs one batch and updates the weights when a whole group of subdivisions is complete. With
// batch 4 and 2 subdivisions, a seen count of 4 gives 1 % 2 = 1 and no update, while 8 gives 2 % 2
// = 0 and an update. The caller learns through updated whether the iteration number has moved.
float go_train_step(network net, float *x, float *y, bool *updated) {
    const float loss = train_network_datum(net, x, y);
    *updated = (*net.seen / static_cast<uint64_t>(net.batch)) % static_cast<uint64_t>(net.subdivisions) == 0;
    if (*updated) {
        *net.current_iteration += 1;
        // The iteration is raised first, so the update already runs under the new number.
        if (net.gpu_index >= 0) update_network_gpu(net); else update_network(net);
    }
    return loss;
}

namespace {

go_records load_records_or_stop(const char *path) {
    go_records records = load_go_moves(path);
    // Sampling from nothing would divide by zero.
    if (records.n == 0) refuse_empty_file(path, "game record with a move on the board");
    return records;
}

void print_rates(network net) {
    std::printf("Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                static_cast<double>(net.momentum), static_cast<double>(net.decay));
}

// "backup/<stem><suffix>", with "_<number>" before the suffix when number is not negative.
std::string backup_path(const char *stem, const char *suffix, long long number = -1) {
    // The 32 spare bytes hold the slash, the underscore, up to 19 digits of a long long and the
    // terminator. Stem "go", suffix ".weights" and number 3 give "backup/go_3.weights".
    std::vector<char> path(std::strlen(kBackup) + std::strlen(stem) + std::strlen(suffix) + 32);
    if (number < 0) std::snprintf(path.data(), path.size(), "%s/%s%s", kBackup, stem, suffix);
    else std::snprintf(path.data(), path.size(), "%s/%s_%lld%s", kBackup, stem, number, suffix);
    return path.data();
}

// The batch buffers hold GO_POINTS values for each sample on both sides, so a network of another
// size would not match them.
void check_go_network(network net, const char *cfgfile) {
    const int inputs = get_network_input_size(net), outputs = get_network_output_size(net);
    if (inputs != GO_POINTS || outputs != GO_POINTS) {
        QX_FATAL_AT("%s: a Go network reads and gives %d values (one per cell), not %d and %d", cfgfile, GO_POINTS,
                    inputs, outputs);
    }
}

}  // namespace

// Fills n samples, each a board in inputs and a one-hot target in truths; both arrays need n *
// GO_POINTS floats. Records are drawn independently, so one can appear twice in a batch.
void random_go_moves(go_records records, float *inputs, float *truths, int n) {
    std::memset(truths, 0, static_cast<size_t>(n) * GO_POINTS * sizeof(float));
    for (int i = 0; i < n; ++i) {
        // 45 random bits: every record of a large file can be drawn.
        const char *record = records.data[random_below(static_cast<unsigned>(records.n))];
        // The first two bytes are row and column: on a board 19 wide, row 3 and column 4 give cell
        // 61. The casts make the result the same whether plain char is signed or not.
        const int move = static_cast<signed char>(record[0]) * GO_SIZE + static_cast<signed char>(record[1]);
        float *input = inputs + static_cast<size_t>(i) * GO_POINTS;
        float *truth = truths + static_cast<size_t>(i) * GO_POINTS;
        truth[move] = 1;
        string_to_board(record + 2, input);
        // The cell of the answer is emptied, so the board cannot give the move away should the
        // record already show a stone there.
        input[move] = 0;
        // A flip or none and four rotations give the eight symmetries of the square. Board and
        // target get the same pair, or the target would point at another cell.
        const int flip = qx_rand() % 2;
        const int turns = qx_rand() % 4;
        // Nothing is copied back afterwards: the flips and turns have to act on the caller's
        // arrays through these images.
        image in = float_to_image(GO_SIZE, GO_SIZE, 1, input);
        image out = float_to_image(GO_SIZE, GO_SIZE, 1, truth);
        if (flip) {
            flip_image(in);
            flip_image(out);
        }
        rotate_image_quarter_turns(in, turns);
        rotate_image_quarter_turns(out, turns);
    }
}

go_checkpoints go_checkpoints_due(int iteration, long long seen, int records, int epoch) {
    go_checkpoints due{};
    // The division gives the finished passes over the records: 2500 seen of 1000 is 2, due if the
    // last saved epoch is 1. Zero records never make an epoch due.
    due.epoch = records > 0 && seen / records > epoch;
    // Iteration 0 passes both remainder tests too, so the caller also asks whether the weights
    // were just updated.
    due.backup = iteration % 100 == 0;
    due.numbered_backup = iteration % 10000 == 0;
    return due;
}

void train_go(const char *cfgfile, const char *weightfile) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    // Checked before anything is loaded: a run must not die at its first save.
    if (!backup_folder_writable(kBackup)) fatal_file_error("backup/");
    char *stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    network net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    check_go_network(net, cfgfile);
    require_trainable(net, "go train", cfgfile, {GO_POINTS, "a game record's move"}, true);
    print_rates(net);
    std::vector<float> inputs(static_cast<size_t>(net.batch) * GO_POINTS), truths(inputs.size());
    go_records records = load_records_or_stop(kTrainRecords);
    const int n = records.n;
    // Taken from the count in the loaded weights, so a resumed run does not save its earlier
    // epochs again.
    int epoch = static_cast<int>(*net.seen / static_cast<uint64_t>(n));
    // The value -1 marks that no loss has been seen; the first loss then becomes the average
    // itself instead of being mixed with a made-up start.
    float avg_loss = -1;
    // A max_batches of 0 sets no limit.
    while (get_current_batch(net) < net.max_batches || net.max_batches == 0) {
        const double start = current_time_seconds();
        random_go_moves(records, inputs.data(), truths.data(), net.batch);
        bool updated = false;
        const float loss = go_train_step(net, inputs.data(), truths.data(), &updated) / static_cast<float>(net.batch);
        // Comes ahead of the saves below, so the loss is examined before this step's weights can
        // reach a checkpoint.
        stop_on_broken_loss(net, loss, get_current_batch(net));
        if (avg_loss == -1) avg_loss = loss;
        // After an average of 2.0, a loss of 1.0 moves it to 1.95.
        avg_loss = avg_loss * .95f + loss * .05f;
        const long long seen = static_cast<long long>(*net.seen);
        const int iteration = get_current_batch(net);
        std::printf("%d, %.3f: %f, %f avg, %f rate, %lf seconds, %lld images\n", iteration,
                    static_cast<double>(static_cast<float>(seen) / static_cast<float>(n)), static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)),
                    current_time_seconds() - start, seen);
        const go_checkpoints due = go_checkpoints_due(iteration, seen, n, epoch);
        if (due.epoch) {
            epoch = static_cast<int>(seen / n);
            save_weights(net, backup_path(stem, ".weights", epoch).c_str());
        }
        // The iteration number stays the same through the batches of one group; without the test
        // of updated, iteration 100 would be saved again on each of them.
        if (updated && due.backup) save_weights(net, backup_path(stem, ".backup").c_str());
        if (updated && due.numbered_backup) {
            save_weights(net, backup_path(stem, ".backup", iteration).c_str());
        }
    }
    save_weights(net, backup_path(stem, ".weights").c_str());
    free_go_records(records);
    free_network(net);
    std::free(stem);
}

void valid_go(const char *cfgfile, const char *weightfile, int multi) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    char *stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    network net = load_go_network(cfgfile, weightfile, false);
    print_rates(net);
    go_records records = load_records_or_stop(kTestRecords);
    float board[GO_POINTS], move[GO_POINTS];
    int correct = 0;
    for (int i = 0; i < records.n; ++i) {
        const char *record = records.data[i];
        const int truth = static_cast<signed char>(record[0]) * GO_SIZE + static_cast<signed char>(record[1]);
        string_to_board(record + 2, board);
        predict_move(net, board, move, multi);
        // A hit needs the highest value to lie exactly on the recorded cell. The accuracy printed
        // is the running share, so 3 hits in the first 4 records show 0.75, and the last line is
        // the result for the whole file.
        if (array_argmax(move, GO_POINTS) == truth) ++correct;
        const float accuracy = static_cast<float>(correct) / static_cast<float>(i + 1);
        std::printf("%d Accuracy %f\n", i, static_cast<double>(accuracy));
    }
    free_go_records(records);
    free_network(net);
    std::free(stem);
}
