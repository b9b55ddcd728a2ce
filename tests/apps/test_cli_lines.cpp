// The quillax command's answers to lines a user gets wrong, run as a user runs them on small files the tests write:
// options with no command word, "-nogpu", unknown subcommands of every word that has them, a temperature the
// generators cannot use, GTP commands with missing or unreadable arguments; and the speed timing, the Go engine's
// relayed answer and the notice of a tournament too small to rank.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "apps_test_support.h"
#include "go_stand_in.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_cli_lines {

using qxtest::apps::read_text;
using qxtest::go::write_scoring_stand_in;
using qxtest::apps::scoped_workdir;
using qxtest::small_apps::cli_refusal;
using qxtest::small_apps::cli_result;
using qxtest::small_apps::expect_refusals;
using qxtest::small_apps::run_bare;
using qxtest::small_apps::run_quillax;
using qxtest::small_apps::write_solid_picture;
using qxtest::small_apps::write_text;

// An empty argument list and lines of options alone must end alike: status 2 and the usage on
// standard error. The last entry joins both options, so taking one after the other must still
// leave the missing word noticed.
TEST(CliLines, OptionsWithoutACommandWordPrintTheUsage) {
    scoped_workdir dir("cli_no_word");
    for (const char *args : {"", "-i -1", "-i 0", "-cuda_debug_sync", "-i -1 -cuda_debug_sync"}) {
        const cli_result r = run_bare(args);
        EXPECT_EQ(r.status, 2) << "'" << args << "'";
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << "'" << args << "'\n" << r.err;
    }
}

TEST(CliLines, NogpuNamesThisProjectsBuildOption) {
    scoped_workdir dir("cli_nogpu");
    // The option is tried alone, before a complete command and after another option. None of the
    // named files is written here, so the answer cannot depend on them. It goes to standard output
    // with status 1, unlike the usage, which goes to standard error with status 2.
    for (const char *args : {"-nogpu", "-nogpu detector test a.data b.cfg", "-i 0 -nogpu ops x.cfg"}) {
        const cli_result r = run_bare(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.out.find("-DQX_GPU="), std::string::npos) << args << "\n" << r.out;
        EXPECT_EQ(r.out.find("Makefile"), std::string::npos) << args;
        EXPECT_EQ(r.out.find(".sln"), std::string::npos) << args;
    }
}

TEST(CliLines, UnknownSubcommandsPrintTheUsage) {
    // Each row gives a command line, its exit status and a piece of the expected message. The
    // words up to writing must name the subcommand they did not know; the rest need only print
    // their usage.
    scoped_workdir dir("cli_unknown_sub");
    // The files need not exist: the word is refused before anything is read.
    expect_refusals({
        {"compare fly x.cfg", 2, "compare: there is no subcommand fly (train, valid, sort, battle)"},
        {"captcha fly x.cfg", 2, "captcha: there is no subcommand fly"},
        {"cifar fly x.cfg", 2, "cifar: there is no subcommand fly"},
        {"dice fly x.cfg", 2, "dice: there is no subcommand fly"},
        {"super fly x.cfg", 2, "super: there is no subcommand fly"},
        {"voxel fly x.cfg", 2, "voxel: there is no subcommand fly (train, test, extract)"},
        {"tag fly x.cfg", 2, "tag: there is no subcommand fly"},
        {"tag fly x.cfg -clear", 2, "tag: there is no subcommand fly"},
        {"writing fly x.cfg", 2, "writing: there is no subcommand fly"},
        {"detector fly a.data b.cfg", 2, "usage: "},
        {"classifier fly a.data b.cfg", 2, "usage: "},
        {"coco fly x.cfg x.weights", 2, "usage: "},
        {"vorn fly x.cfg x.weights", 2, "usage: "},
        {"go fly x.cfg", 2, "usage: "},
        {"rnn fly x.cfg", 2, "usage: "},
    });
    // The usage line follows the small commands' message.
    const cli_result r = run_quillax("compare fly x.cfg");
    // QX_CLI_PATH is joined to the literals around it, so it must expand to a string literal. The
    // spaces around compare keep the match on that whole word.
    EXPECT_NE(r.err.find("usage: " QX_CLI_PATH " compare "), std::string::npos) << r.err;
    // An unknown word must not end up running the battle.
    EXPECT_EQ(r.out.find("Battling"), std::string::npos);
}

TEST(CliLines, GeneratorsRefuseATemperatureTheyCannotUse) {
    scoped_workdir dir("cli_temp");
    // The lines below name no weights file, so the text this network generates means nothing; only
    // its length is checked.
    write_text("char.cfg", "[net]\nsubdivisions=1\ninputs=256\nbatch=1\ntime_steps=1\n[rnn]\nhidden=4\noutput=4\n"
                           "[connected]\noutput=256\nactivation=linear\n[softmax]\n");
    std::vector<cli_refusal> rows;
    for (const char *sub : {"generate", "generatetactic"}) {
        for (const char *temp : {"0", "-1", "nan", "inf", "x"}) {
            // Starting from a std::string makes each + join text, which two plain literals could
            // not do. The expected message stops after the quoted value, so one pattern fits both
            // an unreadable value such as 'x' and an unusable one such as '0'.
            rows.push_back({std::string("rnn ") + sub + " char.cfg -temp " + temp + " -len 5", 2,
                            std::string("option -temp: '") + temp + "'"});
        }
    }
    expect_refusals(rows);
    const cli_result zero = run_quillax("rnn generate char.cfg -temp 0 -len 5");
    EXPECT_EQ(zero.out, "") << "nothing generated";
    // A small positive temperature still generates.
    const cli_result ok = run_quillax("rnn generate char.cfg -temp 0.01 -len 5 -seed ab -srand 3");
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The seed "ab" gives 2 bytes, -len 5 gives one byte for each symbol and the line end gives 1,
    // so 8 in all, whichever symbols are drawn.
    EXPECT_EQ(ok.out.size(), 2u + 5u + 1u) << "the seed, five symbols and the closing line";
}

TEST(CliLines, SpeedTimesBelowASecond) {
    scoped_workdir dir("cli_speed");
    write_text("s.cfg", "[net]\nbatch=1\nwidth=16\nheight=16\nchannels=3\n"
                        "[convolutional]\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n");
    const cli_result r = run_quillax("speed s.cfg 50");
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // Group 1 is the total time and group 3 the rate; the time per evaluation may be printed with
    // an exponent, so its pattern allows e and a minus sign. The test must stop here without a
    // match, because std::stod throws on an empty group.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n50 evals, ([0-9.]+) Seconds\nSpeed: ([0-9.e-]+) sec/eval\n"
                                                       "Speed: ([0-9.]+) Hz\n")))
        << r.out;
    const double seconds = std::stod(m[1]), hz = std::stod(m[3]);
    // Fifty passes of a 16 x 16 convolution take far less than a second, but not nothing.
    EXPECT_GT(seconds, 0);
    EXPECT_LT(seconds, 1);
    EXPECT_TRUE(std::isfinite(hz));
    // The two printed figures must agree: 0.02 seconds for 50 evaluations should come with 2500
    // Hz, and 0.02 * 2500 = 50. The margin of 1 allows for rounding in the printed digits.
    EXPECT_NEAR(hz * seconds, 50, 1);
}

TEST(CliLines, GtpAnswersCarryTheIdAndRefuseMissingArguments) {
    scoped_workdir dir("cli_gtp");
    write_text("go.cfg", "[net]\nbatch=1\nsubdivisions=1\nwidth=19\nheight=19\nchannels=1\n"
                         "[convolutional]\nfilters=1\nsize=3\nstride=1\npad=1\nactivation=linear\n[softmax]\n");
    write_scoring_stand_in("= D4 Q16\\n\\n");
    // Each command has its own id, so a lost or swapped answer shows. "4D" is not a readable point
    // and gives a syntax error, while "Z4" reads as a point but lies off the board and gives an
    // illegal move.
    write_text("session.gtp",
               "1 genmove\n2 play black\n3 play\n4 play b 4D\n5 play b D\n6 boardsize\n7 boardsize nineteen\n"
               "8 komi\n9 komi much\n10 known_command\n11 final_status_list\n12 play b Z4\n13 boardsize 13\n"
               "14 komi 6.5\n15 play b D4\n16 final_status_list dead\n17 genmove b\n18 known_command genmove\n");
    const cli_result r = run_quillax("go engine go.cfg", "session.gtp");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex expected("\\?1 syntax error\n\n\\?2 syntax error\n\n\\?3 syntax error\n\n\\?4 syntax error\n\n"
                              "\\?5 syntax error\n\n\\?6 syntax error\n\n\\?7 syntax error\n\n\\?8 syntax error\n\n"
                              "\\?9 syntax error\n\n\\?10 syntax error\n\n\\?11 syntax error\n\n"
                              "\\?12 illegal move\n\n\\?13 unacceptable size\n\n=14 \n\n=15 \n\n=16 D4 Q16\n\n"
                              "=17 [A-HJ-T]([1-9]|1[0-9])\n\n=18 true\n\n");
    // regex_match must cover the whole output, so a stray line fails too. Only the move of command
    // 17 may vary: a column from A to T without I, and a row from 1 to 19.
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    // The refused commands must leave no trace in the game handed to the scoring program: the
    // board is still 19 after the refused 13, and D4 is the one move. The engine's own move comes
    // after the scoring request, so it is absent.
    EXPECT_EQ(read_text("game.txt"), "boardsize 19\nclear_board\nplay black D4\nfinal_status_list dead\n");

    // A program that answers nothing: a failure with the id, not an empty answer.
    write_scoring_stand_in("");
    write_text("dead.gtp", "7 final_status_list dead\n8 name\n");
    const cli_result silent = run_quillax("go engine go.cfg", "dead.gtp");
    // The second answer shows that a failed scoring does not end the session.
    EXPECT_EQ(silent.out, "?7 cannot score: no answer from the scoring program\n\n=8 QuilGo\n\n");
}

TEST(CliLines, BattleOfTooFewPicturesSaysItsLogsAreEmpty) {
    scoped_workdir dir("cli_battle");
    qxtest::small_apps::make_dirs("data");
    qxtest::small_apps::make_dirs("results");
    std::string list;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "data/p" + std::to_string(i) + ".png";
        // Each picture gets its own colour: red rises and blue falls with i, so picture 4 has .25,
        // .5 and .75.
        write_solid_picture(name, 8, 8, i / 16.f, .5f, 1 - i / 16.f);
        list += name + "\n";
    }
    // The command line does not name this list, so its path and name must stay as the command
    // expects them.
    write_text("data/compare.sort.list", list);
    write_text("pair.cfg", "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=6\n[connected]\noutput=40\n"
                           "activation=linear\n");
    const cli_result r = run_quillax("compare battle pair.cfg");
    // Too few pictures is a notice, not a failure, so the run still ends with status 0 and prints
    // its tournament line.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("16 pictures are too few to rank"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(166 pictures give one line)"), std::string::npos) << r.err;
    EXPECT_TRUE(read_text("results/battle_0.log").empty());
    EXPECT_NE(r.out.find("Tournament in "), std::string::npos);
}

}  // namespace qxt_apps_test_cli_lines
}  // namespace
