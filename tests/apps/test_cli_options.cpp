// Every number option and positional number of every command word, run as a user runs it on small files made here:
// a value that is not a number of its type, or lies outside its range, is refused before any work with a line naming
// it, what was given and what is wanted, then the word's usage (exit status 2). What a word does not read is
// warned about, not refused; the device line and the debug lines say what the build is; and the exported detector
// runs refuse thresholds outside 0 to 1 through the fatal path.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "apps/detector.h"
#include "apps_test_support.h"
#include "quillax/apps.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_cli_options {

using qxtest::apps::read_text;
using qxtest::apps::scoped_workdir;
using qxtest::small_apps::cli_result;
using qxtest::small_apps::files_here;
using qxtest::small_apps::run_bare;
using qxtest::small_apps::run_quillax;
using qxtest::small_apps::write_solid_picture;
using qxtest::small_apps::write_text;

// The files a line may name: a detector's data file with its lists and names, a small cfg and its weights, pictures.
void write_fixture() {
    // The input size equals that of p.png, and the single small layer keeps the many runs of the
    // command short.
    write_text("s.cfg", "[net]\nbatch=1\nwidth=16\nheight=16\nchannels=3\n"
                        "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n");
    // Output printed while the weights are made is caught and dropped, so that it does not mix
    // with the test's own. Both captures must be ended below, because googletest allows only one
    // at a time for each stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The weights belong to the network in s.cfg, so that file has to be written first.
    qxtest::small_apps::write_weights_seen("s.cfg", "s.weights", 0);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    write_solid_picture("p.png", 16, 16, .5f, .2f, .7f);
    // One labelled box of class 0: its centre is at half the width and height, and its sides are
    // 0.2 and 0.3 of the picture, which makes 3.2 by 4.8 pixels on the 16 by 16 picture.
    write_text("p.txt", "0 0.5 0.5 0.2 0.3\n");
    write_text("train.list", "p.png\n");
    write_text("names", "a\n");
    // One picture serves for both training and validation, and the single class matches the one
    // line of the names file. The backup directory is the working directory, so weights saved by a
    // run that was not refused would show in the file check.
    write_text("d.data", "classes=1\ntrain=train.list\nvalid=train.list\nnames=names\nlabels=names\nbackup=.\n");
    // This text is a marker: the calc_anchors rows must be refused before they replace it.
    write_text("anchors.txt", "kept");
}

// One row of the refusal table. The message is searched for as a piece of the error text, so a row
// may give only its beginning, for instance up to "is out of range".
struct refusal {
    std::string line;     // after "quillax -i -1"
    std::string word;     // the word whose usage follows
    std::string message;  // the line naming the option or position
};

// Each row runs the command once and expects one of two wordings. Text that does not read as the
// wanted type "is not" such a number, while a readable value beyond the limits "is out of range".
// So 'abc' and 'nan' get the first for -thresh, and '2' gets the second.
TEST(CliOptions, EveryNumberIsAWholeNumberInItsRange) {
    scoped_workdir dir("cli_options");
    write_fixture();
    // These beginnings name files that the fixture has written, so the number added at the end is
    // the one thing wrong with the line. Each ends with a space because the option is joined
    // straight on.
    const std::string det = "detector test d.data s.cfg s.weights p.png ";
    const std::string cls = "classifier predict d.data s.cfg s.weights p.png ";
    // The 0 is the layer, a positional number, so that rows built on this beginning test the
    // options alone. The row with the layer 'last' is written out in full for that reason.
    const std::string night = "nightmare s.cfg s.weights p.png 0 ";
    const std::string grid = "coco test s.cfg s.weights p.png ";
    // Many rows sit on an edge. 65536 is one above the highest port, 1e39 is beyond what a float
    // holds, and 2147483647 fits an int but exceeds the 1000000 allowed for -smooth. A value such
    // as -1 must be taken as the option's value although it starts with a dash, and trailing
    // characters, as in '0.5x' or '10k', spoil the whole number. An option at the end of the line
    // has no value at all, which has its own message.
    const refusal rows[] = {
        // The detector's options, each for any subcommand.
        {det + "-thresh abc", "detector", "option -thresh: 'abc' is not a number from 0 to 1"},
        {det + "-thresh -1", "detector", "option -thresh: '-1' is out of range: it must be a number from 0 to 1"},
        {det + "-thresh 2", "detector", "option -thresh: '2' is out of range: it must be a number from 0 to 1"},
        {det + "-thresh nan", "detector", "option -thresh: 'nan' is not a number from 0 to 1"},
        {det + "-thresh 0.5x", "detector", "option -thresh: '0.5x' is not a number from 0 to 1"},
        {det + "-thresh", "detector", "option -thresh: no value given: it wants a number from 0 to 1"},
        {det + "-hier x", "detector", "option -hier: 'x' is not a number from 0 to 1"},
        {det + "-hier 1.5", "detector", "option -hier: '1.5' is out of range"},
        {"detector map d.data s.cfg -iou_thresh ,5", "detector",
         "option -iou_thresh: ',5' is not a number from 0 to 1"},
        {"detector map d.data s.cfg -iou_thresh -0.1", "detector", "option -iou_thresh: '-0.1' is out of range"},
        {"detector map d.data s.cfg -points eleven", "detector",
         "option -points: 'eleven' is not an integer of at least 0"},
        {"detector map d.data s.cfg -points -11", "detector", "option -points: '-11' is out of range"},
        {"detector calc_anchors d.data -num_of_clusters 9x", "detector",
         "option -num_of_clusters: '9x' is not an integer of at least 1"},
        {"detector calc_anchors d.data -num_of_clusters 0", "detector", "option -num_of_clusters: '0' is out of range"},
        {"detector calc_anchors d.data -width 0 -height 416", "detector",
         "option -width: '0' is out of range: it must be an integer of at least 1"},
        {"detector calc_anchors d.data -width -416 -height 416", "detector", "option -width: '-416' is out of range"},
        {"detector calc_anchors d.data -width 416 -height 4.16e2", "detector",
         "option -height: '4.16e2' is not an integer of at least 1"},
        {"detector calc_anchors d.data -width 416 -height 0", "detector", "option -height: '0' is out of range"},
        {"detector train d.data s.cfg -mjpeg_port http", "detector",
         "option -mjpeg_port: 'http' is not an integer from -1 to 65535"},
        {"detector train d.data s.cfg -mjpeg_port 65536", "detector", "option -mjpeg_port: '65536' is out of range"},
        {"detector demo d.data s.cfg -json_port x", "detector", "option -json_port: 'x' is not an integer from -1"},
        {"detector demo d.data s.cfg -json_port -2", "detector", "option -json_port: '-2' is out of range"},
        {"detector demo d.data s.cfg -avgframes x", "detector",
         "option -avgframes: 'x' is not an integer of at least 1"},
        {"detector demo d.data s.cfg -avgframes 0", "detector", "option -avgframes: '0' is out of range"},
        {"detector demo d.data s.cfg -time_limit_sec 1m", "detector",
         "option -time_limit_sec: '1m' is not an integer of at least 0"},
        {"detector demo d.data s.cfg -time_limit_sec -1", "detector", "option -time_limit_sec: '-1' is out of range"},
        {"detector demo d.data s.cfg -c cam", "detector", "option -c: 'cam' is not an integer of at least 0"},
        {"detector demo d.data s.cfg -c -1", "detector", "option -c: '-1' is out of range"},
        {"detector demo d.data s.cfg -s x", "detector", "option -s: 'x' is not an integer of at least 0"},
        {"detector demo d.data s.cfg -s -3", "detector", "option -s: '-3' is out of range"},
        // detect, classifier, classify, art.
        {"detect s.cfg s.weights p.png -thresh abc", "detect", "option -thresh: 'abc' is not a number from 0 to 1"},
        {"detect s.cfg s.weights p.png -thresh 1.01", "detect", "option -thresh: '1.01' is out of range"},
        {cls + "-t -2", "classifier", "option -t: '-2' is out of range: it must be an integer of at least 0"},
        {cls + "-t five", "classifier", "option -t: 'five' is not an integer of at least 0"},
        {cls + "-c x", "classifier", "option -c: 'x' is not an integer of at least 0"},
        {cls + "-c -1", "classifier", "option -c: '-1' is out of range"},
        {cls + "-mjpeg_port x", "classifier", "option -mjpeg_port: 'x' is not an integer from -1 to 65535"},
        {cls + "-mjpeg_port -5", "classifier", "option -mjpeg_port: '-5' is out of range"},
        {"classifier try d.data s.cfg s.weights p.png 1x", "classifier", "the layer: '1x' is not an integer"},
        {"classifier test d.data s.cfg s.weights p.png 99999999999", "classifier",
         "the layer: '99999999999' is out of range"},
        {"art s.cfg s.weights -c x", "art", "option -c: 'x' is not an integer of at least 0"},
        {"art s.cfg s.weights -c -2", "art", "option -c: '-2' is out of range"},
        // rnn.
        {"rnn generate s.cfg -len -5", "rnn",
         "option -len: '-5' is out of range: it must be an integer of at least 0"},
        {"rnn generate s.cfg -len 10k", "rnn", "option -len: '10k' is not an integer of at least 0"},
        {"rnn generate s.cfg -temp 0", "rnn", "option -temp: '0' is out of range: it must be a number above 0"},
        {"rnn generate s.cfg -temp warm", "rnn", "option -temp: 'warm' is not a number above 0"},
        {"rnn generate s.cfg -srand x", "rnn", "option -srand: 'x' is not an integer"},
        {"rnn generate s.cfg -srand 5000000000", "rnn", "option -srand: '5000000000' is out of range"},
        // nightmare: its options and its layer.
        {night + "-range 0", "nightmare", "option -range: '0' is out of range: it must be an integer of at least 1"},
        {night + "-range x", "nightmare", "option -range: 'x' is not an integer of at least 1"},
        {night + "-norm 2", "nightmare", "option -norm: '2' is out of range: it must be an integer from 0 to 1"},
        {night + "-norm yes", "nightmare", "option -norm: 'yes' is not an integer from 0 to 1"},
        {night + "-rounds -1", "nightmare", "option -rounds: '-1' is out of range"},
        {night + "-rounds 1.5", "nightmare", "option -rounds: '1.5' is not an integer of at least 0"},
        {night + "-iters -1", "nightmare", "option -iters: '-1' is out of range"},
        {night + "-iters x", "nightmare", "option -iters: 'x' is not an integer of at least 0"},
        {night + "-octaves 0", "nightmare", "option -octaves: '0' is out of range"},
        {night + "-octaves x", "nightmare", "option -octaves: 'x' is not an integer of at least 1"},
        {night + "-zoom 0", "nightmare",
         "option -zoom: '0' is out of range: it must be a number above 0 and at most 1"},
        {night + "-zoom 1.5", "nightmare", "option -zoom: '1.5' is out of range"},
        {night + "-zoom half", "nightmare", "option -zoom: 'half' is not a number above 0 and at most 1"},
        {night + "-rate nan", "nightmare", "option -rate: 'nan' is not a finite number"},
        {night + "-rate 1e39", "nightmare", "option -rate: '1e39' is out of range: it must be a finite number"},
        {night + "-thresh x", "nightmare", "option -thresh: 'x' is not a finite number"},
        {night + "-rotate inf", "nightmare", "option -rotate: 'inf' is not a finite number"},
        {night + "-momentum 1.5", "nightmare", "option -momentum: '1.5' is out of range: it must be a number from 0"},
        {night + "-momentum x", "nightmare", "option -momentum: 'x' is not a number from 0 to 1"},
        {night + "-lambda -1", "nightmare", "option -lambda: '-1' is out of range: it must be a number of at least 0"},
        {night + "-lambda x", "nightmare", "option -lambda: 'x' is not a number of at least 0"},
        {night + "-smooth -1", "nightmare", "option -smooth: '-1' is out of range"},
        {night + "-smooth x", "nightmare", "option -smooth: 'x' is not an integer from 0 to 1000000"},
        {night + "-smooth 2147483647", "nightmare", "option -smooth: '2147483647' is out of range"},
        {"nightmare s.cfg s.weights p.png last", "nightmare", "the layer: 'last' is not an integer"},
        // coco and vorn.
        {grid + "-thresh abc", "coco", "option -thresh: 'abc' is not a number from 0 to 1"},
        {grid + "-thresh 3", "coco", "option -thresh: '3' is out of range"},
        {grid + "-hier x", "coco", "option -hier: 'x' is not a number from 0 to 1"},
        {grid + "-hier -1", "coco", "option -hier: '-1' is out of range"},
        {grid + "-c x", "coco", "option -c: 'x' is not an integer of at least 0"},
        {grid + "-c -1", "coco", "option -c: '-1' is out of range"},
        {grid + "-s x", "coco", "option -s: 'x' is not an integer of at least 0"},
        {grid + "-s -1", "coco", "option -s: '-1' is out of range"},
        {grid + "-mjpeg_port x", "coco", "option -mjpeg_port: 'x' is not an integer from -1 to 65535"},
        {grid + "-mjpeg_port 99999", "coco", "option -mjpeg_port: '99999' is out of range"},
        {grid + "-json_port x", "coco", "option -json_port: 'x' is not an integer from -1 to 65535"},
        {grid + "-json_port -7", "coco", "option -json_port: '-7' is out of range"},
        {"vorn test s.cfg s.weights p.png -thresh 1.1", "vorn", "option -thresh: '1.1' is out of range"},
        // Positional numbers of the picture and network tools.
        {"3d p.png p.png out abc", "3d", "the offset: 'abc' is not a number above -1e+06 and below 1e+06"},
        {"3d p.png p.png out 1e7", "3d", "the offset: '1e7' is out of range"},
        {"speed s.cfg abc", "speed", "the evaluations: 'abc' is not an integer of at least 0"},
        {"speed s.cfg -5", "speed", "the evaluations: '-5' is out of range"},
        {"partial s.cfg s.weights cut.weights x", "partial", "the layers: 'x' is not an integer of at least 0"},
        {"partial s.cfg s.weights cut.weights -1", "partial", "the layers: '-1' is out of range"},
    };
    // Taken after the fixture is written, so its files count as present. The set is not renewed
    // between rows: a file left by one row fails that row and the ones after it, which makes the
    // first failure the one to look at.
    const std::set<std::string> before = files_here();
    for (const refusal &r : rows) {
        const cli_result res = run_quillax(r.line);
        EXPECT_EQ(res.status, 2) << r.line << "\n" << res.err;
        // The message's line, then the word's usage.
        const std::size_t at = res.err.find(r.message);
        // The test has to stop when the message is missing. The search for the line end would then
        // start at npos and find nothing, and npos + 1 wraps to 0, so the usage would be compared
        // with the start of the error text.
        ASSERT_NE(at, std::string::npos) << r.line << "\n" << res.err;
        // The space at the end matters: without it, the usage of detector would also pass for that
        // of detect.
        const std::string usage = "usage: " QX_CLI_PATH " " + r.word + " ";
        // The text after the message's line end is cut to the length of the expected usage and
        // compared, so the usage must be the very next line. A warning or a second message between
        // the two would fail the row.
        EXPECT_EQ(res.err.substr(res.err.find('\n', at) + 1, usage.size()), usage) << r.line << "\n" << res.err;
        // Refused before any work: nothing printed on standard output, no file written.
        EXPECT_EQ(res.out, "") << r.line;
        EXPECT_EQ(files_here(), before) << r.line;
    }
    // The file was there before the runs, so overwriting it would add no new name to the
    // directory. Its text is therefore read back.
    EXPECT_EQ(read_text("anchors.txt"), "kept");
}

// The dispatcher's own option: -i takes a device index, or -1 for the CPU.
TEST(CliOptions, TheDeviceIndexIsANumber) {
    scoped_workdir dir("cli_options_device");
    // The values are a word, a hexadecimal number that must not pass as 1, the integer just below
    // the lowest allowed, and an empty string.
    for (const char *value : {"abc", "0x1", "-2", ""}) {
        // The single quotes keep the empty value as an argument of its own. Without them the shell
        // would drop it, and -i would take ops as its value.
        const cli_result r = run_bare(std::string("-i '") + value + "' ops x.cfg");
        EXPECT_EQ(r.status, 2) << value;
        // The pattern ends just after the quoted value, so it fits whichever of the two wordings
        // follows.
        EXPECT_NE(r.err.find(std::string("option -i: '") + value + "' "), std::string::npos) << r.err;
        // The usage here is the general one with <function>, not that of ops, because the option
        // is refused before the command word gets its turn.
        EXPECT_NE(r.err.find("an integer of at least -1\nusage: " QX_CLI_PATH " <function>\n"), std::string::npos)
            << r.err;
    }
}

// A misspelt option and an argument past the last a word reads are named, and the word still runs (scripts may pass
// the options of other words); an option-like entry where a path stands is named as read in its place.
TEST(CliOptions, WhatAWordDoesNotReadIsNamed) {
    scoped_workdir dir("cli_options_unread");
    write_fixture();
    // An unknown option does not take the entry after it as its value. So 0.9 is left over as an
    // argument and gets a warning of its own, between those for the two options.
    const cli_result ops = run_quillax("ops s.cfg -treshold 0.9 -dont-show");
    EXPECT_EQ(ops.status, 0) << ops.err;
    // The three lines are matched as one text, which also fixes their order, the same as on the
    // command line, and lets nothing stand between them.
    EXPECT_NE(ops.err.find("Warning: -treshold is not an option of this command: ignored\n"
                           "Warning: 0.9 is past the last argument this command reads: ignored\n"
                           "Warning: -dont-show is not an option of this command: ignored\n"),
              std::string::npos)
        << ops.err;
    // The result on standard output shows that the warnings did not stop the command from doing
    // its work.
    EXPECT_NE(ops.out.find("Floating Point Operations"), std::string::npos) << ops.out;

    // Each word's line: the warning comes before its work (here a missing cfg that ends it).
    const struct {
        // The lines name a cfg that does not exist, or for 3d a second picture that does not, so
        // that even the training words end at once.
        std::string line;
        // Only the beginning of the warning is given where the rest adds nothing. The row ending
        // in "it is taken" differs from the others: there -dont-show stands where the weights path
        // belongs, so it is used and not ignored.
        std::string warning;
    } rows[] = {
        {"detector test d.data no.cfg s.weights p.png extra", "Warning: extra is past the last argument"},
        {"detector train d.data no.cfg s.weights p.png", "Warning: p.png is past the last argument"},
        {"detector test d.data no.cfg -dont-show", "Warning: -dont-show is not an option of this command: it is taken"},
        {"detect no.cfg s.weights p.png -treshold 0.9", "Warning: -treshold is not an option of this command: ignored"},
        {"classifier predict d.data no.cfg s.weights p.png x", "Warning: x is past the last argument"},
        {"classifier train d.data no.cfg s.weights --gpus", "Warning: --gpus is not an option of this command"},
        {"classify no.cfg s.weights p.png x", "Warning: x is past the last argument"},
        {"rnn train no.cfg s.weights -files a.txt", "Warning: -files is not an option of this command"},
        {"go train no.cfg s.weights extra", "Warning: extra is past the last argument"},
        {"coco train no.cfg s.weights p.png", "Warning: p.png is past the last argument"},
        {"super train no.cfg s.weights p.png", "Warning: p.png is past the last argument"},
        {"captcha train no.cfg s.weights -clear", "Warning: -clear is not an option of this command"},
        {"cifar train no.cfg s.weights x", "Warning: x is past the last argument"},
        {"nightmare no.cfg s.weights p.png 0 -zom 0.5", "Warning: -zom is not an option of this command"},
        {"ops no.cfg s.weights", "Warning: s.weights is past the last argument"},
        {"3d p.png nosuch.png out 2 extra", "Warning: extra is past the last argument"},
    };
    for (const auto &r : rows) {
        const cli_result res = run_quillax(r.line);
        // The exact status is left open, since the row is about the warning; it must only show
        // that the missing file ended the run.
        EXPECT_NE(res.status, 0) << r.line;
        // As the run fails on its missing file, finding the warning here shows that it was printed
        // before that point.
        EXPECT_NE(res.err.find(r.warning), std::string::npos) << r.line << "\n" << res.err;
    }
}

// On a build without CUDA the command never runs on the emulated device: its line says there is no CUDA device, a
// device asked for by -i or -gpus gives the CPU with a note, and a Release build prints no debug lines.
TEST(CliOptions, TheDeviceLineAndTheDebugLinesAreTrue) {
    scoped_workdir dir("cli_options_banner");
    write_fixture();
    // No -i is given, so this run shows what the command chooses and reports by itself.
    const cli_result plain = run_bare("ops s.cfg");
    ASSERT_EQ(plain.status, 0) << plain.err;
#ifdef NDEBUG
    // NDEBUG is that of the test's own compilation, so this check relies on the command and the
    // tests being built in the same configuration.
    EXPECT_EQ(plain.err.find("DEBUG"), std::string::npos) << plain.err;
#else
    EXPECT_NE(plain.err.find(" _DEBUG is used \n DEBUG=1 \n"), std::string::npos) << plain.err;
#endif
#if QX_GPU_HOST
    // From here to the end of the test the checks apply to builds with QX_GPU_HOST set; elsewhere
    // they are compiled out.
    EXPECT_NE(plain.err.find(" No CUDA device: a build without CUDA runs on the CPU \n"), std::string::npos)
        << plain.err;
    EXPECT_EQ(plain.err.find("CUDA-version"), std::string::npos) << plain.err;
    // Index 0 is a valid number, so it is not refused as -2 is. The missing device leads to a note
    // and a normal run on the CPU.
    const cli_result device = run_bare("-i 0 ops s.cfg");
    EXPECT_EQ(device.status, 0) << device.err;
    EXPECT_NE(device.err.find(" GPU 0 is not available (0 usable): running on the CPU \n"), std::string::npos)
        << device.err;
    // Training with -gpus on such a build: the note, then the CPU (here the trainer stops at the missing cfg).
    for (const char *word : {"detector", "classifier"}) {
        // The note repeats the whole list as it was given, "0,1", and not only its first device.
        const cli_result gpus = run_bare(std::string(word) + " train d.data no.cfg -gpus 0,1");
        EXPECT_NE(gpus.err.find(" GPU 0,1 is not available (0 usable): running on the CPU \n"), std::string::npos)
            << word << "\n" << gpus.err;
        // Status 1 comes from the missing cfg. A refused -gpus list would give 2, so the two
        // causes stay apart.
        EXPECT_EQ(gpus.status, 1) << word;
    }
    // A list written wrong is still refused.
    EXPECT_EQ(run_bare("detector train d.data s.cfg -gpus 0,x").status, 2);
    // The tests' own control shows the emulated devices to the command.
    const int status = std::system("QX_EMULATED_GPUS=1 " QX_CLI_PATH " -i 0 ops s.cfg </dev/null >/dev/null 2>emu.err");
    const std::string emulated = read_text("emu.err");
    // std::system returns a wait status, not a plain exit code, but 0 still means a normal end
    // with exit status 0.
    EXPECT_EQ(status, 0) << emulated;
    // The same -i 0 that fell back to the CPU above now finds one device, so the note about a
    // missing device must be absent as well.
    EXPECT_NE(emulated.find(", GPU count: 1"), std::string::npos) << emulated;
    EXPECT_EQ(emulated.find("not available"), std::string::npos) << emulated;
#endif
}

// The exported detector runs, called by programs, refuse a threshold or overlap outside 0 to 1 before reading any
// file.
TEST(CliOptionsDeathTest, ExportedDetectorRunsRefuseThresholdsOutsideTheUnitRange) {
    // The training run takes an array of devices and its length. The single entry -1 stands for
    // the CPU, as it does for -i.
    int gpus[1] = {-1};
    // A NaN is neither below 0 nor above 1, so a check that only looks for values outside those
    // limits would let it through. The calls that pass it guard against that.
    const float nan = std::nanf("");
    // The call runs in a child process, so its exit does not end the tests. No fixture is written
    // in this test: a run that opened its files first would stop with another message. The status
    // is 1 here, not the 2 of a refusal on the command line, and the message names the function
    // and its parameter instead of an option.
    EXPECT_EXIT(test_detector("d.data", "s.cfg", nullptr, nullptr, -1, .5f, 1, 0, 0, nullptr, 0, 0),
                testing::ExitedWithCode(1), "test_detector: thresh -1 is not a number from 0 to 1");
    // The first threshold is valid here, so the check has to go on to the second one, and the
    // message must name that one.
    EXPECT_EXIT(test_detector("d.data", "s.cfg", nullptr, nullptr, .5f, nan, 1, 0, 0, nullptr, 0, 0),
                testing::ExitedWithCode(1), "test_detector: hier_thresh nan is not a number from 0 to 1");
    // The two calls to this function each spoil one of its thresholds, 2 for the first and 1.5 for
    // the second, and leave the other valid.
    EXPECT_EXIT(validate_detector_map("d.data", "s.cfg", nullptr, 2, .5f, 0, 0, nullptr), testing::ExitedWithCode(1),
                "validate_detector_map: thresh_calc_avg_iou 2 is not a number from 0 to 1");
    EXPECT_EXIT(validate_detector_map("d.data", "s.cfg", nullptr, .25f, 1.5f, 0, 0, nullptr),
                testing::ExitedWithCode(1), "validate_detector_map: iou_thresh 1.5 is not a number");
    // Both -0.25 and 0.25 are exact in binary, so the value is printed just as it is written in
    // the pattern.
    EXPECT_EXIT(train_detector("d.data", "s.cfg", nullptr, gpus, 1, 0, 1, 0, -.25f, .5f, 0, 0, 0, nullptr),
                testing::ExitedWithCode(1), "train_detector: thresh -0.25 is not a number from 0 to 1");
    EXPECT_EXIT(train_detector("d.data", "s.cfg", nullptr, gpus, 1, 0, 1, 0, .25f, nan, 0, 0, 0, nullptr),
                testing::ExitedWithCode(1), "train_detector: iou_thresh nan is not a number from 0 to 1");
}

}  // namespace qxt_apps_test_cli_options
}  // namespace
