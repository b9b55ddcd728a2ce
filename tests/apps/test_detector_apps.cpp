// The detector's command-line runs: option and position reading, the test run's picture, JSON and label files,
// the result layouts, and the quillax command itself with standard input closed or piped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/detector.h"
#include "apps/detector_results.h"
#include "apps_test_support.h"
#include "detect_fixture.h"
#include "image/image.h"
#include "quillax/apps.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_detector_apps {
using namespace qxtest::detect_fixture;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixture detector on disk, a picture that makes both heads fire, and a data file naming its two classes.
struct detector_files {
    std::string cfg, weights, picture, data, names, list;
    detector_files() {
        cfg = qxtest::write_file("apps.cfg", kCfg);
        weights = write_weights();
        image im = make_image(8, 8, 3);
        im.data[2 * 8 + 5] = 1;
        picture = qxtest::temp_dir() + "/bright";
        save_image_png(im, picture.c_str());
        picture += ".png";
        free_image(im);
        names = qxtest::write_file("apps.names", "cat\ndog\n");
        list = qxtest::write_file("apps.list", picture + "\n");
        std::string results = qxtest::temp_dir() + "/results";
        mkdir(results.c_str(), 0777);
        data = qxtest::write_file("apps.data", "classes=2\nnames=" + names + "\nvalid=" + list + "\nresults=" + results +
                                                   "\n");
    }
};

TEST(DetectorCommand, GpuListsAreStrict) {
    struct row {
        const char *text;
        int expected;
    } rows[] = {{"0,1,2", 3}, {"3", 1}, {"0,x", -1}, {"0,1,", -1}, {"4", -1}, {"-1", -1}, {"", -1}, {"1 ", -1}};
    for (const row &r : rows) {
        int gpus[16];
        EXPECT_EQ(parse_gpu_list(r.text, 4, gpus, 16), r.expected) << r.text;
    }
    int gpus[16];
    ASSERT_EQ(parse_gpu_list("0,1,2", 4, gpus, 16), 3);
    EXPECT_EQ(gpus[2], 2);
}

TEST(DetectorCommand, PositionsEndAtTheFirstRemovedEntry) {
    char a0[] = "quillax", a1[] = "detector", a2[] = "-thresh", a3[] = ".5", a4[] = "test";
    char *argv[] = {a0, a1, a2, a3, a4};
    EXPECT_EQ(count_positions(5, argv), 5);
    EXPECT_NEAR(find_float_argument(5, argv, "-thresh", 0, {0, 1}), .5f, 1e-6);
    EXPECT_EQ(count_positions(5, argv), 3);
}

TEST(DetectorResults, LayoutRules) {
    EXPECT_EQ(bdd_image_name("val/abc.jpg"), "abc");
    EXPECT_EQ(bdd_image_name("dir/x.jpg.jpg"), "x.jpg");
    EXPECT_EQ(coco_category(11), 13);
    EXPECT_EQ(coco_category(79), 90);
    // A 64 x 48 box centred at (320, 240) in 640 x 480; VOC is 1-based, and a box at the left edge starts at 1.
    box b = {320, 240, 64, 48};
    result_corners c = clamped_corners(b, 640, 480), v = voc_corners(b, 640, 480);
    EXPECT_FLOAT_EQ(c.xmin, 288);
    EXPECT_FLOAT_EQ(c.ymin, 216);
    EXPECT_FLOAT_EQ(c.xmax - c.xmin, 64);
    EXPECT_FLOAT_EQ(v.xmin, 289);
    EXPECT_FLOAT_EQ(v.ymax, 265);
    EXPECT_FLOAT_EQ(voc_corners({10, 10, 40, 4}, 640, 480).xmin, 1);
    // Wholly above or right of the picture: flat on that edge, never inverted.
    const result_corners above = voc_corners({320, -30, 64, 20}, 640, 480);
    EXPECT_FLOAT_EQ(above.ymin, 1);
    EXPECT_FLOAT_EQ(above.ymax, 1);
    const result_corners right = voc_corners({700, 240, 20, 20}, 640, 480);
    EXPECT_FLOAT_EQ(right.xmin, 640);
    EXPECT_FLOAT_EQ(right.xmax, 640);
}

TEST(DetectorTest, WritesJsonLabelsAndThePicture) {
    detector_files f;
    // The predictions picture goes to the working directory: a fresh one, so that an earlier run's cannot pass.
    qxtest::apps::scoped_workdir dir("writes_json");
    std::string out = qxtest::temp_dir() + "/test.json";
    std::string picture_copy = qxtest::temp_dir() + "/labelled.png";
    std::ofstream(picture_copy, std::ios::binary) << read_text(f.picture);
    test_detector(f.data.c_str(), f.cfg.c_str(), f.weights.c_str(), picture_copy.c_str(), .5f, .5f, 1, 0, 1,
                  out.c_str(), 0, 0);
    std::string json = read_text(out);
    EXPECT_EQ(json.rfind("[\n", 0), 0u) << json;
    EXPECT_EQ(json.substr(json.size() - 2), "\n]") << json;
    EXPECT_NE(json.find("\"name\":\"dog\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"cat\""), std::string::npos) << json;
    std::string labels = read_text(qxtest::temp_dir() + "/labelled.txt");
    EXPECT_NE(labels.find("1 0.6250 0.3750 0.5000 0.7500\n"), std::string::npos) << labels;
    EXPECT_NE(labels.find("0 0.6875 0.3125 0.2500 0.5000\n"), std::string::npos) << labels;
    struct stat st;
    EXPECT_EQ(stat("predictions.jpg", &st), 0);
}

TEST(DetectorTest, LabelsNeverOverwriteAPictureOfAnUnknownKind) {
    detector_files f;
    qxtest::apps::scoped_workdir dir("unknown_kind");  // for the predictions picture
    std::string gif = qxtest::temp_dir() + "/picture.gif";
    std::string bytes = read_text(f.picture);
    std::ofstream(gif, std::ios::binary) << bytes;
    test_detector(f.data.c_str(), f.cfg.c_str(), f.weights.c_str(), gif.c_str(), .5f, .5f, 1, 0, 1, nullptr, 0, 0);
    EXPECT_EQ(read_text(gif), bytes);
}

TEST(DetectorValid, CocoResultsAreOneJsonArray) {
    detector_files f;
    std::string coco_data = qxtest::write_file("coco.data", read_text(f.data) + "eval=coco\n");
    validate_detector(coco_data.c_str(), f.cfg.c_str(), f.weights.c_str(), "coco_one");
    std::string json = read_text(qxtest::temp_dir() + "/results/coco_one.json");
    EXPECT_EQ(json.rfind("[\n{\"image_id\":0, \"category_id\":", 0), 0u) << json;
    EXPECT_EQ(json.substr(json.size() - 4), "}\n]\n") << json;
    EXPECT_EQ(json.find(",\n]"), std::string::npos) << json;

    std::string empty_list = qxtest::write_file("empty.list", "");
    std::string empty_data = qxtest::write_file("empty.data", "names=" + f.names + "\nvalid=" + empty_list +
                                                                  "\nresults=" + qxtest::temp_dir() + "/results\neval=coco\n");
    // An empty list is refused before any result file is begun.
    EXPECT_EXIT(validate_detector(empty_data.c_str(), f.cfg.c_str(), f.weights.c_str(), "coco_empty"),
                testing::ExitedWithCode(1), "Nothing to read in .*empty.list");
    struct stat st;
    EXPECT_NE(stat((qxtest::temp_dir() + "/results/coco_empty.json").c_str(), &st), 0);
}

TEST(DetectorValid, VocWritesOneFilePerClass) {
    detector_files f;
    validate_detector(f.data.c_str(), f.cfg.c_str(), f.weights.c_str(), nullptr);
    std::string dog = read_text(qxtest::temp_dir() + "/results/comp4_det_test_dog.txt");
    EXPECT_EQ(dog.rfind("bright ", 0), 0u) << dog;
    struct stat st;
    EXPECT_EQ(stat((qxtest::temp_dir() + "/results/comp4_det_test_cat.txt").c_str(), &st), 0);
}

// The quillax command with its standard input piped: paths are read line by line until the input ends.
TEST(QuillaxCommand, TestReadsTypedPathsUntilTheInputEnds) {
    detector_files f;
    qxtest::apps::scoped_workdir dir("typed_paths");  // the command writes its predictions picture there
    std::string out = qxtest::temp_dir() + "/typed.json";
    std::string command = "printf '" + f.picture + "\\n" + f.picture + "\\n' | " QX_CLI_PATH " -i -1 detector test " +
                          f.data + " " + f.cfg + " " + f.weights + " -dont_show -out " + out + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string json = read_text(out);
    EXPECT_NE(json.find("\"frame_id\":2"), std::string::npos) << json;
    command = QX_CLI_PATH " -i -1 detector test " + f.data + " " + f.cfg + " " + f.weights + " -dont_show -out " + out +
              " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_text(out), "[\n\n]");
}

// A picture named on the command line that cannot be read is the run's failure: the message, status 1, and
// neither a predictions picture nor a result file (typed paths go on to the next one instead).
TEST(QuillaxCommand, TestOfAnUnreadableNamedPictureFails) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/unreadable_picture";
    const std::string junk = qxtest::write_file("junk_picture.jpg", "not a picture");
    for (const std::string &picture : {std::string("/no/such.jpg"), junk}) {
        std::string command = "rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && " QX_CLI_PATH
                              " -i -1 detector test " + f.data + " " + f.cfg + " " + f.weights + " " + picture +
                              " -dont_show -out result.json </dev/null >out.txt 2>err.txt";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << picture;
        EXPECT_EQ(WEXITSTATUS(status), 1) << picture;
        EXPECT_NE(read_text(dir + "/err.txt").find("Cannot load image \"" + picture + "\""), std::string::npos);
        struct stat st;
        EXPECT_NE(stat((dir + "/predictions.jpg").c_str(), &st), 0) << picture;
        EXPECT_NE(stat((dir + "/result.json").c_str(), &st), 0) << picture;
        EXPECT_NE(stat((dir + "/result.json.tmp").c_str(), &st), 0) << picture;
        EXPECT_NE(stat((dir + "/bad.list").c_str(), &st), 0) << picture;
    }
    std::string command = "cd " + dir + " && printf '/no/such.jpg\\n" + f.picture + "\\n' | " QX_CLI_PATH
                          " -i -1 detector test " + f.data + " " + f.cfg + " " + f.weights +
                          " -dont_show -out typed.json >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(read_text(dir + "/typed.json").find("\"frame_id\":1"), std::string::npos);
}

// Every word that names the classes of its boxes reads the names file first: fewer names than classes end it with
// status 1 before any picture is labelled (a box of a class without a name would be labelled with its number);
// more names are reported and the run goes on.
TEST(QuillaxCommand, NamesFileShorterThanTheClassesIsRefused) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/names_count";
    const struct {
        const char *names;
        const char *word;
        int status;
        const char *message;
    } rows[] = {
        {"cat\n", "test", 1, "names 1 classes, fewer than the classes=2 of "},
        {"cat\n", "valid", 1, "names 1 classes, fewer than the classes=2 of "},
        {"cat\n", "map", 1, "names 1 classes, fewer than the classes=2 of "},
        {"cat\ndog\nbird\n", "test", 0, "number of names 3 that isn't equal to classes=2 in the file "},
        {"cat\ndog\nbird\n", "map", 0, "number of names 3 that isn't equal to classes=2 in the file "},
    };
    for (const auto &r : rows) {
        const std::string names = qxtest::write_file("count.names", r.names);
        const std::string data = qxtest::write_file("count.data", "classes=2\nnames=" + names + "\nvalid=" + f.list +
                                                                      "\nresults=" + dir + "\n");
        const std::string picture = std::string(r.word) == "test" ? f.picture : "";
        std::string command = "rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && " QX_CLI_PATH
                              " -i -1 detector " + r.word + " " + data + " " + f.cfg + " " + f.weights + " " +
                              picture + " -dont_show </dev/null >out.txt 2>err.txt";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << r.word << " " << r.names;
        EXPECT_EQ(WEXITSTATUS(status), r.status) << r.word << " " << r.names;
        const std::string err = read_text(dir + "/err.txt");
        EXPECT_NE(err.find(r.message), std::string::npos) << r.word << "\n" << err;
        struct stat st;
        if (r.status != 0) {
            EXPECT_NE(stat((dir + "/predictions.jpg").c_str(), &st), 0) << r.word;
            EXPECT_NE(stat((dir + "/comp4_det_test_cat.txt").c_str(), &st), 0) << r.word;
        }
    }
}

using qxtest::small_apps::cli_result;
using qxtest::small_apps::file_exists;

// The quillax command run in dir (made afresh) on the CPU, standard input from the shell text given.
cli_result detector_cli(const std::string &dir, const std::string &args, const std::string &input = "</dev/null") {
    const std::string command = "rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && " + input + " " +
                                QX_CLI_PATH " -i -1 " + args + " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir + "/out.txt"), read_text(dir + "/err.txt")};
}

// A result file that cannot be made is named as the user named it, with the reason, before any picture is run.
TEST(QuillaxCommand, ResultFilesThatCannotBeWrittenAreNamed) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/unwritable_out";
    const std::string test =
        "detector test " + f.data + " " + f.cfg + " " + f.weights + " " + f.picture + " -dont_show";
    const std::string no_results = qxtest::write_file("no_results.data", "classes=2\nnames=" + f.names + "\nvalid=" +
                                                                         f.list + "\nresults=/nonexistent/results\n");
    const struct {
        std::string args, message;
    } rows[] = {
        {test + " -out /nonexistent/dir/r.json", "Cannot write /nonexistent/dir/r.json: No such file or directory\n"},
        {test + " -out " + qxtest::temp_dir(), "Cannot write " + qxtest::temp_dir() + ": Is a directory\n"},
        {"detector valid " + no_results + " " + f.cfg + " " + f.weights,
         "Cannot write /nonexistent/results/comp4_det_test_cat.txt: No such file or directory\n"},
    };
    for (const auto &r : rows) {
        const cli_result res = detector_cli(dir, r.args);
        EXPECT_EQ(res.status, 1) << r.args;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << r.args << "\n" << res.err;
        EXPECT_EQ(res.err.find("fopen failed"), std::string::npos) << res.err;
        EXPECT_FALSE(file_exists(dir + "/predictions.jpg")) << r.args;
    }
}

// A label file that cannot be written (here a folder stands at its path) is reported as it fails, the run goes on
// to its other pictures and its result file, and ends with status 1 naming the file.
TEST(QuillaxCommand, SaveLabelsThatCannotBeWrittenFailTheRun) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/unwritable_labels";
    const std::string pictures = qxtest::temp_dir() + "/label_pictures";
    const std::string folders = "rm -rf " + pictures + " && mkdir -p " + pictures + "/a.txt " + pictures + "/b.txt";
    ASSERT_EQ(std::system(folders.c_str()), 0);
    for (const char *name : {"/a.png", "/b.png"})
        std::ofstream(pictures + name, std::ios::binary) << read_text(f.picture);
    const std::string test = "detector test " + f.data + " " + f.cfg + " " + f.weights + " -dont_show -save_labels";

    cli_result one = detector_cli(dir, test + " " + pictures + "/a.png -out r.json");
    EXPECT_EQ(one.status, 1) << one.err;
    EXPECT_NE(one.err.find("Warning: can't write the label file " + pictures + "/a.txt: Is a directory"),
              std::string::npos)
        << one.err;
    EXPECT_NE(one.err.find("\nCannot write the label file " + pictures + "/a.txt: Is a directory\n"), std::string::npos)
        << one.err;
    EXPECT_NE(read_text(dir + "/r.json").find("\"frame_id\":1"), std::string::npos) << "the run went on to its end";

    cli_result two = detector_cli(dir, test, "printf '" + pictures + "/a.png\\n" + pictures + "/b.png\\n' |");
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("Cannot write the label file " + pictures + "/a.txt: Is a directory (and 1 more, in the "
                           "warnings above)"),
              std::string::npos)
        << two.err;

    ASSERT_EQ(std::system(("rmdir " + pictures + "/a.txt").c_str()), 0);
    cli_result written = detector_cli(dir, test + " " + pictures + "/a.png");
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_NE(read_text(pictures + "/a.txt").find("1 0.6250 0.3750 0.5000 0.7500\n"), std::string::npos);
}

// Blank lines typed or piped between paths name no picture.
TEST(QuillaxCommand, TypedBlankLinesAreSkipped) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/typed_blank";
    const cli_result r =
        detector_cli(dir, "detector test " + f.data + " " + f.cfg + " " + f.weights + " -dont_show -out r.json",
                     "printf '\\n" + f.picture + "\\n\\n  \\t\\r\\n' |");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Cannot load image"), std::string::npos) << r.err;
    const std::string json = read_text(dir + "/r.json");
    EXPECT_NE(json.find("\"frame_id\":1"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"frame_id\":2"), std::string::npos) << json;
}

// A weights file that ends at a layer boundary before the last layer with weights is what `partial` writes for
// fine-tuning; a word that uses the network's answers says how much of the network it holds.
TEST(QuillaxCommand, PredictingWordsReportAWeightsFileOfFewerLayers) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/partial_weights";
    const std::string whole = read_text(f.weights);
    // The header (20 bytes) and layer 0's 4 biases and 12 weights.
    const std::string partial = qxtest::write_file("partial.weights", whole.substr(0, 20 + 16 * 4));
    const std::string warning = "Warning: weights file " + partial +
                                " holds only 2 of the 9 layers of this network (it ends before layer 2, "
                                "convolutional): the rest keep their random start";
    for (const std::string word : {"test", "map", "valid"}) {
        const std::string args = "detector " + word + " " + f.data + " " + f.cfg + " ";
        const cli_result cut =
            detector_cli(dir, args + partial + (word == "test" ? " " + f.picture + " -dont_show" : ""));
        EXPECT_EQ(cut.status, 0) << word << "\n" << cut.err;
        EXPECT_NE(cut.err.find(warning), std::string::npos) << word << "\n" << cut.err;
        const cli_result full =
            detector_cli(dir, args + f.weights + (word == "test" ? " " + f.picture + " -dont_show" : ""));
        EXPECT_EQ(full.err.find("Warning: weights file"), std::string::npos) << word << "\n" << full.err;
    }
}

// The files a run reads are text: a weights file given as the cfg (the two swapped) is refused by name; a cfg,
// data and names file each beginning with a byte-order mark are read as without it.
TEST(QuillaxCommand, ConfigurationFilesAreTextAndMayBeginWithAByteOrderMark) {
    detector_files f;
    const std::string dir = qxtest::temp_dir() + "/text_files";
    const cli_result swapped =
        detector_cli(dir, "detector test " + f.data + " " + f.weights + " " + f.cfg + " " + f.picture + " -dont_show");
    EXPECT_EQ(swapped.status, 1);
    EXPECT_NE(swapped.err.find("Config file error: " + f.weights + " is not a cfg file: it is binary (byte 0 is 0x00), "
                               "not text\n"),
              std::string::npos)
        << swapped.err;
    const std::string mark = "\xEF\xBB\xBF";
    const std::string names = qxtest::write_file("marked.names", mark + "cat\ndog\n");
    const std::string data = qxtest::write_file("marked.data", mark + "classes=2\nnames=" + names + "\n");
    const std::string cfg = qxtest::write_file("marked.cfg", mark + "# the fixture detector\n" + kCfg);
    const cli_result marked =
        detector_cli(dir, "detector test " + data + " " + cfg + " " + f.weights + " -dont_show -out r.json",
                     "echo " + f.picture + " |");
    EXPECT_EQ(marked.status, 0) << marked.err;
    const std::string json = read_text(dir + "/r.json");
    EXPECT_NE(json.find("\"name\":\"cat\""), std::string::npos) << json;
    EXPECT_EQ(marked.err.find("Error: in the file"), std::string::npos) << "two names for two classes\n" << marked.err;
}

TEST(QuillaxCommand, WrongCommandLinesExitWithStatusTwo) {
    struct row {
        const char *args;
        int status;
    } rows[] = {{"", 2}, {"foo", 2}, {"detector", 2}, {"detector test", 2}, {"detector foo a.data b.cfg", 2},
                {"-nogpu detector", 1}, {"go", 2}, {"go train", 2}, {"rnn", 2}};
    for (const row &r : rows) {
        std::string command = std::string(QX_CLI_PATH " ") + r.args + " </dev/null >/dev/null 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << r.args;
        EXPECT_EQ(WEXITSTATUS(status), r.status) << r.args;
    }
}
}  // namespace qxt_apps_test_detector_apps
}  // namespace
