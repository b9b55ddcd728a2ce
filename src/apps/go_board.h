// The Go board of the go command: 361 floats (+1, -1, 0), its packed 91-byte form, the rules the move choice needs
// (liberties, captures, suicide, no immediate repetition), the console drawing, and the 94-byte game records that
// self-play writes and training reads.
//
// Cell (r, c) is at r * 19 + c, row 0 on top. Two views are used: absolute colours (+1 black, -1 white) and the
// mover's view (negated when white is to move, so the mover's stones are +1). A packed board holds cell i in byte
// i / 4, bit 2 (i mod 4) for +1 and the bit above it for -1; empty cells leave both bits clear.
#pragma once

#include <cstdio>

constexpr int GO_SIZE = 19;
constexpr int GO_POINTS = GO_SIZE * GO_SIZE;
constexpr int GO_PACKED_BYTES = 91;
// Row byte, column byte, packed board before the move (mover's view), newline.
constexpr int GO_RECORD_BYTES = 94;

// The records of one file: data[i] is a heap record of GO_RECORD_BYTES bytes. The caller owns both
// (free_go_records).
struct go_records {
    char **data;
    int n;
};

void board_to_string(char *packed, const float *board);
void string_to_board(const char *packed, float *board);
// Negates every cell in place.
void flip_board(float *board);
// A new array (the caller frees it) holding, for each stone, the number of distinct empty cells next to its group;
// empty cells hold 0.
int *calculate_liberties(const float *board);
// Puts the player's stone at (r, c) and removes the opponent groups it captures; checks nothing else.
void move_go(float *board, int player, int r, int c);
// The same with lib, the liberties of board before the move (calculate_liberties).
void move_go_given(float *board, const int *lib, int player, int r, int c);
// 1 when a stone of the player at (r, c) would have no liberty after its captures.
int suicide_go(const float *board, int player, int r, int c);
// 1 when (r, c) is empty and playing it does not recreate the position prev (packed); the board is left as it was.
int makes_safe_move(float *board, const char *prev, int player, int r, int c);
// The same with lib, the liberties of board: the move choice tests every cell of one position.
int makes_safe_move_given(float *board, const int *lib, const char *prev, int player, int r, int c);
// Draws the board on standard error: the player's stones as X, the opponent's as O; candidates (five move
// indexes, -1 for none, or null) are shown as 1..5.
void print_board(const float *board, int player, const int *candidates);
// The letter of column c in the usual notation: A..T without I.
char go_column_letter(int c);

// The next whole record of the file as a heap buffer, or null at the end (a trailing partial record is dropped).
char *fgetgo(FILE *fp);
// 1 when the record's row and column bytes name a cell of the board.
bool go_record_on_board(const char *record);
// Every whole record of the file whose move lies on the board; records that do not are skipped and their count
// reported on standard error. Prints the number of records kept ("%d\n") on standard output. A file that cannot
// be opened is fatal ("Couldn't open file"), and so is a record that does not end in its newline (the file is out
// of step from there: a byte added or lost before it), named by its number counted from 1 and its bytes.
go_records load_go_moves(const char *filename);
void free_go_records(go_records records);
