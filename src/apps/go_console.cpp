// Console play: the network's five best cells are shown, the user places a stone (or a candidate, or a stone of
// either colour, or clears a cell), and the turn passes; it ends with its input.
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "apps/go_engine.h"
#include "core/random.h"
#include "core/utils.h"

namespace {

// Puts value on the cell of letter and number when both were read and the cell is on the board.
void put_on_cell(float *board, int fields, int wanted, char letter, int number, float value, FILE *out) {
    if (fields < wanted) return;
    int row = 0, col = 0;
    if (!go_cell_of(letter, number, &row, &col)) {
        std::fprintf(out, "%c%d is not on the board\n", letter, number);
        return;
    }
    board[row * GO_SIZE + col] = value;
}

}  // namespace

void apply_console_entry(float *board, int player, const int *candidates, const char *line, FILE *out) {
    while (*line == ' ' || *line == '\t') ++line;
    const char first = *line;
    if (first == '\0' || std::isdigit(static_cast<unsigned char>(first))) {
        const int n = first ? std::atoi(line) : 1;
        if (n >= 1 && n <= 5 && candidates[n - 1] >= 0) board[candidates[n - 1]] = 1;
        return;
    }
    char letter = 0, colour = 0;
    int number = 0;
    if (first >= 'A' && first <= 'T') {
        const int fields = std::sscanf(line, "%c %d", &letter, &number);
        put_on_cell(board, fields, 2, letter, number, 1, out);
    } else if (first == 'b' || first == 'w' || first == 'c') {
        const int fields = std::sscanf(line, "%c %c %d", &colour, &letter, &number);
        // In the mover's view black is +1 when black is to move.
        const float black = player == 1 ? 1.f : -1.f;
        const float value = colour == 'c' ? 0.f : colour == 'b' ? black : -black;
        put_on_cell(board, fields, 3, letter, number, value, out);
    }
}

void run_console_play(network net, int multi, FILE *in, FILE *out) {
    float board[GO_POINTS] = {};
    int player = 1;
    while (true) {
        float move[GO_POINTS];
        predict_move(net, board, move, multi);
        int best[5];
        top_k(move, GO_POINTS, 5, best);
        print_board(board, player, best);
        for (int k = 0; k < 5; ++k) {
            std::fprintf(out, "%d: %c %d, %.2f%%\n", k + 1, go_column_letter(best[k] % GO_SIZE),
                         GO_SIZE - best[k] / GO_SIZE, static_cast<double>(move[best[k]] * 100));
        }
        std::fprintf(out, "%s", player == 1 ? "X Enter move: " : "O Enter move: ");
        std::fflush(out);
        char *line = fgetl(in);
        if (!line) break;
        apply_console_entry(board, player, best, line, out);
        std::free(line);
        flip_board(board);
        player = -player;
    }
    std::fprintf(out, "\n");
}

void test_go(const char *cfgfile, const char *weightfile, int multi) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    network net = load_go_network(cfgfile, weightfile, false);
    run_console_play(net, multi, stdin, stdout);
    free_network(net);
}
