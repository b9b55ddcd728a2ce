// Loading the policy network, the prediction over the board's symmetries, and the choice of one move.
#include "apps/go_engine.h"

#include <cstdlib>
#include <cstring>

#include "apps/go_stdout.h"
#include "core/random.h"
#include "core/utils.h"
#include "image/image.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {

// Relies on view sharing board's cells, so that turning view changes what network_predict reads.
// The output is turned back by the inverse steps in reverse order, flip first and then -turns, so
// out[i] again belongs to cell i when summed. A turns of 5 amounts to one quarter turn plus a
// flip.
void add_prediction(network net, float *board, float *sum, int turns) {
    image view = float_to_image(GO_SIZE, GO_SIZE, 1, board);
    rotate_image_quarter_turns(view, turns);
    if (turns >= 4) flip_image(view);
    float *out = network_predict(net, board);
    image out_view = float_to_image(GO_SIZE, GO_SIZE, 1, out);
    if (turns >= 4) flip_image(out_view);
    rotate_image_quarter_turns(out_view, -turns);
    for (int i = 0; i < GO_POINTS; ++i) sum[i] += out[i];
    // predict_move reuses board for the next symmetry and for its occupied-cell test, so it must
    // be restored.
    if (turns >= 4) flip_image(view);
    rotate_image_quarter_turns(view, -turns);
}

void print_candidates(const float *board, const float *move) {
    int best[5];
    top_k(move, GO_POINTS, 5, best);
    // Cells cut to 0 can still fill the top five; as -1 they are not drawn and print as 0.
    for (int &b : best)
        if (b >= 0 && move[b] == 0) b = -1;
    print_board(board, 1, best);
    for (int k = 0; k < 5; ++k)
        std::fprintf(stderr, "%d: %f\n", k + 1, best[k] >= 0 ? static_cast<double>(move[best[k]]) : 0.0);
}

}  // namespace

network load_go_network(const char *cfgfile, const char *weightfile, bool quiet_stdout) {
    stdout_to_stderr redirect(quiet_stdout);
    network net = parse_network_cfg_custom(cfgfile, 1, 1);
    if (weightfile && weightfile[0]) load_trained_weights(&net, weightfile);
    if (quiet_stdout) report_cpu_features_now();
    const int inputs = get_network_input_size(net), outputs = get_network_output_size(net);
    // predict_move copies GO_POINTS outputs unchecked, so a smaller network would be read past its
    // end.
    if (inputs != GO_POINTS || outputs != GO_POINTS) {
        QX_FATAL_AT("%s: a Go network reads and gives %d values (one per cell), not %d and %d", cfgfile, GO_POINTS,
                    inputs, outputs);
    }
    return net;
}

void predict_move(network net, float *board, float *move, int multi) {
    const float *out = network_predict(net, board);
    // move starts the sum with the unturned prediction; the seven turned ones make eight, hence
    // the .125.
    std::memcpy(move, out, GO_POINTS * sizeof(float));
    if (multi) {
        for (int turns = 1; turns < 8; ++turns) add_prediction(net, board, move, turns);
        for (int i = 0; i < GO_POINTS; ++i) move[i] *= .125f;
    }
    for (int i = 0; i < GO_POINTS; ++i)
        if (board[i] != 0) move[i] = 0;
}

int generate_move(network net, int player, float *board, int multi, float thresh, float temp, const char *prev,
                  int print) {
    for (int i = 0; i < net.n; ++i) net.layers[i].temperature = temp;
    float move[GO_POINTS];
    // Only the network needs the mover's view; the repetition and suicide tests below take
    // absolute colours with player.
    if (player < 0) flip_board(board);
    predict_move(net, board, move, multi);
    if (player < 0) flip_board(board);
    int *lib = calculate_liberties(board);
    for (int i = 0; i < GO_POINTS; ++i)
        if (!makes_safe_move_given(board, lib, prev, player, i / GO_SIZE, i % GO_SIZE)) move[i] = 0;
    std::free(lib);
    int best5[5];
    top_k(move, GO_POINTS, 5, best5);
    // With thresh .1, a best of .06 and a fifth of .01, the cut drops to .01 and about five
    // candidates survive instead of none.
    if (move[best5[0]] < thresh) thresh = move[best5[4]];
    // Values are weights of a draw: negative ones (a network without a softmax) count as nothing.
    for (float &v : move)
        if (v < thresh || v < 0) v = 0;
    const int best = array_argmax(move, GO_POINTS);
    if (move[best] <= 0) {
        if (print) print_candidates(board, move);
        return -1;
    }
    int sampled = sample_index(move, GO_POINTS);
    if (print) print_candidates(board, move);
    // The best cell is tested first because it is the fallback for a suicidal draw; if it is
    // suicide itself, the move is a pass whatever was drawn.
    if (suicide_go(board, player, best / GO_SIZE, best % GO_SIZE)) return -1;
    if (suicide_go(board, player, sampled / GO_SIZE, sampled % GO_SIZE)) sampled = best;
    return sampled;
}

bool go_cell_of(char letter, long number, int *row, int *col) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'T' || letter == 'I' || number < 1 || number > GO_SIZE) return false;
    const int c = letter - 'A';
    *col = c > 8 ? c - 1 : c;
    *row = GO_SIZE - static_cast<int>(number);
    return true;
}

bool parse_go_vertex(const char *text, int *row, int *col) {
    const char *digits = text[0] ? text + 1 : text;
    // strtol would accept blanks or a sign, as in "D +4"; this also refuses empty text.
    if (*digits < '0' || *digits > '9') return false;
    char *end = nullptr;
    const long number = std::strtol(digits, &end, 10);
    return *end == '\0' && go_cell_of(text[0], number, row, col);
}
