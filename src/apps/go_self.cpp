// Self-play: two networks play game after game; each finished game is scored by the external program and the
// winner's moves are written to standard output as game records, the tallies to standard error.
#include <cstring>
#include <ctime>

#include "apps/go_engine.h"
#include "core/random.h"
#include "core/utils.h"

namespace {

// Plays games without end between two networks and turns the winning side's moves into training
// records. The loop asks the network whose turn it is for a move and hands it to the game state,
// which records the position, plays the stone and swaps the player. A pass or a full history ends
// the game; the next turn of the loop then scores the board, writes the records and clears the
// state before another move is asked for.
constexpr int kMaxMoves = 300;

struct self_play {
    float board[GO_POINTS] = {};
    char current[GO_PACKED_BYTES] = {};
    char previous[GO_PACKED_BYTES] = {};
    char history[kMaxMoves][GO_HISTORY_BYTES] = {};
    int player = 1, moves = 0, games = 0, wins1 = 0, wins2 = 0;
    bool over = false;

    void finish_game() {
        // With games at 1 the first network holds white, so a black win compares true with false
        // and counts for the second network. The game counter must therefore rise after this test.
        const bool black_won = score_game(board) > 0;
        // The first network plays black in the even games.
        if (black_won == (games % 2 == 0)) ++wins1; else ++wins2;
        ++games;
        std::fprintf(stderr, "Total: %d, Player 1: %f, Player 2: %f\n", games,
                     static_cast<double>(static_cast<float>(wins1) / games),
                     static_cast<double>(static_cast<float>(wins2) / games));
        if (!write_winner_records(stdout, history, moves, black_won) || std::fflush(stdout) != 0) {
            QX_FATAL_AT("self-play: the game records cannot be written to standard output");
        }
        std::fflush(stderr);
        // The history is left as it is: records are read up to moves, and play overwrites the
        // entries from 0 again.
        std::memset(board, 0, sizeof board);
        std::memset(current, 0, sizeof current);
        std::memset(previous, 0, sizeof previous);
        player = 1;
        moves = 0;
        over = false;
    }

    void play(int index) {
        const int row = index / GO_SIZE, col = index % GO_SIZE;
        // previous stays one position behind current, which is what generate_move is given next to
        // the live board.
        std::memcpy(previous, current, GO_PACKED_BYTES);
        char *entry = history[moves];
        entry[0] = static_cast<char>(row);
        entry[1] = static_cast<char>(col);
        // A record shows the board from the side of the player to move, before the stone is
        // placed. For white the board is flipped for the packing and flipped back before move_go
        // uses it.
        if (player < 0) flip_board(board);
        board_to_string(entry + 2, board);
        if (player < 0) flip_board(board);
        ++moves;
        move_go(board, player, row, col);
        board_to_string(current, board);
        player = -player;
    }
};

}  // namespace

bool write_winner_records(FILE *out, const char (*history)[GO_HISTORY_BYTES], int moves, bool black_won) {
    // Black opens and the players alternate, so even entries are black's and odd ones white's; a
    // game without moves writes nothing.
    for (int i = black_won ? 0 : 1; i < moves; i += 2) {
        if (std::fwrite(history[i], 1, GO_HISTORY_BYTES, out) != static_cast<size_t>(GO_HISTORY_BYTES) ||
            std::fputc('\n', out) == EOF)
            return false;
    }
    return true;
}

void self_go(const char *cfgfile, const char *weightfile, const char *cfg2, const char *weight2, int multi) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    network net = load_go_network(cfgfile, weightfile, true);
    network net2 = cfg2 ? load_go_network(cfg2, weight2, true) : net;
    auto *game = new self_play();
    while (true) {
        // Checked before a move is asked for, so play never writes past the last history entry.
        if (game->over || game->moves >= kMaxMoves) game->finish_game();
        const bool first_to_move = (game->games % 2 == 0) == (game->player == 1);
        const int index = generate_move(first_to_move ? net : net2, game->player, game->board, multi, GO_THRESHOLD,
                                        GO_TEMPERATURE, game->previous, 0);
        // One pass ends the game.
        if (index < 0) {
            game->over = true;
            continue;
        }
        game->play(index);
    }
}
