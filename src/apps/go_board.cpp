// The Go board: packing, liberties, captures, suicide and repetition tests, drawing, and the record files.
#include "apps/go_board.h"

#include <cstdlib>
#include <cstring>

#include "core/utils.h"

namespace {

bool on_board(int r, int c) { return r >= 0 && r < GO_SIZE && c >= 0 && c < GO_SIZE; }

int at(int r, int c) { return r * GO_SIZE + c; }

// Counts one more liberty for every stone of colour `colour` connected to (r, c) and not yet visited; a cell is
// visited when its mark equals stamp (one stamp per empty cell, so that no mask needs clearing).
void propagate_liberty(const float *board, int *lib, int *visited, int stamp, int r, int c, int colour) {
    if (!on_board(r, c) || static_cast<int>(board[at(r, c)]) != colour || visited[at(r, c)] == stamp) return;
    visited[at(r, c)] = stamp;
    lib[at(r, c)] += 1;
    propagate_liberty(board, lib, visited, stamp, r + 1, c, colour);
    propagate_liberty(board, lib, visited, stamp, r - 1, c, colour);
    propagate_liberty(board, lib, visited, stamp, r, c + 1, colour);
    propagate_liberty(board, lib, visited, stamp, r, c - 1, colour);
}

// Empties the group of `colour` at (r, c) when its stones have exactly one liberty.
void remove_connected(float *board, const int *lib, int r, int c, int colour) {
    if (!on_board(r, c) || board[at(r, c)] != colour || lib[at(r, c)] != 1) return;
    board[at(r, c)] = 0;
    remove_connected(board, lib, r + 1, c, colour);
    remove_connected(board, lib, r - 1, c, colour);
    remove_connected(board, lib, r, c + 1, colour);
    remove_connected(board, lib, r, c - 1, colour);
}

// A neighbour that keeps the new stone alive: empty, an opponent group it captures, or an own group with a
// liberty to spare.
bool neighbour_liberty_check(const float *board, const int *lib, int player, int r, int c) {
    if (!on_board(r, c)) return false;
    const float v = board[at(r, c)];
    if (v == 0) return true;
    if (v == -player) return lib[at(r, c)] < 2;
    return lib[at(r, c)] >= 2;
}

constexpr int kRowStep[] = {1, -1, 0, 0};
constexpr int kColStep[] = {0, 0, 1, -1};

}  // namespace

void board_to_string(char *packed, const float *board) {
    std::memset(packed, 0, GO_PACKED_BYTES);
    for (int i = 0; i < GO_POINTS; ++i) {
        const int shift = 2 * (i % 4);
        if (board[i] == 1) packed[i / 4] = static_cast<char>(packed[i / 4] | (1 << shift));
        if (board[i] == -1) packed[i / 4] = static_cast<char>(packed[i / 4] | (1 << (shift + 1)));
    }
}

void string_to_board(const char *packed, float *board) {
    for (int i = 0; i < GO_POINTS; ++i) {
        const unsigned byte = static_cast<unsigned char>(packed[i / 4]);
        const int shift = 2 * (i % 4);
        board[i] = (byte >> shift) & 1 ? 1.f : (byte >> (shift + 1)) & 1 ? -1.f : 0.f;
    }
}

void flip_board(float *board) {
    for (int i = 0; i < GO_POINTS; ++i) board[i] = -board[i];
}

int *calculate_liberties(const float *board) {
    int *lib = static_cast<int *>(xcalloc(GO_POINTS, sizeof(int)));
    int visited[GO_POINTS] = {};
    // Left, right, up, down: one shared mark per empty cell, so a group touching it twice counts it once.
    constexpr int dr[] = {0, 0, -1, 1};
    constexpr int dc[] = {-1, 1, 0, 0};
    for (int r = 0; r < GO_SIZE; ++r)
        for (int c = 0; c < GO_SIZE; ++c) {
            if (board[at(r, c)] != 0) continue;
            const int stamp = at(r, c) + 1;
            for (int k = 0; k < 4; ++k) {
                const int nr = r + dr[k], nc = c + dc[k];
                if (!on_board(nr, nc) || board[at(nr, nc)] == 0) continue;
                propagate_liberty(board, lib, visited, stamp, nr, nc, static_cast<int>(board[at(nr, nc)]));
            }
        }
    return lib;
}

void move_go(float *board, int player, int r, int c) {
    int *lib = calculate_liberties(board);
    move_go_given(board, lib, player, r, c);
    std::free(lib);
}

void move_go_given(float *board, const int *lib, int player, int r, int c) {
    board[at(r, c)] = static_cast<float>(player);
    for (int k = 0; k < 4; ++k) remove_connected(board, lib, r + kRowStep[k], c + kColStep[k], -player);
}

int suicide_go(const float *board, int player, int r, int c) {
    int *lib = calculate_liberties(board);
    bool safe = false;
    for (int k = 0; k < 4 && !safe; ++k)
        safe = neighbour_liberty_check(board, lib, player, r + kRowStep[k], c + kColStep[k]);
    std::free(lib);
    return safe ? 0 : 1;
}

int makes_safe_move(float *board, const char *prev, int player, int r, int c) {
    int *lib = calculate_liberties(board);
    const int safe = makes_safe_move_given(board, lib, prev, player, r, c);
    std::free(lib);
    return safe;
}

int makes_safe_move_given(float *board, const int *lib, const char *prev, int player, int r, int c) {
    if (board[at(r, c)] != 0) return 0;
    float before[GO_POINTS];
    std::memcpy(before, board, sizeof before);
    char after[GO_PACKED_BYTES];
    move_go_given(board, lib, player, r, c);
    board_to_string(after, board);
    std::memcpy(board, before, sizeof before);
    return std::memcmp(after, prev, GO_PACKED_BYTES) != 0 ? 1 : 0;
}

char go_column_letter(int c) { return static_cast<char>('A' + c + (c >= 8 ? 1 : 0)); }

void print_board(const float *board, int player, const int *candidates) {
    std::fprintf(stderr, "\n\n   ");
    for (int c = 0; c < GO_SIZE; ++c) std::fprintf(stderr, "%c ", go_column_letter(c));
    for (int r = 0; r < GO_SIZE; ++r) {
        std::fprintf(stderr, "\n%2d", GO_SIZE - r);
        for (int c = 0; c < GO_SIZE; ++c) {
            const int index = at(r, c);
            int rank = -1;
            for (int k = 0; candidates && k < 5 && rank < 0; ++k)
                if (candidates[k] == index) rank = k;
            if (rank >= 0) {
                std::fprintf(stderr, " %d", rank + 1);
                continue;
            }
            const float v = board[index] * static_cast<float>(-player);
            std::fprintf(stderr, "%s", v < 0 ? " X" : v > 0 ? " O" : "  ");
        }
    }
    std::fprintf(stderr, "\n");
}

char *fgetgo(FILE *fp) {
    if (std::feof(fp)) return nullptr;
    char *record = static_cast<char *>(xmalloc(GO_RECORD_BYTES));
    if (std::fread(record, 1, GO_RECORD_BYTES, fp) != static_cast<size_t>(GO_RECORD_BYTES)) {
        std::free(record);
        return nullptr;
    }
    return record;
}

bool go_record_on_board(const char *record) {
    return on_board(static_cast<signed char>(record[0]), static_cast<signed char>(record[1]));
}

namespace {
// Records have no header and no length: the newline that ends each is the only mark of where one stops. A byte
// added or lost anywhere shifts every later record, whose moves and boards would then be read from the wrong
// bytes; so a record that does not end there stops the read, named, rather than feed the shifted ones on.
void require_record_end(FILE *fp, const char *record, const char *filename, long index) {
    if (record[GO_RECORD_BYTES - 1] == '\n') return;
    std::fclose(fp);
    const long first = index * GO_RECORD_BYTES;
    fatal_message("%s: record %ld (bytes %ld to %ld) does not end in the newline of a game record: the file is out "
                  "of step from there on (a byte added or lost before it), or not a file of game records",
                  filename, index + 1, first, first + GO_RECORD_BYTES - 1);
}
}  // namespace

go_records load_go_moves(const char *filename) {
    FILE *fp = std::fopen(filename, "rb");
    if (!fp) fatal_file_error(filename);
    int capacity = 128, count = 0, skipped = 0;
    long index = 0;
    char **records = static_cast<char **>(xcalloc(capacity, sizeof(char *)));
    for (char *record; (record = fgetgo(fp)) != nullptr; ++index) {
        require_record_end(fp, record, filename, index);
        // A move off the board would index past the truth row; such a record cannot be trained on.
        if (!go_record_on_board(record)) {
            ++skipped;
            std::free(record);
            continue;
        }
        if (count == capacity) {
            capacity *= 2;
            records = static_cast<char **>(xrealloc(records, capacity * sizeof(char *)));
        }
        records[count++] = record;
    }
    std::fclose(fp);
    if (skipped) std::fprintf(stderr, "%s: %d records with a move off the board skipped\n", filename, skipped);
    std::printf("%d\n", count);
    if (count) records = static_cast<char **>(xrealloc(records, count * sizeof(char *)));
    return {records, count};
}

void free_go_records(go_records records) {
    for (int i = 0; i < records.n; ++i) std::free(records.data[i]);
    std::free(records.data);
}
