// Playing Go with a policy network: the prediction over the board's symmetries, the choice of one move, the Go
// Text Protocol engine, the scoring of finished games by an external GTP program, self-play and console play.
//
// The network reads 361 cells in the mover's view and gives one value per cell; it is loaded at batch 1.
#pragma once

#include <cstdio>
#include <string>

#include "apps/go_board.h"
#include "quillax/network.h"

// The move-choice constants of every caller.
constexpr float GO_THRESHOLD = .1f;
constexpr float GO_TEMPERATURE = .7f;

// Parses cfgfile at batch 1 and loads weightfile when given (non-null, non-empty); a network that does not read
// and give 361 values is refused (message, exit status 1). With quiet_stdout the parser's and loader's lines go to
// standard error, so that standard output carries only what the caller writes there (GTP replies, records).
network load_go_network(const char *cfgfile, const char *weightfile, bool quiet_stdout);

// The cell values for board (mover's view) in move (361 floats): one prediction, or with multi the mean over the
// eight symmetries; occupied cells get 0. The board is unchanged on return.
void predict_move(network net, float *board, float *move, int multi);

// A move index for player on board (absolute colours), or -1 for a pass: cells that are occupied or would recreate
// prev (packed) are left out, values below the threshold (or below the fifth best when the best is under it) are
// cut, and a cell is drawn in proportion to what is left. Sets every layer's temperature. With print, the board
// and the five best candidates are drawn on standard error. When no cell keeps a value above 0 the move is a pass.
int generate_move(network net, int player, float *board, int multi, float thresh, float temp, const char *prev,
                  int print);

// The cell of a column letter (A..T without I, either case) and a row number 1..19; false when there is none.
bool go_cell_of(char letter, long number, int *row, int *col);
// A vertex such as "D4" or "j10": the row and column of the board, or false when the text names no cell on it
// (letters past T, the letter I, rows outside 1..19, a missing number).
bool parse_go_vertex(const char *text, int *row, int *col);

// The GTP loop over in/out until "quit" (answered, then the loop ends) or the end of in; the board, its packings
// and the pass flag are the loop's own. Every answer carries the command's id; a missing or unreadable argument (a
// colour other than b, black, w or white in any case) is answered "? syntax error".
void run_gtp_engine(network net, int multi, FILE *in, FILE *out);
// engine: loads the network (its lines on standard error) and speaks GTP on standard input and output.
void engine_go(const char *cfgfile, const char *weightfile, int multi);

// Writes "game.txt" (the commands in lines, one per line) in the working directory, runs the external GTP program
// "./gnugo --mode gtp < game.txt" and gives its reply lines. Returns false, with why filled, when the program
// cannot be started or ends with a failing status.
bool run_scoring_program(const std::string &commands, std::string *reply, std::string *why);
// The lines "play black D4" / "play white Q16" for every stone of board (absolute colours), row-major.
std::string go_stone_commands(const float *board, int *stones);

// The score of board (absolute colours) by the external program: positive when black wins. Returns false, with
// why filled, when the program fails or gives no score line.
bool score_game_checked(const float *board, float *score, std::string *why);
// As above; a failure is fatal (self-play must not credit a game that was never scored).
float score_game(const float *board);

// One history entry of self-play: row, column, the board before the move packed in the mover's view.
constexpr int GO_HISTORY_BYTES = 2 + GO_PACKED_BYTES;
// Writes the winner's entries of a game of `moves` moves as 94-byte records (each entry and a newline): the even
// entries (black's moves) when black won, else the odd ones. Returns false when a write fails.
bool write_winner_records(FILE *out, const char (*history)[GO_HISTORY_BYTES], int moves, bool black_won);

// Self-play between two networks (the second shares the first's layers unless cfg2 is given), without end; the
// winners' moves go to standard output as records, the tallies to standard error.
void self_go(const char *cfgfile, const char *weightfile, const char *cfg2, const char *weight2, int multi);

// Console play on in/out (the prompt and the candidates on out, the board on standard error) until in ends.
void run_console_play(network net, int multi, FILE *in, FILE *out);
// One entry of console play on board (mover's view, player to move): a number 1..5 (or nothing) puts the mover's
// stone on that candidate, "D4" puts one on the cell, "b D4" / "w D4" a stone of that colour, "c D4" empties the
// cell, "p" passes. A cell off the board changes nothing and is reported on out.
void apply_console_entry(float *board, int player, const int *candidates, const char *line, FILE *out);
void test_go(const char *cfgfile, const char *weightfile, int multi);
