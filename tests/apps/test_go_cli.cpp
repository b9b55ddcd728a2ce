// The go command run as a user runs it (quillax -i -1 go ...), on a small network and record files the tests
// write: a scripted GTP session over a pipe, self-play scored by a stand-in program, training that learns and
// checkpoints, validation lines, console play ending with its input, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "apps/go_board.h"
#include "apps_test_support.h"
#include "go_stand_in.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
namespace qxt_apps_test_go_cli {

using qxtest::apps::read_text;
using qxtest::go::write_scoring_stand_in;
using qxtest::apps::scoped_workdir;
using qxtest::apps::without_feature_notes;

const char *const kGoCliCfg =
    "[net]\nbatch=16\nsubdivisions=1\nwidth=19\nheight=19\nchannels=1\nlearning_rate=0.05\nmomentum=0.9\n"
    "decay=0.0005\nmax_batches=100\npolicy=constant\n"
    "[convolutional]\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
    "[convolutional]\nfilters=1\nsize=3\nstride=1\npad=1\nactivation=linear\n[softmax]\n";

struct go_cli_result {
    int status;
    std::string out, err;
};

// Runs a shell line in the current directory with "quillax" standing for the binary on the device (the CPU
// unless told; a device is the host back end's emulated one, which the command uses only when asked to).
go_cli_result go_cli(const std::string &line, const char *device = "-1") {
    const std::string emulated = std::string(device) == "-1" ? "" : "QX_EMULATED_GPUS=1 ";
    std::string command =
        std::regex_replace(line, std::regex("quillax"), emulated + QX_CLI_PATH + " -i " + device);
    command += " >go.out 2>go.err";
    const int status = std::system(("sh -c '" + command + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text("go.out"), read_text("go.err")};
}

// The cfg and a weights file of it in the working directory: "go_small.cfg", "go_small.weights".
void write_go_network() {
    std::FILE *f = std::fopen("go_small.cfg", "w");
    std::fputs(kGoCliCfg, f);
    std::fclose(f);
    current_gpu_index = -1;
    qx_srand(21);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg("go_small.cfg");
    save_weights(net, "go_small.weights");
    free_network(net);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

// Records whose move is always the cell right of the mover's lone stone.
void write_go_records(const char *path, int count) {
    std::FILE *f = std::fopen(path, "wb");
    qx_srand(4);
    for (int i = 0; i < count; ++i) {
        float board[GO_POINTS] = {};
        const int r = qx_rand() % 19, c = qx_rand() % 18;
        board[r * 19 + c] = 1;
        char record[GO_RECORD_BYTES] = {static_cast<char>(r), static_cast<char>(c + 1)};
        board_to_string(record + 2, board);
        record[GO_RECORD_BYTES - 1] = '\n';
        std::fwrite(record, 1, sizeof record, f);
    }
    std::fclose(f);
}

TEST(GoCli, EngineAnswersAScriptedSessionOverAPipe) {
    scoped_workdir dir("go_cli_engine");
    write_go_network();
    std::FILE *f = std::fopen("session.gtp", "w");
    std::fputs("1 name\n2 protocol_version\n3 list_commands\n4 boardsize 19\n5 clear_board\n6 komi 6.5\n"
               "7 play black D4\n8 genmove white\n9 play b Z9\n10 quit\n11 name\n",
               f);
    std::fclose(f);
    const go_cli_result r = go_cli("cat session.gtp | quillax go engine go_small.cfg go_small.weights");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex expected(
        "=1 QuilGo\n\n=2 2\n\n=3 protocol_version\nname\nversion\nknown_command\nlist_commands\nquit\nboardsize\n"
        "clear_board\nkomi\nplay\ngenmove\nfinal_status_list\n\n=4 \n\n=5 \n\n=6 \n\n=7 \n\n"
        "=8 [A-HJ-T]([1-9]|1[0-9])\n\n\\?9 illegal move\n\n=10 \n\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    EXPECT_NE(r.err.find("move: 15 3"), std::string::npos);
    EXPECT_NE(r.err.find("mini_batch"), std::string::npos) << "the parser's lines go to standard error";

    // On device 0 (the emulated GPU without CUDA) too, standard output carries the replies alone.
    const go_cli_result device = go_cli("printf \"1 genmove b\\n\" | quillax go engine go_small.cfg", "0");
    EXPECT_TRUE(std::regex_match(device.out, std::regex("=1 [A-HJ-T]([1-9]|1[0-9])\n\n"))) << device.out;

    const go_cli_result closed = go_cli("quillax go engine go_small.cfg </dev/null");
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.out, "");
}

TEST(GoCli, SelfPlayRecordsTheWinnersMoves) {
    scoped_workdir dir("go_cli_self");
    write_go_network();
    write_scoring_stand_in("= W+6.5\\n\\n");
    // Self-play runs without end: the reader takes ten records and leaves.
    const go_cli_result r = go_cli("quillax go self go_small.cfg go_small.weights </dev/null 2>self.err | head -c 940");
    ASSERT_EQ(r.out.size(), 940u) << read_text("self.err");
    EXPECT_NE(read_text("self.err").find("Total: 1, Player 1: 0.000000, Player 2: 1.000000"), std::string::npos);
    for (int k = 0; k < 10; ++k) {
        const char *record = r.out.data() + k * GO_RECORD_BYTES;
        ASSERT_TRUE(go_record_on_board(record)) << k;
        EXPECT_EQ(record[GO_RECORD_BYTES - 1], '\n');
        float board[GO_POINTS];
        string_to_board(record + 2, board);
        int mine = 0, theirs = 0;
        for (float v : board) {
            mine += v > 0;
            theirs += v < 0;
        }
        // White won: white's k-th move, with black's k + 1 stones before it (captures aside), in white's view.
        EXPECT_EQ(board[record[0] * 19 + record[1]], 0) << k;
        EXPECT_LE(mine, k);
        EXPECT_LE(theirs, k + 1);
        EXPECT_TRUE(k != 0 || theirs == 1) << "black's first stone alone";
    }
    write_scoring_stand_in("");
    const go_cli_result silent = go_cli("quillax go self go_small.cfg </dev/null");
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.err.find("no score line"), std::string::npos) << silent.err;
}

TEST(GoCli, TrainingLearnsAndCheckpoints) {
    scoped_workdir dir("go_cli_train");
    write_go_network();
    const go_cli_result no_backup = go_cli("quillax go train go_small.cfg </dev/null");
    EXPECT_EQ(no_backup.status, 1);
    EXPECT_NE(no_backup.err.find("Couldn't open file: backup/"), std::string::npos) << no_backup.err;

    ASSERT_EQ(mkdir("backup", 0755), 0);
    write_go_records("backup/go.train", 0);
    const go_cli_result empty = go_cli("quillax go train go_small.cfg </dev/null");
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("holds no game record"), std::string::npos) << empty.err;

    write_go_records("backup/go.train", 40);
    const go_cli_result r = go_cli("quillax go train go_small.cfg go_small.weights </dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex line("(\\d+), [0-9.]+: ([0-9.]+), ([0-9.]+) avg");
    std::vector<float> avg;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        avg.push_back(std::stof((*it)[3]));
    ASSERT_EQ(avg.size(), 100u) << r.out;
    EXPECT_LT(avg.back(), avg.front() - 1) << "the running loss falls";
    for (const char *file : {"backup/go_small.weights", "backup/go_small.backup", "backup/go_small_1.weights"})
        EXPECT_FALSE(read_text(file).empty()) << file;
    EXPECT_NE(std::system("ls backup | grep -q tmp"), 0) << "no temporary file left";
}

TEST(GoCli, ValidationPrintsOneAccuracyLinePerRecord) {
    scoped_workdir dir("go_cli_valid");
    write_go_network();
    ASSERT_EQ(mkdir("backup", 0755), 0);
    write_go_records("backup/go.test", 3);
    const go_cli_result r = go_cli("quillax go valid go_small.cfg go_small.weights -multi </dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex lines("Learning Rate: 0.05, Momentum: 0.9, Decay: 0.0005\n3\n0 Accuracy [01].000000\n"
                           "1 Accuracy (0.000000|0.500000|1.000000)\n"
                           "2 Accuracy (0.000000|0.333333|0.666667|1.000000)\n");
    EXPECT_TRUE(std::regex_search(without_feature_notes(r.out), lines)) << r.out;
}

TEST(GoCli, ConsolePlayEndsWithItsInput) {
    scoped_workdir dir("go_cli_console");
    write_go_network();
    const go_cli_result closed = go_cli("quillax go test go_small.cfg go_small.weights </dev/null");
    EXPECT_EQ(closed.status, 0);
    EXPECT_NE(closed.out.find("X Enter move: "), std::string::npos);
    const go_cli_result two = go_cli("printf \"D4\\nT25\\n\" | quillax go test go_small.cfg");
    EXPECT_EQ(two.status, 0);
    EXPECT_NE(two.out.find("O Enter move: T25 is not on the board"), std::string::npos) << two.out;
    EXPECT_NE(two.out.rfind("X Enter move: "), std::string::npos);
}

TEST(GoCli, WrongCommandLinesPrintTheUsage) {
    scoped_workdir dir("go_cli_usage");
    for (const char *line : {"quillax go train", "quillax go", "quillax go fly go_small.cfg"}) {
        const go_cli_result r = go_cli(std::string(line) + " </dev/null");
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << line;
    }
}

}  // namespace qxt_apps_test_go_cli
}  // namespace
