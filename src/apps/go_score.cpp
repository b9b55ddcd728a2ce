// Scoring by an external GTP program: the commands go to "game.txt" in the working directory, the program
// "./gnugo" there reads them on its standard input, and its replies are read back. The command line is fixed: no
// text from the game or the user reaches the shell.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "apps/go_engine.h"
#include "core/utils.h"

namespace {
constexpr const char *kGameFile = "game.txt";
constexpr const char *kScoringCommand = "./gnugo --mode gtp < game.txt";
}  // namespace

std::string go_stone_commands(const float *board, int *stones) {
    std::string text;
    *stones = 0;
    for (int i = 0; i < GO_POINTS; ++i) {
        if (board[i] == 0) continue;
        ++*stones;
        text += board[i] > 0 ? "play black " : "play white ";
        text += go_column_letter(i % GO_SIZE);
        text += std::to_string(GO_SIZE - i / GO_SIZE) + "\n";
    }
    return text;
}

bool run_scoring_program(const std::string &commands, std::string *reply, std::string *why) {
    // (The messages are appended, not joined with +: g++ 12 warns falsely about the copy inside a chain of string
    // sums.)
    const std::string cannot_write = std::string("cannot write ").append(kGameFile);
    FILE *game = std::fopen(kGameFile, "w");
    if (!game) {
        *why = cannot_write;
        return false;
    }
    const bool written = std::fwrite(commands.data(), 1, commands.size(), game) == commands.size();
    if (std::fclose(game) != 0 || !written) {
        *why = cannot_write;
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *program = popen(kScoringCommand, "r");
    if (!program) {
        *why = std::string("cannot start ") + kScoringCommand;
        return false;
    }
    reply->clear();
    while (char *line = fgetl(program)) {
        *reply += line;
        *reply += '\n';
        std::free(line);
    }
    const int status = pclose(program);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = std::string(kScoringCommand)
                   .append(" failed (status ")
                   .append(std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status))
                   .append(")");
        return false;
    }
    return true;
}

bool score_game_checked(const float *board, float *score, std::string *why) {
    int stones = 0;
    const std::string commands =
        "komi 6.5\nboardsize 19\nclear_board\n" + go_stone_commands(board, &stones) + "final_score\n";
    std::string replies;
    if (!run_scoring_program(commands, &replies, why)) return false;
    std::istringstream lines(replies);
    std::string line;
    // Each command before the last is answered by one line and an empty one.
    for (int i = 0; i < 2 * (3 + stones) && std::getline(lines, line); ++i) {
    }
    while (std::getline(lines, line)) {
        std::fprintf(stderr, "%s  \t", line.c_str());
        char winner = 0;
        float margin = 0;
        if (std::sscanf(line.c_str(), "= %c+%f", &winner, &margin) == 2) {
            *score = winner == 'W' ? -margin : margin;
            return true;
        }
    }
    // Without a score line the game has no winner: crediting one side would poison the records.
    *why = std::string(kScoringCommand).append(" gave no score line (\"= B+n\" or \"= W+n\")");
    return false;
}

float score_game(const float *board) {
    float score = 0;
    std::string why;
    if (!score_game_checked(board, &score, &why)) QX_FATAL_AT("scoring the game: %s", why.c_str());
    return score;
}
