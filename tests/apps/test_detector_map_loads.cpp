// The background picture loads of the detector's list runs (map, valid): every list entry is delivered once, in
// order, in steps of up to four, with exactly the pixels a load on the caller's thread gives; and the mAP of a run
// over a list equals scoring the same pictures one by one on the caller's thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/detector.h"
#include "apps/detector_map.h"
#include "apps/detector_map_loads.h"
#include "apps/detector_support.h"
#include "apps_test_support.h"
#include "data/data.h"
#include "image/image.h"
#include "quillax/apps.h"
#include "quillax/detect.h"
#include "core/utils.h"
#include "data/labels.h"

namespace {
namespace qxt_apps_test_detector_map_loads {

// Pictures of different sizes and colours, so that a picture delivered under another's index shows.
std::vector<std::string> write_pictures(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        // Picture i measures (9 + i) x (5 + 2 * i): 9 x 5 for the first and 17 x 21 for the ninth,
        // so no two share a size.
        image im = make_image(9 + i, 5 + 2 * i, 3);
        // The offset of 31 per picture starts each one at another value, and a whole number from 0
        // to 255 divided by 255 stays within 0 to 1.
        for (int k = 0; k < im.w * im.h * im.c; ++k) im.data[k] = static_cast<float>((k * 7 + i * 31) % 256) / 255;
        std::string stem = qxtest::temp_dir() + "/load_" + std::to_string(i);
        // The saver gets the path without an ending and adds ".png" itself, which is why the
        // ending appears only in the returned path.
        save_image_png(im, stem.c_str());
        free_image(im);
        paths.push_back(stem + ".png");
    }
    return paths;
}

// Sizes are compared first so that the loop stays inside both buffers. The floats must then be
// equal to the last bit, because both sides decode the same file.
bool same_pixels(const image &a, const image &b) {
    if (a.w != b.w || a.h != b.h || a.c != b.c) return false;
    for (int k = 0; k < a.w * a.h * a.c; ++k) {
        if (a.data[k] != b.data[k]) return false;
    }
    return true;
}

TEST(PictureLoads, DeliverEveryEntryOnceInOrderWithItsOwnPixels) {
    struct row {
        int pictures, threads, letter_box;
        // The first step advances the index by the pictures it delivers, later steps by the thread
        // count even when fewer remain: 5 pictures on 4 threads give 4 and then 8, not 5.
        std::vector<int> positions;  // the running index of each step
    } rows[] = {
        {0, 4, 0, {}},         {1, 4, 0, {1}},          {3, 4, 1, {3}},          {4, 4, 0, {4}},
        {5, 4, 1, {4, 8}},     {9, 4, 0, {4, 8, 12}},   {9, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    std::vector<std::string> all = write_pictures(9);
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.pictures) + " pictures, " + std::to_string(r.threads) + " threads");
        std::vector<std::string> paths(all.begin(), all.begin() + r.pictures);
        // The loads get a network without layers, with just the input size, the channels and
        // letter_box set. No picture is 12 x 7, so sizing has work to do on each of them.
        network net{};
        net.w = 12;
        net.h = 7;
        net.c = 3;
        net.letter_box = r.letter_box;
        picture_loads loads(paths, net, r.threads);
        std::vector<loaded_picture> pictures;
        std::vector<int> positions;
        int position = 0, expected_index = 0;
        while (loads.next(pictures, position)) {
            positions.push_back(position);
            EXPECT_LE(static_cast<int>(pictures.size()), r.threads);
            for (loaded_picture &p : pictures) {
                // The expected index runs on across the steps, so a skipped, repeated or swapped
                // entry fails here.
                EXPECT_EQ(p.index, expected_index++);
                image im = load_image(paths[static_cast<std::size_t>(p.index)].c_str(), 0, 0, 3);
                image sized = r.letter_box ? letterbox_image(im, net.w, net.h) : resize_image(im, net.w, net.h);
                EXPECT_TRUE(same_pixels(p.im, im)) << "picture " << p.index;
                EXPECT_TRUE(same_pixels(p.sized, sized)) << "picture " << p.index;
                // Delivered pictures belong to the caller, the original as well as the sized copy.
                // Four images are therefore freed per entry: two references and two delivered.
                free_image(im);
                free_image(sized);
                free_image(p.im);
                free_image(p.sized);
            }
        }
        EXPECT_EQ(expected_index, r.pictures);
        EXPECT_EQ(positions, r.positions);
        EXPECT_FALSE(loads.next(pictures, position));
    }
}

TEST(PictureLoads, StoppingEarlyJoinsAndFreesTheLoadsInFlight) {
    std::vector<std::string> paths = write_pictures(9);
    network net{};
    net.w = net.h = 16;
    net.c = 3;
    picture_loads loads(paths, net);
    std::vector<loaded_picture> pictures;
    int position = 0;
    ASSERT_TRUE(loads.next(pictures, position));
    // Only what was delivered is freed here. The entries not yet handed out stay with loads, which
    // has to release them when it goes out of scope.
    for (loaded_picture &p : pictures) {
        free_image(p.im);
        free_image(p.sized);
    }
    // The second step's four loads are still running or waiting: the leak checker sees them released.
}

// The bundled detector over its samples, listed in a mixed order with repeats (7 entries: a short last step).
TEST(DetectorMap, PooledRunScoresLikeOnePictureAtATime) {
    const std::string model = QX_TEST_DATA_DIR "/../../models/shapes";
    const std::string cfg = model + "/shapes.cfg", weights = model + "/shapes.weights";
    std::vector<std::string> paths;
    // Samples 1, 2 and 4 come twice, and each listing counts as a picture of its own with its own
    // truths.
    for (int i : {2, 1, 4, 3, 1, 2, 4}) paths.push_back(model + "/samples/shapes_" + std::to_string(i) + ".jpg");
    std::string list_text;
    for (const std::string &p : paths) list_text += p + "\n";
    std::string list = qxtest::write_file("pooled.list", list_text);
    std::string data = qxtest::write_file("pooled.data", "classes=4\nnames=" + model + "/shapes.names\nvalid=" + list +
                                                             "\n");

    testing::internal::CaptureStdout();
    // The .25f and .5f have to equal those given to map_tally below, or the two sides would score
    // by different rules.
    float pooled = validate_detector_map(data.c_str(), cfg.c_str(), weights.c_str(), .25f, .5f, 0, 0, nullptr);
    std::string printed = testing::internal::GetCapturedStdout();

    network net = load_detector_network(cfg.c_str(), weights.c_str());
    // The layer is copied by value, so head.classes can still be read after free_network; pointers
    // inside the copy cannot.
    layer head = net.layers[net.n - 1];
    map_tally tally(head.classes, .25f, .5f);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        image im = load_image(paths[i].c_str(), 0, 0, net.c);
        image sized = resize_image(im, net.w, net.h);
        network_predict(net, sized.data);
        int count = 0;
        // The boxes are read from the outputs of the network_predict call just before. The low
        // .005f also lets weak detections into the ranking, far below the .25f of the threshold
        // report.
        detection *dets = get_network_boxes(&net, 1, 1, .005f, 0, nullptr, 0, &count, 0);
        // Suppression has to come before the tally, since overlapping detections of one object
        // would otherwise count as false positives.
        apply_head_nms(head, dets, count, .45f);
        char label_path[QX_PATH_BUFFER];
        image_path_to_label_path(paths[i].c_str(), label_path, sizeof label_path);
        int n = 0;
        labeled_box *boxes = read_boxes(label_path, &n);
        // The vector takes a copy of the n boxes, so the array from read_boxes can be freed right
        // after. The last argument says that there are no difficult boxes.
        tally.add_image(static_cast<int>(i), dets, count, std::vector<labeled_box>(boxes, boxes + n), {});
        std::free(boxes);
        free_detections(dets, count);
        free_image(im);
        free_image(sized);
    }
    free_network(net);
    std::vector<std::vector<pr_point>> curves =
        precision_recall_curves(tally.ranked, tally.truth_per_class, tally.unique_truth_count);
    double sum = 0;
    for (const std::vector<pr_point> &curve : curves) sum += average_precision(curve, 0);
    // The mean is taken in double over all classes and narrowed to float once. The exact
    // comparison below depends on that order of rounding.
    float expected = static_cast<float>(sum / head.classes);

    EXPECT_EQ(pooled, expected);
    char line[128];
    std::snprintf(line, sizeof line, "detections_count = %d, unique_truth_count = %d ",
                  static_cast<int>(tally.ranked.size()), tally.unique_truth_count);
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    // The comma after the last number is part of the search, so that "FP = 1," cannot match a
    // printed "FP = 12,".
    std::snprintf(line, sizeof line, "TP = %d, FP = %d,", tally.tp, tally.fp);
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

// The result files of a run over the mixed list hold, class by class, the records that single-picture runs write
// for each entry, in list order.
TEST(DetectorValid, PooledRunWritesEachPictureRecordsInListOrder) {
    const std::string model = QX_TEST_DATA_DIR "/../../models/shapes";
    const std::string cfg = model + "/shapes.cfg", weights = model + "/shapes.weights";
    // These names form the result file names, so they have to match the lines of shapes.names.
    const char *const classes[] = {"rectangle", "ellipse", "triangle", "frame"};
    std::string results = qxtest::temp_dir() + "/valid_results";
    ASSERT_EQ(std::system(("mkdir -p " + results).c_str()), 0);
    // Runs the validation over the given samples and returns the text of its result files, one per
    // class in the order of classes. Each call needs its own name, as the name is the file prefix
    // and a second run would overwrite the first.
    auto run = [&](const std::vector<int> &samples, const std::string &name) {
        std::string list_text;
        for (int i : samples) list_text += model + "/samples/shapes_" + std::to_string(i) + ".jpg\n";
        std::string list = qxtest::write_file(name + ".list", list_text);
        std::string data = qxtest::write_file(name + ".data", "classes=4\nnames=" + model + "/shapes.names\nvalid=" +
                                                                  list + "\nresults=" + results + "\n");
        validate_detector(data.c_str(), cfg.c_str(), weights.c_str(), (name + "_").c_str());
        std::vector<std::string> files;
        for (const char *c : classes) files.push_back(qxtest::apps::read_text(results + "/" + name + "_" + c + ".txt"));
        return files;
    };
    std::vector<std::vector<std::string>> single;
    for (int i = 1; i <= 4; ++i) single.push_back(run({i}, "single" + std::to_string(i)));
    const std::vector<int> order = {2, 1, 4, 3, 1, 2, 4};
    std::vector<std::string> pooled = run(order, "pooled");
    for (std::size_t c = 0; c < 4; ++c) {
        std::string expected;
        // Sample numbers start at 1 and the vector at 0: the order 2, 1, 4 takes single[1],
        // single[0] and single[3].
        for (int i : order) expected += single[static_cast<std::size_t>(i - 1)][c];
        // Without this check, a run that wrote nothing at all would pass as equal to empty
        // records.
        EXPECT_FALSE(expected.empty()) << classes[c];
        EXPECT_EQ(pooled[c], expected) << classes[c];
    }
}

}  // namespace qxt_apps_test_detector_map_loads
}  // namespace
