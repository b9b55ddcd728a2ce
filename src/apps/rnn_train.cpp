// Training a recurrent network on a text or a token stream: streams read the text at their own positions, carry
// their recurrent state from batch to batch, and now and then jump to a new position with a cleared state.
// Checkpoints go to "backup/", each written under a temporary name and renamed by the weights writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_network_fit.h"
#include "apps/detector_train.h"
#include "apps/rnn.h"
#include "apps/training_loss_guard.h"
#include "core/random.h"
#include "core/utils.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {

// Trains by one loop: a batch is cut from the symbols at the streams' positions, one training step
// runs on it, the loss is checked, some streams may jump, and due checkpoints are saved. Stream s
// owns both positions[s] and slot s of the recurrent state, so the two have to change together.
// The counters behind net.seen and net.current_iteration are shared by copies of the network,
// which is why rnn_train_step can take it by value and still advance them.
constexpr const char *kBackup = "backup";

}  // namespace

float rnn_train_step(network net, float *x, float *y) {
    const float loss = train_network_datum(net, x, y);
    // Weights change once per subdivisions batches. With batch 100 and subdivisions 4, seen 400
    // gives 4 % 4 = 0 and updates, while seen 500 gives 1 and does not.
    if ((*net.seen / static_cast<uint64_t>(net.batch)) % static_cast<uint64_t>(net.subdivisions) == 0) {
        *net.current_iteration += 1;
        if (net.gpu_index >= 0) update_network_gpu(net); else update_network(net);
    }
    return loss;
}

namespace {

// "backup/<stem><suffix>", with "_<number>" before the suffix when number is not negative.
std::string rnn_backup_path(const char *stem, const char *suffix, long long number = -1) {
    // The spare 32 bytes hold the slash, the underscore, up to 19 digits and the terminating zero,
    // so a name is not cut short.
    std::vector<char> path(std::strlen(kBackup) + std::strlen(stem) + std::strlen(suffix) + 32);
    if (number < 0) std::snprintf(path.data(), path.size(), "%s/%s%s", kBackup, stem, suffix);
    else std::snprintf(path.data(), path.size(), "%s/%s_%lld%s", kBackup, stem, number, suffix);
    return path.data();
}

// The symbols to train on: the text's bytes, or the file's tokens.
struct training_symbols {
    std::vector<unsigned char> text;
    std::vector<int> tokens;
    // An empty tokens vector means byte text. The caller fills just one of the two vectors, and
    // batch() makes the same choice.
    size_t length() const { return tokens.empty() ? text.size() : tokens.size(); }
    // The x and y of the returned batch belong to the caller, who releases them with std::free.
    rnn_batch batch(uint64_t *positions, int inputs, int streams, int steps) const {
        if (!tokens.empty()) return get_rnn_token_data(tokens.data(), positions, inputs, length(), streams, steps);
        return get_rnn_data(text.data(), positions, inputs, length(), streams, steps);
    }
};

}  // namespace

void train_char_rnn(const char *cfgfile, const char *weightfile, const char *filename, int clear, int tokenized) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    // Checked before anything is loaded: a run must not die at its first save.
    if (!backup_folder_writable(kBackup)) fatal_file_error("backup/");
    training_symbols symbols;
    if (tokenized) symbols.tokens = read_tokenized_data(filename);
    else symbols.text = read_rnn_text(filename);
    const size_t length = symbols.length();

    char *stem = path_stem(cfgfile);
    std::fprintf(stderr, "%s\n", stem);
    network net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    const int inputs = get_network_input_size(net);
    if (get_network_output_size(net) != inputs) {
        QX_FATAL_AT("%s: the network reads %d symbols but gives %d values: it must give one per symbol", cfgfile,
                    inputs, get_network_output_size(net));
    }
    require_trainable(net, "rnn train", cfgfile, {inputs, "the text (one value per symbol)"}, false);
    // The symbols can be checked only now, because their allowed range comes from the parsed
    // network, and it must happen before a batch is built from them.
    if (tokenized) require_token_symbols(symbols.tokens, inputs, filename);
    else require_text_symbols(symbols.text, inputs, filename);
    std::fprintf(stderr, "Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                 static_cast<double>(net.momentum), static_cast<double>(net.decay));
    // Clearing has to follow the loading of weights and precede the computation of i, which then
    // starts from 0.
    if (clear) {
        *net.seen = 0;
        *net.current_iteration = 0;
    }
    // i counts batches, not weight updates: seen 6400 with batch 100 resumes at 64. With
    // subdivisions above 1 it runs ahead of the iteration that limits the loop.
    int i = static_cast<int>(*net.seen / static_cast<uint64_t>(net.batch));
    const int steps = net.time_steps;
    // net.batch counts every time step of every stream, so batch 100 with 50 steps means 2
    // streams.
    const int streams = net.batch / steps;
    std::printf("\n batch = %d, steps = %d, streams = %d, subdivisions = %d, text_size = %ld \n", net.batch, steps,
                streams, net.subdivisions, static_cast<long>(length));
    std::printf(" global_batch = %d \n", net.batch * net.subdivisions);
    std::vector<uint64_t> positions(streams);
    for (uint64_t &p : positions) p = random_u64() % length;

    float avg_loss = -1;
    while (get_current_batch(net) < net.max_batches) {
        ++i;
        const double start = current_time_seconds();
        rnn_batch b = symbols.batch(positions.data(), inputs, streams, steps);
        const float loss = rnn_train_step(net, b.x, b.y) / static_cast<float>(net.batch);
        // This comes before the saves so that a broken loss ends the run without overwriting a
        // good checkpoint. Only a GPU run with try_fix_nan set carries on.
        stop_on_broken_loss(net, loss, i);
        std::free(b.x);
        std::free(b.y);
        avg_loss = average_loss(avg_loss, loss);
        std::fprintf(stderr, "%d: %f, %f avg, %f rate, %lf seconds, %f epochs\n", i, static_cast<double>(loss),
                     static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)),
                     current_time_seconds() - start,
                     static_cast<double>(static_cast<float>(get_current_batch(net)) * static_cast<float>(net.batch) /
                                         static_cast<float>(length)));
        for (int s = 0; s < streams; ++s) {
            // Each stream has one chance in ten of jumping after a batch, so it reads on for about
            // ten batches on average. The state is cleared with the jump because it remembers text
            // from the old place.
            if (qx_rand() % 10 != 0) continue;
            positions[s] = random_u64() % length;
            reset_rnn_layers_state(&net, s);
        }
        const rnn_checkpoints due = rnn_checkpoints_due(i);
        if (due.numbered) save_weights(net, rnn_backup_path(stem, ".weights", i).c_str());
        if (due.backup) save_weights(net, rnn_backup_path(stem, ".backup").c_str());
    }
    // Also reached when the loaded network is already at max_batches and the loop never runs.
    save_weights(net, rnn_backup_path(stem, "_final.weights").c_str());
    free_network(net);
    std::free(stem);
}
