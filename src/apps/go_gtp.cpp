// The Go Text Protocol engine: one command a line ("[id] word [arguments]"), one reply each ("=id text" or
// "?id error", then an empty line). Only replies go to the output stream; drawings and notes go to standard error.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "apps/go_engine.h"
#include "core/random.h"
#include "core/utils.h"

namespace {

const char *const kKnownCommands[] = {"protocol_version", "name", "version", "known_command", "list_commands",
                                      "quit", "boardsize", "clear_board", "komi", "final_status_list", "play",
                                      "genmove"};

struct gtp_engine {
    network net{};
    int multi = 0;
    FILE *out = nullptr;
    float board[GO_POINTS] = {};
    char current[GO_PACKED_BYTES] = {};
    char previous[GO_PACKED_BYTES] = {};
    bool opponent_passed = false;
    std::string id;

    void reply(const char *status, const std::string &text) const {
        std::fprintf(out, "%s%s %s\n\n", status, id.c_str(), text.c_str());
        std::fflush(out);
        std::fflush(stderr);
    }
    void success(const std::string &text = "") const { reply("=", text); }
    void failure(const std::string &text) const { reply("?", text); }
    // A command whose argument is missing or cannot be read: answered, with its id, and nothing changes.
    void syntax_error() const { failure("syntax error"); }
    // True when args holds at least n arguments; otherwise the command is answered with a syntax error.
    bool has_args(const std::vector<std::string> &args, std::size_t n) const {
        if (args.size() >= n) return true;
        syntax_error();
        return false;
    }
    // The colour of the first of at least n arguments (colour_of); 0 when there are fewer or the word is no colour,
    // the command then answered with a syntax error.
    int colour_arg(const std::vector<std::string> &args, std::size_t n) const {
        if (!has_args(args, n)) return 0;
        const int player = colour_of(args[0]);
        if (!player) syntax_error();
        return player;
    }

    // The packings move on, the stone is played, the new position packed.
    void play_stone(int player, int row, int col) {
        std::memcpy(previous, current, GO_PACKED_BYTES);
        move_go(board, player, row, col);
        board_to_string(current, board);
    }

    void play(const std::vector<std::string> &args) {
        const int player = colour_arg(args, 2);
        if (!player) return;
        const std::string &vertex = args[1];
        if (!vertex.empty() && (vertex[0] == 'p' || vertex[0] == 'P') &&
            (vertex.size() == 1 || !std::isdigit(static_cast<unsigned char>(vertex[1])))) {
            opponent_passed = true;
            success();
            return;
        }
        if (!reads_as_vertex(vertex)) {
            syntax_error();
            return;
        }
        int row = 0, col = 0;
        // A vertex off the board (or on a stone) would write outside the board or corrupt it: refused, unchanged.
        if (!parse_go_vertex(vertex.c_str(), &row, &col) || board[row * GO_SIZE + col] != 0) {
            failure("illegal move");
            return;
        }
        opponent_passed = false;
        std::fprintf(stderr, "move: %d %d\n", row, col);
        play_stone(player, row, col);
        success();
        print_board(board, 1, nullptr);
    }

    void genmove(const std::vector<std::string> &args) {
        const int player = colour_arg(args, 1);
        if (!player) return;
        const int index = generate_move(net, player, board, multi, GO_THRESHOLD, GO_TEMPERATURE, previous, 1);
        if (opponent_passed || index < 0) {
            opponent_passed = false;
            success("pass");
            return;
        }
        const int row = index / GO_SIZE, col = index % GO_SIZE;
        play_stone(player, row, col);
        char vertex[16];
        std::snprintf(vertex, sizeof vertex, "%c%d", go_column_letter(col), GO_SIZE - row);
        success(vertex);
        print_board(board, 1, nullptr);
    }

    void final_status_list(const std::vector<std::string> &args) {
        std::fprintf(stderr, "final_status\n");
        if (!has_args(args, 1)) return;
        if (args[0][0] != 'd' && args[0][0] != 'D') {
            failure("unknown command");
            return;
        }
        int stones = 0;
        const std::string commands =
            "boardsize 19\nclear_board\n" + go_stone_commands(board, &stones) + "final_status_list dead\n";
        std::string replies, why;
        if (!run_scoring_program(commands, &replies, &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            failure("cannot score: " + why);
            return;
        }
        // Each command before the last is answered by one line and an empty one.
        std::istringstream lines(replies);
        std::string line;
        for (int i = 0; i < 2 * (2 + stones) && std::getline(lines, line); ++i) {
        }
        relay_answer(lines);
    }

    // The program's answer to the last command, passed on as this engine's answer: the program was asked without
    // an id, so its "=" (or "?") gets ours, and its own empty closing line is replaced by ours.
    void relay_answer(std::istream &lines) const {
        std::vector<std::string> answer;
        for (std::string line; std::getline(lines, line);) answer.push_back(line);
        while (!answer.empty() && answer.back().empty()) answer.pop_back();
        if (answer.empty() || (answer[0][0] != '=' && answer[0][0] != '?')) {
            std::fprintf(stderr, "the scoring program gave no answer to final_status_list\n");
            failure("cannot score: no answer from the scoring program");
            return;
        }
        std::string text = answer[0].substr(answer[0].size() > 1 && answer[0][1] == ' ' ? 2 : 1);
        for (std::size_t i = 1; i < answer.size(); ++i) text.append("\n").append(answer[i]);
        reply(answer[0][0] == '=' ? "=" : "?", text);
    }

    // 1 for b or black, -1 for w or white (in any case), 0 for any other word: a colour the controller did not
    // mean must not be played as one it did.
    static int colour_of(const std::string &word) {
        std::string lower = word;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "b" || lower == "black") return 1;
        if (lower == "w" || lower == "white") return -1;
        return 0;
    }

    // A letter and a number: the shape of a vertex, on the board or not.
    static bool reads_as_vertex(const std::string &v) {
        return v.size() > 1 && std::isalpha(static_cast<unsigned char>(v[0])) &&
               std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }

    // A finite number, nothing else.
    static bool reads_as_number(const std::string &text) {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        return end != text.c_str() && *end == '\0' && std::isfinite(v);
    }

    // Runs one command; false for quit.
    bool run(const std::string &word, const std::vector<std::string> &args) {
        if (word == "protocol_version") {
            success("2");
        } else if (word == "name") {
            success("QuilGo");
        } else if (word == "version") {
            success("1.0");
        } else if (word == "known_command") {
            if (!has_args(args, 1)) return true;
            bool known = false;
            for (const char *k : kKnownCommands) known = known || args[0] == k;
            success(known ? "true" : "false");
        } else if (word == "list_commands") {
            success("protocol_version\nname\nversion\nknown_command\nlist_commands\nquit\nboardsize\nclear_board\n"
                    "komi\nplay\ngenmove\nfinal_status_list");
        } else if (word == "quit") {
            // Answered before the engine ends: a controller waits for the reply to every command.
            success();
            return false;
        } else if (word == "boardsize") {
            long size = 0;
            if (args.empty() || !read_whole_number(args[0].c_str(), &size)) {
                syntax_error();
            } else if (size == GO_SIZE) {
                success();
            } else {
                failure("unacceptable size");
            }
        } else if (word == "clear_board") {
            std::fill(std::begin(board), std::end(board), 0.f);
            opponent_passed = false;
            success();
        } else if (word == "komi") {
            if (args.empty() || !reads_as_number(args[0])) {
                syntax_error();
            } else {
                success();
            }
        } else if (word == "play") {
            play(args);
        } else if (word == "genmove") {
            genmove(args);
        } else if (word == "final_status_list") {
            final_status_list(args);
        } else if (word != "p") {
            failure("unknown command");
        }
        return true;
    }
};

}  // namespace

void run_gtp_engine(network net, int multi, FILE *in, FILE *out) {
    gtp_engine engine;
    engine.net = net;
    engine.multi = multi;
    engine.out = out;
    while (char *text = fgetl(in)) {
        // A '#' starts a comment that runs to the end of the line; a line of nothing else is no command.
        if (char *comment = std::strchr(text, '#')) *comment = '\0';
        std::istringstream line(text);
        std::free(text);
        std::string word;
        if (!(line >> word)) continue;
        engine.id.clear();
        if (std::isdigit(static_cast<unsigned char>(word[0]))) {
            // The id is a number written back in decimal; a word may follow it without a blank.
            std::size_t digits = 0;
            while (digits < word.size() && std::isdigit(static_cast<unsigned char>(word[digits]))) ++digits;
            std::size_t first = word.find_first_not_of('0');
            engine.id = first >= digits ? "0" : word.substr(first, digits - first);
            word.erase(0, digits);
            if (word.empty() && !(line >> word)) word.clear();
        }
        std::vector<std::string> args;
        for (std::string arg; line >> arg;) args.push_back(arg);
        if (!engine.run(word, args)) return;
    }
}

void engine_go(const char *cfgfile, const char *weightfile, int multi) {
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    network net = load_go_network(cfgfile, weightfile, true);
    run_gtp_engine(net, multi, stdin, stdout);
    free_network(net);
}
