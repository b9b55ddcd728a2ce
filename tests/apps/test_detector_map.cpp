// The detector's mean average precision through the real network path: the two-head fixture detector, whose
// boxes are known, scored against label files written here; and the "map" subcommand of the quillax command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/detector_support.h"
#include "apps_test_support.h"
#include "detect_fixture.h"
#include "image/image.h"
#include "quillax/apps.h"

namespace {
namespace qxt_apps_test_detector_map {
using namespace qxtest::detect_fixture;
using qxtest::apps::read_text;

// What the fixture detector finds on its picture: class 1 from head A, class 0 from head B.
const std::string kFound = "1 0.625 0.375 0.5 0.75\n0 0.6875 0.3125 0.25 0.5\n";

// Writes the fixture detector's cfg, weights, picture, names, list and data files under fixed
// names in the temp directory, so a second instance overwrites the files of the first. The truth
// is not written here: a test calls labels() before it scores anything.
struct map_files {
    std::string cfg, weights, picture, names, list, data;
    explicit map_files(const std::string &names_text = "cat\ndog\n") {
        cfg = qxtest::write_file("map.cfg", kCfg);
        weights = write_weights();
        image im = make_image(8, 8, 3);
        // Index 2 * 8 + 5 = 21 is column 5 of row 2 in the first channel. Its centre, (5.5 / 8,
        // 2.5 / 8) = (0.6875, 0.3125), is the centre of the class 0 box in kFound, so moving the
        // pixel would call for new labels.
        im.data[2 * 8 + 5] = 1;
        std::string stem = qxtest::temp_dir() + "/mapped";
        // The stem goes in without an extension because the writer adds ".png" itself; the list
        // must name the file with it.
        save_image_png(im, stem.c_str());
        free_image(im);
        picture = stem + ".png";
        names = qxtest::write_file("map.names", names_text);
        list = qxtest::write_file("map.list", picture + "\n");
        // The closing newline matters: DifficultObjectsLeaveTheRanks appends another key straight
        // after this text.
        data = qxtest::write_file("map.data", "classes=2\nnames=" + names + "\nvalid=" + list + "\n");
    }
    // The label file shares the stem of mapped.png, which is how the scorer gets from a listed
    // picture to its truth. Empty text gives a picture without objects.
    void labels(const std::string &text) const { qxtest::write_file("mapped.txt", text); }
    float run(int points, int letter_box, std::string *printed = nullptr) const {
        // The capture is ended below even when the caller wants no text, since googletest allows
        // only one stdout capture at a time.
        testing::internal::CaptureStdout();
        // The confidence threshold is .25 and the IoU threshold .5. The null last argument makes
        // the call load its own network from the weights path, unlike the borrowed network test.
        float map = validate_detector_map(data.c_str(), cfg.c_str(), weights.c_str(), .25f, .5f, points, letter_box,
                                          nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        if (printed) *printed = out;
        return map;
    }
};

TEST(DetectorMap, ScoresTheFixtureDetectorAgainstItsLabels) {
    // The expected mean is over both classes. In the "class 1 box elsewhere" row the truth spans x
    // 0.1 to 0.3 while the detection spans 0.375 to 0.875, so they do not overlap: class 1 has AP
    // 0, class 0 has AP 1, and the result is (0 + 1) / 2 = .5. With no truth at all, precision and
    // recall must print as 0.00 and not as a division by zero.
    struct row {
        const char *name;
        std::string labels;
        int points, letter_box;
        float map;
        const char *line;
    } rows[] = {
        {"both found", kFound, 0, 0, 1.f, " for conf_thresh = 0.25, TP = 2, FP = 0, FN = 0, average IoU = 100.00 % \n"},
        {"letter_box argument changes nothing", kFound, 0, 1, 1.f, "used Area-Under-Curve for each unique Recall \n"},
        {"a class the detector lacks is skipped", kFound + "7 0.5 0.5 0.2 0.2\n", 0, 0, 1.f, "FN = 0,"},
        {"class 1 box elsewhere", "1 0.2 0.8 0.2 0.2\n0 0.6875 0.3125 0.25 0.5\n", 11, 0, .5f,
         "class_id = 1, name = dog, ap = 0.00%   \t (TP = 0, FP = 1) \n"},
        {"no truth at all", "", 101, 0, 0.f,
         " for conf_thresh = 0.25, precision = 0.00, recall = 0.00, F1-score = 0.00 \n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Scoring writes files such as bad_label.list to the working directory, so each row gets
        // its own before it runs.
        qxtest::apps::scoped_workdir dir("map_run");
        map_files f;
        f.labels(r.labels);
        std::string printed;
        float map = f.run(r.points, r.letter_box, &printed);
        EXPECT_FLOAT_EQ(map, r.map);
        EXPECT_NE(printed.find(r.line), std::string::npos) << printed;
        // The returned value is the printed one.
        char line[128];
        std::snprintf(line, sizeof line, " mean average precision (mAP@0.50) = %f, or %2.2f %% \n",
                      static_cast<double>(map), static_cast<double>(map) * 100);
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
    }
    // A separate run checks the report of the skipped class: label class 7 is outside classes=2,
    // so it adds no missed object but has to be listed in bad_label.list.
    qxtest::apps::scoped_workdir dir("map_bad_class");
    map_files f;
    f.labels(kFound + "7 0.5 0.5 0.2 0.2\n");
    f.run(0, 0);
    EXPECT_NE(dir.file("bad_label.list").find("class_id = 7."), std::string::npos);
}

TEST(DetectorMap, ALetterboxedNetworkScoresTheSame) {
    map_files f;
    f.labels(kFound);
    std::string cfg = kCfg;
    // The 7 characters of "batch=1" are replaced by themselves plus a new key line, which keeps
    // the key in the same cfg section. The letter_box argument below stays 0, so the setting comes
    // from the cfg alone.
    cfg.replace(cfg.find("batch=1"), 7, "batch=1\nletter_box=1");
    std::string letter_cfg = qxtest::write_file("letter.cfg", cfg);
    testing::internal::CaptureStdout();
    float map = validate_detector_map(f.data.c_str(), letter_cfg.c_str(), f.weights.c_str(), .25f, .5f, 0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(map, 1.f);
}

// Fewer names than classes end the measure before any picture is scored; the class would be reported by number.
TEST(DetectorMap, AMissingNameIsRefused) {
    map_files f("cat\n");
    f.labels(kFound);
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program, and
    // matches the pattern against the child's stderr. The ".*" spans the data file's path.
    EXPECT_EXIT(validate_detector_map(f.data.c_str(), f.cfg.c_str(), f.weights.c_str(), .25f, .5f, 0, 0, nullptr),
                testing::ExitedWithCode(1), "names 1 classes, fewer than the classes=2 of .*every class needs a name");
}

TEST(DetectorMap, ADifficultListShorterThanTheValidationListIsRefused) {
    map_files f;
    f.labels(kFound);
    // The same picture listed twice makes two validation entries against one difficult entry; only
    // the counts have to differ.
    std::string two = qxtest::write_file("two.list", f.picture + "\n" + f.picture + "\n");
    std::string one = qxtest::write_file("difficult.list", "0\n");
    std::string data = qxtest::write_file("difficult.data", "classes=2\nnames=" + f.names + "\nvalid=" + two +
                                                               "\ndifficult=" + one + "\n");
    EXPECT_EXIT(validate_detector_map(data.c_str(), f.cfg.c_str(), f.weights.c_str(), .25f, .5f, 0, 0, nullptr),
                testing::ExitedWithCode(1), "difficult list");
}

TEST(DetectorMap, DifficultObjectsLeaveTheRanks) {
    map_files f;
    // The class 1 object is only in the difficult list: its detection neither counts nor punishes in the AP.
    f.labels("0 0.6875 0.3125 0.25 0.5\n");
    // No picture is written at this path: the name only leads to hard.txt, which holds the
    // difficult object.
    std::string hard = qxtest::temp_dir() + "/hard.png";
    qxtest::write_file("hard.txt", "1 0.625 0.375 0.5 0.75\n");
    std::string list = qxtest::write_file("hard.list", hard + "\n");
    std::string data = qxtest::write_file("hard.data", read_text(f.data) + "difficult=" + list + "\n");
    testing::internal::CaptureStdout();
    float map = validate_detector_map(data.c_str(), f.cfg.c_str(), f.weights.c_str(), .25f, .5f, 0, 0, nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    // Class 0 has AP 1 and class 1, left with no ranked detection or counted truth, has AP 0, so
    // the mean is .5.
    EXPECT_FLOAT_EQ(map, .5f);
    EXPECT_NE(printed.find("detections_count = 1, unique_truth_count = 1"), std::string::npos) << printed;
    // The counts at the confidence threshold follow another rule than the ranks: the class 1
    // detection is left out of detections_count but is still an FP here.
    EXPECT_NE(printed.find("TP = 1, FP = 1, FN = 0"), std::string::npos) << printed;
}

TEST(DetectorMap, ABorrowedNetworkReadsTheTrainingListAndIsKept) {
    map_files f;
    f.labels(kFound);
    // Without a "valid" key a borrowed network is scored on the "train" list.
    std::string data = qxtest::write_file("borrowed.data", "classes=2\nnames=" + f.names + "\ntrain=" + f.list + "\n");
    network net = load_detector_network(f.cfg.c_str(), f.weights.c_str());
    // The second pass shows that scoring neither frees nor spoils the caller's network. The
    // weights path is null because the network is already loaded, and the test frees it after both
    // passes.
    for (int run = 0; run < 2; ++run) {
        testing::internal::CaptureStdout();
        EXPECT_FLOAT_EQ(validate_detector_map(data.c_str(), f.cfg.c_str(), nullptr, .25f, .5f, 0, 0, &net), 1.f);
        testing::internal::GetCapturedStdout();
    }
    free_network(net);
}

// Blank lines of the validation list (the empty line after its last path, a gap) are no pictures.
TEST(QuillaxCommand, MapSkipsBlankLinesOfItsList) {
    map_files f;
    f.labels(kFound);
    // Rewrites the list that the data file already names, with a blank line first, a gap, and a
    // last line of only spaces and a carriage return.
    qxtest::write_file("map.list", "\n" + f.picture + "\n\n  \r\n");
    const std::string dir = qxtest::temp_dir() + "/map_blank";
    // The command changes directory first, so its output files land in dir and the fixture paths
    // must be absolute.
    std::string command = "rm -rf " + dir + " && mkdir " + dir + " && cd " + dir + " && " QX_CLI_PATH
                          " -i -1 detector map " + f.data + " " + f.cfg + " " + f.weights +
                          " </dev/null >out.txt 2>err.txt";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string printed = read_text(dir + "/out.txt"), err = read_text(dir + "/err.txt");
    EXPECT_NE(printed.find("FN = 0,"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(mAP@0.50) = 1.000000"), std::string::npos) << printed;
    EXPECT_EQ(err.find("Cannot load image"), std::string::npos) << err;
    EXPECT_EQ(read_text(dir + "/bad.list"), "");
}

TEST(QuillaxCommand, MapRunsWithStandardInputClosed) {
    map_files f;
    f.labels(kFound);
    std::string out = qxtest::temp_dir() + "/map_cli.out";
    std::string command = QX_CLI_PATH " -i -1 detector map " + f.data + " " + f.cfg + " " + f.weights +
                          " -points 11 </dev/null >" + out + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string printed = read_text(out);
    EXPECT_NE(printed.find("used 11 Recall-points"), std::string::npos) << printed;
    // With both classes found perfectly, precision is 1 at each of the 11 recall points, so the
    // average is 1 as it is for the area under the curve.
    EXPECT_NE(printed.find("(mAP@0.50) = 1.000000"), std::string::npos) << printed;
    // Here the weights are left out and the point count is -1; the command must end with status 2,
    // the one for wrong command lines, and not with a score.
    command = QX_CLI_PATH " -i -1 detector map " + f.data + " " + f.cfg + " -points -1 </dev/null >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // std::system returns a wait status, so the exit code may be read only once the shell is known
    // to have exited normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
}  // namespace qxt_apps_test_detector_map
}  // namespace
