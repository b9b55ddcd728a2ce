// Playing Go with a network: the symmetric prediction, the legal move choice (passing when nothing is left), the GTP
// engine's replies, scoring by a stand-in external program, the winner's records of self-play, console entries,
// and the training samples' symmetries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "apps/go.h"
#include "apps/go_engine.h"
#include "apps_test_support.h"
#include "go_stand_in.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "network/network.h"
#include "network/parser.h"

namespace {
namespace qxt_apps_test_go_engine {

using qxtest::apps::scoped_workdir;
using qxtest::go::write_scoring_stand_in;

// A 3x3 convolution and a softmax: values depend on the neighbourhood, so that symmetries show.
const char *const kGoConvCfg =
    "[net]\nbatch=1\nwidth=19\nheight=19\nchannels=1\n"
    "[convolutional]\nfilters=2\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
    "[convolutional]\nfilters=1\nsize=1\nstride=1\npad=0\nactivation=linear\n[softmax]\n";
// One 1x1 convolution without a softmax: every empty cell gives the bias.
const char *const kGoFlatCfg =
    "[net]\nbatch=1\nwidth=19\nheight=19\nchannels=1\n"
    "[convolutional]\nfilters=1\nsize=1\nstride=1\npad=0\nactivation=linear\n";

network go_engine_network(const char *cfg, float bias = -1) {
    current_gpu_index = -1;
    qx_srand(11);
    const std::string path = qxtest::write_file("go_engine.cfg", cfg);
    testing::internal::CaptureStderr();
    network net = load_go_network(path.c_str(), nullptr, true);
    testing::internal::GetCapturedStderr();
    if (bias >= 0) {
        net.layers[0].weights[0] = 0;
        net.layers[0].biases[0] = bias;
    }
    return net;
}

void mirror(float *cells) { flip_image(float_to_image(GO_SIZE, GO_SIZE, 1, cells)); }

TEST(GoMoves, MultiPredictionOfAMirroredBoardIsTheMirroredPrediction) {
    network net = go_engine_network(kGoConvCfg);
    float board[GO_POINTS] = {}, move[GO_POINTS], mirrored[GO_POINTS];
    board[3 * 19 + 4] = 1;
    board[10 * 19 + 2] = -1;
    board[5 * 19 + 15] = 1;
    predict_move(net, board, move, 0);
    float single[GO_POINTS];
    std::memcpy(single, network_predict(net, board), sizeof single);
    for (int i = 0; i < GO_POINTS; ++i) EXPECT_EQ(move[i], board[i] != 0 ? 0.f : single[i]) << i;

    predict_move(net, board, move, 1);
    mirror(board);
    predict_move(net, board, mirrored, 1);
    mirror(mirrored);
    for (int i = 0; i < GO_POINTS; ++i) EXPECT_NEAR(mirrored[i], move[i], 1e-6f) << i;
    free_network(net);
}

TEST(GoMoves, ChoiceIsLegalPassesWhenBestIsSuicideOrNothingIsLeft) {
    network net = go_engine_network(kGoFlatCfg, 1);
    float board[GO_POINTS] = {};
    char prev[GO_PACKED_BYTES] = {};
    // Black at (0, 1) and (1, 0): the first empty cell, (0, 0), is white's suicide and best (all values equal).
    board[1] = board[19] = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(generate_move(net, -1, board, 0, GO_THRESHOLD, GO_TEMPERATURE, prev, 1), -1);
    const std::string drawn = testing::internal::GetCapturedStderr();
    EXPECT_NE(drawn.find("1: "), std::string::npos);
    EXPECT_EQ(net.layers[0].temperature, GO_TEMPERATURE);
    qx_srand(3);
    for (int draw = 0; draw < 100; ++draw) {
        const int index = generate_move(net, 1, board, 0, GO_THRESHOLD, GO_TEMPERATURE, prev, 0);
        ASSERT_GE(index, 0);
        EXPECT_EQ(board[index], 0);
        EXPECT_EQ(suicide_go(board, 1, index / 19, index % 19), 0);
    }
    net.layers[0].biases[0] = 0;  // every value 0: nothing to draw from
    EXPECT_EQ(generate_move(net, 1, board, 0, GO_THRESHOLD, GO_TEMPERATURE, prev, 0), -1);
    free_network(net);
}

TEST(GoMoves, VertexParsing) {
    const struct {
        const char *text;
        bool ok;
        int row, col;
    } rows[] = {{"D4", true, 15, 3},  {"J10", true, 9, 8},  {"j10", true, 9, 8}, {"A19", true, 0, 0},
                {"T1", true, 18, 18}, {"H8", true, 11, 7},  {"I5", false, 0, 0}, {"U4", false, 0, 0},
                {"Z4", false, 0, 0},  {"D20", false, 0, 0}, {"D0", false, 0, 0}, {"D", false, 0, 0},
                {"D4x", false, 0, 0}, {"4D", false, 0, 0},  {"", false, 0, 0}};
    for (const auto &r : rows) {
        int row = -1, col = -1;
        EXPECT_EQ(parse_go_vertex(r.text, &row, &col), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(row, r.row) << r.text;
            EXPECT_EQ(col, r.col) << r.text;
        }
    }
}

struct gtp_run {
    std::string out, err;
};

gtp_run run_gtp_script(network net, const std::string &script) {
    FILE *in = tmpfile(), *out = tmpfile();
    std::fputs(script.c_str(), in);
    std::rewind(in);
    testing::internal::CaptureStderr();
    run_gtp_engine(net, 0, in, out);
    gtp_run r{"", testing::internal::GetCapturedStderr()};
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) r.out += static_cast<char>(c);
    std::fclose(in);
    std::fclose(out);
    return r;
}

TEST(GoEngine, RepliesToEachCommand) {
    network net = go_engine_network(kGoFlatCfg, 1);
    const struct {
        const char *script, *reply;
    } rows[] = {
        {"1 name\n", "=1 QuilGo\n\n"},
        {"name\n", "= QuilGo\n\n"},
        {"protocol_version\n7 version\n", "= 2\n\n=7 1.0\n\n"},
        {"known_command komi\nknown_command p\n", "= true\n\n= false\n\n"},
        {"3 boardsize 13\nboardsize 19\n", "?3 unacceptable size\n\n= \n\n"},
        {"clear_board\nkomi 6.5\n", "= \n\n= \n\n"},
        {"play b pass\n4 genmove w\n", "= \n\n=4 pass\n\n"},
        {"play black D4\nplay w D4\nplay black Z4\nplay w D20\nplay b I5\n",
         "= \n\n? illegal move\n\n? illegal move\n\n? illegal move\n\n? illegal move\n\n"},
        {"frobnicate 1 2\np\n\n# a comment\n2 name # trailing\n", "? unknown command\n\n=2 QuilGo\n\n"},
        // quit is answered before the engine ends: a controller waits for the reply.
        {"quit\nname\n", "= \n\n"},
        {"5 quit\n", "=5 \n\n"},
        // A colour is b, black, w or white in any case; any other word is refused and changes nothing.
        {"1 play x D5\n2 play BLACK D5\n", "?1 syntax error\n\n=2 \n\n"},
        {"3 genmove X\n4 genmove blue\n5 play whites D5\n6 play B D5\n",
         "?3 syntax error\n\n?4 syntax error\n\n?5 syntax error\n\n=6 \n\n"},
        {"list_commands\n",
         "= protocol_version\nname\nversion\nknown_command\nlist_commands\nquit\nboardsize\nclear_board\nkomi\nplay\n"
         "genmove\nfinal_status_list\n\n"},
    };
    for (const auto &r : rows) EXPECT_EQ(run_gtp_script(net, r.script).out, r.reply) << r.script;
    EXPECT_NE(run_gtp_script(net, "play black D4\n").err.find("move: 15 3\n"), std::string::npos);
    EXPECT_NE(run_gtp_script(net, "play W J10\n").err.find("move: 9 8\n"), std::string::npos);
    EXPECT_NE(run_gtp_script(net, "play White J10\n").err.find("move: 9 8\n"), std::string::npos);
    EXPECT_EQ(run_gtp_script(net, "play x D5\n").err.find("move:"), std::string::npos) << "no stone placed";
    free_network(net);
}

TEST(GoEngine, GenmoveAnswersAVertexOnTheBoardNeverLetterI) {
    network net = go_engine_network(kGoFlatCfg, 1);
    qx_srand(9);
    std::string script;
    for (int i = 0; i < 40; ++i) script += "clear_board\ngenmove black\n";
    const std::string out = run_gtp_script(net, script).out;
    int answers = 0;
    for (size_t at = out.find("= ", 0); at != std::string::npos; at = out.find("= ", at + 1)) {
        const std::string vertex = out.substr(at + 2, out.find('\n', at) - at - 2);
        if (vertex.empty()) continue;  // clear_board's reply
        int row = 0, col = 0;
        EXPECT_TRUE(parse_go_vertex(vertex.c_str(), &row, &col)) << vertex;
        ++answers;
    }
    EXPECT_EQ(answers, 40);
    free_network(net);
}

TEST(GoScoring, ScoreFromTheExternalProgramAndItsFailures) {
    scoped_workdir dir("go_scoring");
    float board[GO_POINTS] = {};
    board[15 * 19 + 3] = 1;   // D4 black
    board[9 * 19 + 8] = -1;   // J10 white
    const struct {
        const char *last;
        int status;
        bool ok;
        float score;
    } rows[] = {
        {"= W+6.5\\n\\n", 0, true, -6.5f},
        {"= B+3.5\\n\\n", 0, true, 3.5f},
        {"", 0, false, 0},
        {"= B+Resign\\n\\n", 0, false, 0},
        {"= W+6.5\\n\\n", 3, false, 0},
    };
    for (const auto &r : rows) {
        write_scoring_stand_in(r.last, r.status);
        float score = 0;
        std::string why;
        testing::internal::CaptureStderr();
        const bool ok = score_game_checked(board, &score, &why);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, r.ok) << r.last << " " << why;
        if (r.ok) {
            EXPECT_EQ(score, r.score) << r.last;
        }
    }
    EXPECT_EQ(dir.file("game.txt"),
              "komi 6.5\nboardsize 19\nclear_board\nplay white J10\nplay black D4\nfinal_score\n");
    std::remove("gnugo");
    std::string why;
    float score = 0;
    EXPECT_FALSE(score_game_checked(board, &score, &why)) << "no program";
}

TEST(GoScoringDeathTest, SelfPlayStopsWhenAGameCannotBeScored) {
    scoped_workdir dir("go_scoring_fatal");
    write_scoring_stand_in("");
    float board[GO_POINTS] = {};
    EXPECT_EXIT(score_game(board), testing::ExitedWithCode(1), "no score line");
}

TEST(GoEngine, FinalStatusListCopiesTheProgramsAnswer) {
    scoped_workdir dir("go_final_status");
    network net = go_engine_network(kGoFlatCfg, 1);
    write_scoring_stand_in("= D4 Q16\\n\\n");
    EXPECT_EQ(run_gtp_script(net, "play b D4\nfinal_status_list dead\nfinal_status_list alive\n").out,
              "= \n\n= D4 Q16\n\n? unknown command\n\n");
    EXPECT_EQ(dir.file("game.txt"), "boardsize 19\nclear_board\nplay black D4\nfinal_status_list dead\n");
    write_scoring_stand_in("", 1);
    EXPECT_EQ(run_gtp_script(net, "final_status_list dead\n").out.substr(0, 16), "? cannot score: ");
    free_network(net);
}

TEST(GoSelfPlay, OnlyTheWinnersMovesAreRecorded) {
    char history[7][GO_HISTORY_BYTES] = {};
    for (int i = 0; i < 7; ++i) history[i][0] = static_cast<char>(i);
    for (bool black_won : {false, true}) {
        FILE *out = tmpfile();
        ASSERT_TRUE(write_winner_records(out, history, 7, black_won));
        std::vector<char> bytes(static_cast<size_t>(std::ftell(out)));
        std::rewind(out);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
        std::fclose(out);
        const std::vector<int> moves = black_won ? std::vector<int>{0, 2, 4, 6} : std::vector<int>{1, 3, 5};
        ASSERT_EQ(bytes.size(), moves.size() * GO_RECORD_BYTES);
        for (size_t k = 0; k < moves.size(); ++k) {
            EXPECT_EQ(bytes[k * GO_RECORD_BYTES], moves[k]);
            EXPECT_EQ(bytes[k * GO_RECORD_BYTES + GO_RECORD_BYTES - 1], '\n');
        }
    }
}

TEST(GoConsole, EntriesPutStonesOnTheBoardOrNothing) {
    const int candidates[5] = {40, 41, 42, 43, 44};
    const int d4 = 15 * 19 + 3;
    const struct {
        const char *line;
        int player;
        int cell;
        float value;
    } rows[] = {
        {"", 1, 40, 1},       {"   ", 1, 40, 1},    {"3", 1, 42, 1},      {"9", 1, -1, 0},
        {"D4", 1, d4, 1},     {"D 4", -1, d4, 1},   {"b D4", -1, d4, -1}, {"w D4", -1, d4, 1},
        {"b D4", 1, d4, 1},   {"p", 1, -1, 0},      {"Z4", 1, -1, 0},     {"D25", 1, -1, 0},
        {"b U4", 1, -1, 0},   {"x", 1, -1, 0},
    };
    for (const auto &r : rows) {
        float board[GO_POINTS] = {};
        FILE *out = tmpfile();
        apply_console_entry(board, r.player, candidates, r.line, out);
        std::fclose(out);
        for (int i = 0; i < GO_POINTS; ++i) EXPECT_EQ(board[i], i == r.cell ? r.value : 0.f) << r.line << " " << i;
    }
    float board[GO_POINTS] = {};
    board[d4] = 1;
    apply_console_entry(board, 1, candidates, "c D4", stdout);
    EXPECT_EQ(board[d4], 0);
}

TEST(GoTraining, OneRecordGivesItsEightSymmetricVariants) {
    float board[GO_POINTS] = {};
    board[0 * 19 + 1] = 1;
    board[7 * 19 + 3] = -1;
    char record[GO_RECORD_BYTES] = {2, 5};
    board_to_string(record + 2, board);
    char *data[] = {record};
    const int n = 200;
    std::vector<float> x(n * GO_POINTS), y(n * GO_POINTS);
    qx_srand(1);
    random_go_moves({data, 1}, x.data(), y.data(), n);
    std::set<int> seen;
    for (int s = 0; s < n; ++s) {
        bool matched = false;
        for (int v = 0; v < 8 && !matched; ++v) {
            float in[GO_POINTS], truth[GO_POINTS] = {};
            std::memcpy(in, board, sizeof in);
            truth[2 * 19 + 5] = 1;
            for (float *a : {in, truth}) {
                image im = float_to_image(GO_SIZE, GO_SIZE, 1, a);
                if (v >= 4) flip_image(im);
                rotate_image_quarter_turns(im, v % 4);
            }
            matched = std::memcmp(in, &x[s * GO_POINTS], sizeof in) == 0 &&
                      std::memcmp(truth, &y[s * GO_POINTS], sizeof truth) == 0;
            if (matched) seen.insert(v);
        }
        EXPECT_TRUE(matched) << "sample " << s;
    }
    EXPECT_EQ(seen.size(), 8u);
}

// The step alone changes nothing: the update comes once per iteration, after subdivisions steps.
TEST(GoTraining, AStepThatCompletesAnIterationChangesTheWeights) {
    network net = qxtest::apps::parse_test_network(
        "go_step.cfg", "[net]\nbatch=4\nsubdivisions=2\nwidth=19\nheight=19\nchannels=1\nlearning_rate=0.1\n"
                       "[convolutional]\nfilters=1\nsize=3\nstride=1\npad=1\nactivation=linear\n[softmax]\n");
    ASSERT_EQ(net.batch, 2);
    std::vector<float> x(2 * GO_POINTS, 0.f), y(2 * GO_POINTS, 0.f);
    x[40] = 1;
    y[41] = y[GO_POINTS + 100] = 1;
    const std::vector<float> before(net.layers[0].weights, net.layers[0].weights + 9);
    bool updated = true;
    go_train_step(net, x.data(), y.data(), &updated);
    EXPECT_FALSE(updated);
    EXPECT_EQ(std::vector<float>(net.layers[0].weights, net.layers[0].weights + 9), before);
    go_train_step(net, x.data(), y.data(), &updated);
    EXPECT_TRUE(updated);
    EXPECT_NE(std::vector<float>(net.layers[0].weights, net.layers[0].weights + 9), before);
    EXPECT_EQ(*net.current_iteration, 1);
    free_network(net);
}

TEST(GoTraining, CheckpointsDue) {
    const struct {
        int iteration;
        long long seen;
        int records, epoch;
        bool epoch_file, backup, numbered;
    } rows[] = {
        {1, 8, 10, 0, false, false, false},  {2, 16, 10, 0, true, false, false},
        {100, 800, 1000, 0, false, true, false}, {10000, 80000, 100000, 0, false, true, true},
        {3, 24, 10, 2, false, false, false},
    };
    for (const auto &r : rows) {
        const go_checkpoints due = go_checkpoints_due(r.iteration, r.seen, r.records, r.epoch);
        EXPECT_EQ(due.epoch, r.epoch_file) << r.iteration;
        EXPECT_EQ(due.backup, r.backup) << r.iteration;
        EXPECT_EQ(due.numbered_backup, r.numbered) << r.iteration;
    }
}

}  // namespace qxt_apps_test_go_engine
}  // namespace
