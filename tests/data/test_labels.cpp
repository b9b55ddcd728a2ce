// Path pickers, label files, box mapping through crop and flip, and the detection truth row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image_test_support.h"
#include "data/labels.h"
#include "core/random.h"
#include "core/utils.h"

namespace {
namespace qxt_data_test_labels {

using qx_test::InjectedDraws;
using qx_test::read_file;
using qx_test::ScratchDir;
using qx_test::write_file;

// The tests follow a label from its text file to the truth row: read_boxes parses it,
// correct_label_boxes maps it through a crop and flip, and fill_detection_truth does both for a
// picture path and packs the kept boxes into slots. Rejected objects and files are checked twice,
// in captured stdout and in the lists bad_label.list and bad.list, which gather lines across
// calls, so a fresh scratch folder is needed wherever a list is compared whole. The path pickers
// are tested apart, with injected random draws that make their choices predictable. Boxes releases
// the array that read_boxes hands over, so it must not be copied.
struct Boxes {
    labeled_box *b = nullptr;
    int n = 0;
    explicit Boxes(const std::string &path) { b = read_boxes(path.c_str(), &n); }
    ~Boxes() { std::free(b); }
};

// Captures cannot be nested, so f must not start one of its own. Results other than the printed
// text leave through variables that f captures by reference.
std::string capture_stdout_of(const std::function<void()> &f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

TEST(LabelFile, ObjectsCarryTrackIdsAndCorners) {
    ScratchDir dir;
    write_file("a.txt", "0 0.5 0.5 0.2 0.4\r\n1 0.1 0.2 0.3 0.4\n2 0.5 0.5 0.1 0.1\n3 0.6 0.7 0.2 0.2\n");
    Boxes boxes("a.txt");
    ASSERT_EQ(boxes.n, 4);
    // A file gets a block of 4000 track ids chosen by the hash of its path, and an object adds its
    // index in the file. The largest base is 3999 * 4000 = 15996000, well inside an int. Two paths
    // with the same remainder share a block.
    int base = static_cast<int>(hash_string_djb2("a.txt") % 4000) * 4000;
    EXPECT_EQ(boxes.b[0].track_id, base);
    EXPECT_EQ(boxes.b[3].track_id, base + 3);
    EXPECT_EQ(boxes.b[3].id, 3);
    // Corners come from centre and size: 0.5 - 0.2 / 2 = 0.4 on the left and 0.5 - 0.4 / 2 = 0.3
    // at the top. The carriage return that ends this object's line must not disturb the reading.
    EXPECT_FLOAT_EQ(boxes.b[0].left, 0.4f);
    EXPECT_FLOAT_EQ(boxes.b[0].right, 0.6f);
    EXPECT_FLOAT_EQ(boxes.b[0].top, 0.3f);
    EXPECT_FLOAT_EQ(boxes.b[0].bottom, 0.7f);
}

// One label text, the number of boxes that must survive it, and the report it causes.
struct BadFileCase {
    const char *text;
    int boxes;
    const char *message;  // printed and noted, empty when the file is clean
};

// An object that cannot be read ends the file: after the x the good third line is not returned, so
// one box remains. A non-finite number drops just its own object, and the line after it is kept. A
// class id too large for an int, one with a fraction and a line with a number missing all count as
// unreadable. An empty file and trailing blank lines are no error.
TEST(LabelFile, UnreadableAndNonFiniteObjectsAreReportedNotPassedOn) {
    const BadFileCase cases[] = {
        {"0 0.5 0.5 0.2 0.2\nx\n1 0.5 0.5 0.2 0.2\n", 1, "Wrong annotation: object 1 cannot be read"},
        {"0 nan 0.5 0.2 0.2\n1 0.5 0.5 0.2 0.2\n", 1, "Wrong annotation: x, y, w or h is not a finite number"},
        {"0 0.5 0.5 inf 0.2\n", 0, "Wrong annotation: x, y, w or h is not a finite number"},
        {"99999999999 0.5 0.5 0.2 0.2\n", 0, "Wrong annotation: object 0 cannot be read"},
        {"1.5 0.5 0.5 0.2 0.2\n", 0, "Wrong annotation: object 0 cannot be read"},
        {"0 0.5 0.5 0.2\n", 0, "Wrong annotation: object 0 cannot be read"},
        {"", 0, ""},
        {"0 0.5 0.5 0.2 0.2 \n\n\n", 1, ""},
    };
    for (const BadFileCase &c : cases) {
        // A new folder for each case, because the note file is compared whole and must not hold
        // lines from the case before.
        ScratchDir dir;
        write_file("l.txt", c.text);
        int n = -1;
        labeled_box *b = nullptr;
        std::string out = capture_stdout_of([&] { b = read_boxes("l.txt", &n); });
        // The array is allocated even when no box is found, so a caller can free it without a
        // special case.
        ASSERT_NE(b, nullptr);
        std::free(b);
        EXPECT_EQ(n, c.boxes) << c.text;
        std::string note = read_file("bad_label.list");
        if (*c.message) {
            // The first 20 characters reach two past "Wrong annotation: ", enough to tell "ob"
            // from "x,". The note file is held to the full wording.
            EXPECT_NE(out.find(std::string(c.message).substr(0, 20)), std::string::npos) << out;
            EXPECT_EQ(note, std::string("l.txt \"") + c.message + "\"\n");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(note, "");
        }
    }
}

// The dropped object still uses up its index, so the box on the second line gets base + 1, not
// base. Track ids thus stay tied to the position in the file, whatever was dropped before.
TEST(LabelFile, NonFiniteObjectKeepsTheFileIndexOfLaterObjects) {
    ScratchDir dir;
    write_file("l.txt", "0 0.5 nan 0.2 0.2\n1 0.5 0.5 0.2 0.2\n");
    int n = 0;
    labeled_box *b = nullptr;
    capture_stdout_of([&] { b = read_boxes("l.txt", &n); });
    ASSERT_EQ(n, 1);
    EXPECT_EQ(b[0].track_id, static_cast<int>(hash_string_djb2("l.txt") % 4000) * 4000 + 1);
    std::free(b);
}

// A missing file, and paths that are not regular files (a device would be read without end, a pipe would block),
// give no boxes and are listed.
TEST(LabelFile, MissingFileIsReportedAndListed) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo("pipe.txt", 0600), 0);
    // The four paths share one folder, so bad.list must end up with all of them in the order they
    // were tried.
    std::string listed;
    for (const char *path : {"nope.txt", "/dev/zero", "pipe.txt", "."}) {
        int n = -1;
        labeled_box *b = nullptr;
        std::string out = capture_stdout_of([&] { b = read_boxes(path, &n); });
        ASSERT_NE(b, nullptr);
        std::free(b);
        EXPECT_EQ(n, 0) << path;
        EXPECT_EQ(out, std::string("Can't open label file. (This can be normal only if you use MSCOCO): ") + path +
                           " \n");
        listed += std::string(path) + "\n";
    }
    EXPECT_EQ(read_file("bad.list"), listed);
}

labeled_box make_box(int id, float x, float y, float w, float h) {
    return labeled_box{id, 0, x, y, w, h, x - w / 2, x + w / 2, y - h / 2, y + h / 2};
}

// in is the box before mapping; x, y, w, h are what must come out after the scale, shift, flip and
// clip.
struct MapCase {
    labeled_box in;
    float dx, dy, sx, sy;
    int flip;
    float x, y, w, h;
};

// An edge maps to edge * scale - shift and is then clipped to 0 .. 1. For x = 0.3, w = 0.2 the
// edges 0.2 and 0.4 become 0.2 and 0.6, so centre 0.4 and width 0.4; the flip mirrors the centre
// to 0.6. A box wholly outside the source picture, or centred at 0, 0, gets 999999 in all four
// fields instead, while one that the crop cuts away collapses to width 0 at the border.
TEST(BoxMapping, CropScaleFlipAndClip) {
    // Window (10, 20) 50 x 40 of a 100 x 80 picture: dx = 0.2, dy = 0.5, sx = sy = 2.
    const MapCase cases[] = {
        {make_box(0, 0.3f, 0.5f, 0.2f, 0.2f), 0, 0, 1, 1, 1, 0.7f, 0.5f, 0.2f, 0.2f},
        {make_box(0, 0.3f, 0.5f, 0.2f, 0.25f), 0.2f, 0.5f, 2, 2, 0, 0.4f, 0.5f, 0.4f, 0.5f},
        {make_box(0, 0.3f, 0.5f, 0.2f, 0.25f), 0.2f, 0.5f, 2, 2, 1, 0.6f, 0.5f, 0.4f, 0.5f},
        {make_box(0, 1.05f, 0.5f, 0.2f, 0.2f), 0, 0, 1, 1, 0, 0.975f, 0.5f, 0.05f, 0.2f},
        {make_box(0, 0.9f, 0.5f, 0.1f, 0.1f), 0.2f, 0.5f, 2, 2, 0, 1, 0.5f, 0, 0.2f},  // cut away: width 0
        {make_box(0, 1.2f, 0.5f, 0.2f, 0.2f), 0, 0, 1, 1, 0, 999999, 999999, 999999, 999999},
        {make_box(0, 0, 0, 0.2f, 0.2f), 0, 0, 1, 1, 0, 999999, 999999, 999999, 999999},
        {make_box(0, 0.5f, -0.2f, 0.2f, 0.2f), 0, 0, 1, 1, 0, 999999, 999999, 999999, 999999},
    };
    for (const MapCase &c : cases) {
        // The mapping changes the box in place, so it works on a copy and c.in stays intact for
        // the messages.
        labeled_box b = c.in;
        correct_label_boxes(&b, 1, c.dx, c.dy, c.sx, c.sy, c.flip);
        EXPECT_NEAR(b.x, c.x, 1e-6) << c.in.x << " flip " << c.flip;
        EXPECT_NEAR(b.y, c.y, 1e-6) << c.in.x;
        EXPECT_NEAR(b.w, c.w, 1e-6) << c.in.x;
        EXPECT_NEAR(b.h, c.h, 1e-6) << c.in.x;
    }
}

// A picture path whose label file is data/labels/<name>.txt.
std::string picture_with_labels(const std::string &name, const std::string &labels) {
    // The picture itself is not created: the truth is built from the label file, whose path comes
    // from swapping JPEGImages for labels and .jpg for .txt.
    std::filesystem::create_directories("data/labels");
    write_file("data/labels/" + name + ".txt", labels);
    return "data/JPEGImages/" + name + ".jpg";
}

TEST(DetectionTruth, WrongClassesAndOutsideBoxesAreReportedAndSlotsCompacted) {
    ScratchDir dir;
    std::string picture = picture_with_labels("p",
                                              "5 0.5 0.5 0.2 0.2\n"    // class 5 of 5
                                              "1 0.3 0.4 0.2 0.2\n"    // kept
                                              "-1 0.5 0.5 0.2 0.2\n"   // class -1
                                              "2 1.2 0.5 0.2 0.2\n"    // wholly right of the picture
                                              "3 0.5 0.5 0.001 0.2\n"  // narrower than a network pixel
                                              "4 0.6 0.7 0.1 0.1\n");  // kept
    const int num_boxes = 5, truth_size = 6;
    std::vector<float> truth(num_boxes * truth_size, 0.f);
    std::string out;
    {
        // Fixed draws keep the objects in file order, so the expected slots and reports are known.
        // The block ends the injection before the checks.
        InjectedDraws identity_shuffle({0, 1, 2, 3, 4, 5});
        out = capture_stdout_of([&] {
            fill_detection_truth(picture.c_str(), num_boxes, truth_size, truth.data(), 5, 0, 0, 0, 1, 1, 416, 416);
        });
    }
    const std::string label = "data/labels/p.txt";
    // The box at x = 1.2 is reported as x = 0, y = 0, not with the numbers from its file. The
    // narrow box, 0.001 * 416 = 0.416 network pixels wide, is dropped without a line in the list.
    EXPECT_NE(out.find("\n Wrong annotation: class_id = 5. But class_id should be [from 0 to 4], file: " + label),
              std::string::npos);
    EXPECT_NE(out.find("class_id = -1."), std::string::npos);
    EXPECT_NE(out.find("\n Wrong annotation: x = 0, y = 0, < 0 or > 1, file: " + label), std::string::npos);
    EXPECT_EQ(read_file("bad_label.list"),
              label + " \"Wrong annotation: class_id = 5. But class_id should be [from 0 to 4]\"\n" + label +
                  " \"Wrong annotation: class_id = -1. But class_id should be [from 0 to 4]\"\n" + label +
                  " \"Wrong annotation: x = 0 or y = 0\"\n");
    // Only the first num_boxes objects are considered: object 5 (class 4) is beyond them.
    int base = static_cast<int>(hash_string_djb2(label.c_str()) % 4000) * 4000;
    // A slot is x, y, w, h, class, track id. The kept box moves up to slot 0, but its track id
    // still counts from its place in the file, hence base + 1.
    const float expected_slot0[6] = {0.3f, 0.4f, 0.2f, 0.2f, 1, static_cast<float>(base + 1)};
    for (int f = 0; f < 6; ++f) EXPECT_NEAR(truth[f], expected_slot0[f], 1e-6) << f;
    for (std::size_t i = truth_size; i < truth.size(); ++i) EXPECT_EQ(truth[i], 0.0f) << i;
}

// The draws are not fixed here, so the checks must hold for any shuffle. Six of the nine objects
// are considered and at most one of them can be the one with class 7, so five or six are kept. At
// 0.05 * 64 = 3.2 network pixels the boxes are wide enough to stay.
TEST(DetectionTruth, KeptBoxesFillSlotsFromZeroWithinTheirLimit) {
    ScratchDir dir;
    std::string labels;
    for (int i = 0; i < 8; ++i) labels += std::to_string(i % 3) + " 0." + std::to_string(i + 1) + " 0.5 0.05 0.05\n";
    labels += "7 0.5 0.5 0.1 0.1\n";
    std::string picture = picture_with_labels("q", labels);
    const int num_boxes = 6, truth_size = 6;
    std::vector<float> truth(num_boxes * truth_size, 0.f);
    std::string out = capture_stdout_of([&] {
        fill_detection_truth(picture.c_str(), num_boxes, truth_size, truth.data(), 3, 1, 0, 0, 1, 1, 64, 64);
    });
    int kept = 0;
    for (int s = 0; s < num_boxes; ++s) {
        const float *slot = &truth[s * truth_size];
        // No label has a centre at 0 or 1, so after the flip x is still above 0 and a zero marks
        // an unused slot. From the first such slot on, all the others must be unused too, or there
        // is a gap.
        if (slot[0] == 0) {
            for (int t = s; t < num_boxes; ++t) EXPECT_EQ(truth[t * truth_size], 0.0f) << "gap at " << s;
            break;
        }
        ++kept;
        EXPECT_GT(slot[0], 0.0f);
        EXPECT_GE(slot[4], 0.0f);
        EXPECT_LT(slot[4], 3.0f);
    }
    EXPECT_GE(kept, 5);
    EXPECT_LE(kept, num_boxes);
}

TEST(DetectionTruth, MissingLabelFileGivesNoBoxes) {
    ScratchDir dir;
    std::vector<float> truth(12, 0.f);
    std::string out = capture_stdout_of([&] {
        fill_detection_truth("data/JPEGImages/none.jpg", 2, 6, truth.data(), 3, 0, 0, 0, 1, 1, 64, 64);
    });
    // Both slots stay as the caller zeroed them.
    for (float v : truth) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(read_file("bad.list"), "data/labels/none.txt\n");
}

TEST(DetectionTruth, LongPicturePathIsNeverCut) {
    // Longer than any fixed path buffer: the label path is derived and reported whole.
    ScratchDir dir;
    // No such folder can exist, so opening the label file fails and the derived path lands in
    // bad.list, where its full length can be checked.
    std::string folder(6000, 'd');
    std::string picture = folder + "/JPEGImages/z.jpg";
    std::vector<float> truth(6, 0.f);
    capture_stdout_of(
        [&] { fill_detection_truth(picture.c_str(), 1, 6, truth.data(), 1, 0, 0, 0, 1, 1, 64, 64); });
    EXPECT_EQ(read_file("bad.list"), folder + "/labels/z.txt\n");
}

// ptrs points into the strings of text, so entries must not be added or changed afterwards, and a
// copied list would still point into the one it came from.
struct PickerList {
    std::vector<std::string> text;
    std::vector<char *> ptrs;
    explicit PickerList(std::vector<std::string> entries) : text(std::move(entries)) {
        for (auto &t : text) ptrs.push_back(t.data());
    }
    // Compares addresses, not text. That tells equal entries apart and proves that a picker
    // returned the list's own pointer; -1 means the pointer came from elsewhere.
    int index_of(const char *p) const {
        for (std::size_t i = 0; i < ptrs.size(); ++i)
            if (ptrs[i] == p) return static_cast<int>(i);
        return -1;
    }
};

PickerList numbered_list(int m) {
    std::vector<std::string> entries;
    for (int i = 0; i < m; ++i) entries.push_back("images/" + std::to_string(i) + ".jpg");
    return PickerList(entries);
}

// Slot 2 receives 6, so the 8 is drawn for slot 1 and then dropped in favour of the 3 before it.
// The order of draws therefore matters even for picks that are overridden.
TEST(PathPickers, PairModeRepeatsThePreviousPick) {
    PickerList list = numbered_list(10);
    char **picked;
    {
        InjectedDraws draws({3, 8, 6, 9});
        picked = get_random_paths_custom(list.ptrs.data(), 4, 10, 1);
    }
    const int expected[] = {3, 3, 6, 6};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list.index_of(picked[i]), expected[i]) << i;
    // Just the array is freed: the paths in it still belong to list.
    std::free(picked);
    {
        // A draw is reduced modulo the list length, so 13 picks entry 3 of 10.
        InjectedDraws draws({13, 8});
        picked = get_random_paths_basic(list.ptrs.data(), 2, 10);
    }
    EXPECT_EQ(list.index_of(picked[0]), 3);
    EXPECT_EQ(list.index_of(picked[1]), 8);
    std::free(picked);
}

// Slots take turns among the sequences, and each sequence moves on by one common step. In the
// first case the step is 1 + 2 mod 5 = 3 and the starts are 10 and 20, which gives 10, 20, 13, 23,
// 16, 26. In the second the step is 1, so 28 and 29 are followed by 30 mod 30 = 0.
TEST(PathPickers, SequencesStepThroughTheList) {
    PickerList list = numbered_list(30);
    struct Case {
        std::vector<uint32_t> draws;  // step draw (1 + v mod speed), then one start per sequence
        int n, sequences, speed, pair;
        std::vector<int> expected;
    } cases[] = {
        {{2, 10, 20}, 6, 2, 5, 0, {10, 20, 13, 23, 16, 26}},
        {{0, 28}, 3, 1, 1, 0, {28, 29, 0}},               // wraps modulo m
        {{1, 5, 99}, 4, 2, 2, 1, {5, 5, 7, 7}},           // pair: sequence 1 copies sequence 0's start
        {{0, 4}, 2, 0, 0, 0, {4, 5}},                     // no sequences or speed given: one sequence, step 1
    };
    for (const Case &c : cases) {
        char **picked;
        {
            // A fresh injection per case, since the first value has to be read as the step and the
            // next ones as starts.
            InjectedDraws draws(c.draws);
            picked = get_sequential_paths(list.ptrs.data(), c.n, 30, c.sequences, c.speed, c.pair);
        }
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(list.index_of(picked[i]), c.expected[i]) << c.n << " slot " << i;
        std::free(picked);
    }
}

TEST(PathPickers, EmptyEntriesAreNeverPicked) {
    PickerList list({"", "images/a.jpg", "", "ab"});
    std::vector<uint32_t> draws(200, 2);  // always the empty entry 2: the redraws are bounded
    char **picked;
    std::string out;
    {
        InjectedDraws d(draws);
        out = capture_stdout_of([&] { picked = get_random_paths_basic(list.ptrs.data(), 1, 4); });
    }
    // After the bounded redraws the pick settles on entry 3, the next one with text after entry 2.
    // Its two characters cause a warning but do not rule it out.
    EXPECT_EQ(list.index_of(picked[0]), 3);
    EXPECT_NE(out.find(" Very small path to the image: ab \n"), std::string::npos);
    std::free(picked);
    {
        // The first 0 is the step draw, giving step 1, and the second is the start.
        InjectedDraws d({0, 0});  // sequence start 0 (empty), then 1
        picked = get_sequential_paths(list.ptrs.data(), 1, 4, 1, 1, 0);
    }
    EXPECT_EQ(list.index_of(picked[0]), 1);
    std::free(picked);
}

TEST(PathPickersDeathTest, ListsWithoutUsablePathsAreRefused) {
    // The list has a length but nothing to pick, so redrawing until a path turns up would never
    // end.
    PickerList empty_entries({"", ""});
    EXPECT_EXIT(get_random_paths_basic(empty_entries.ptrs.data(), 2, 2), ::testing::ExitedWithCode(1),
                "no usable paths");
    EXPECT_EXIT(get_random_paths_basic(nullptr, 2, 0), ::testing::ExitedWithCode(1), "no usable paths");
    // Also when no path is asked for: the sequences' starts are still drawn from the list (a division by zero).
    for (int n : {1, 0}) {
        EXPECT_EXIT(get_sequential_paths(nullptr, n, 0, 1, 1, 0), ::testing::ExitedWithCode(1), "no usable paths")
            << n;
        EXPECT_EXIT(get_sequential_paths(empty_entries.ptrs.data(), n, 2, 1, 1, 0), ::testing::ExitedWithCode(1),
                    "no usable paths")
            << n;
    }
}

// A path without the search text comes back as a plain copy, and the 9000-character one shows that
// no fixed buffer cuts the result. Each result is an allocation of its own, so the strings are
// freed before the array, unlike with the pickers.
TEST(PathPickers, FindReplaceCopiesWholePaths) {
    std::string long_path = std::string(9000, 'x') + "/images/a.jpg";
    PickerList list({"data/images/a.jpg", "plain.jpg", long_path});
    char **out = find_replace_paths(list.ptrs.data(), 3, "images", "labels");
    EXPECT_STREQ(out[0], "data/labels/a.jpg");
    EXPECT_STREQ(out[1], "plain.jpg");
    EXPECT_EQ(std::string(out[2]), std::string(9000, 'x') + "/labels/a.jpg");
    for (int i = 0; i < 3; ++i) std::free(out[i]);
    std::free(out);
}

}  // namespace qxt_data_test_labels
}  // namespace
