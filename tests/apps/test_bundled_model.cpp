// The bundled shape detector (models/shapes/) on its held-out sample pictures: every shape the generator drew
// (the label file beside each picture) is found with its class, nothing else is reported, and the command line's
// main job writes the drawn picture and the JSON array with standard input closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "apps_test_support.h"
#include "heads/box.h"
#include "image/image.h"
#include "quillax/detector.hpp"

namespace {
namespace qxt_apps_test_bundled_model {

const std::string kModel = QX_TEST_DATA_DIR "/../../models/shapes";
const char *const kNames[] = {"rectangle", "ellipse", "triangle", "frame"};

struct shape {
    int cls;
    box b;  // centre and size, relative to the picture
};

std::vector<shape> read_truth(const std::string &picture) {
    std::string label = picture.substr(0, picture.rfind('.')) + ".txt";
    std::ifstream in(label);
    std::vector<shape> shapes;
    shape s{};
    while (in >> s.cls >> s.b.x >> s.b.y >> s.b.w >> s.b.h) shapes.push_back(s);
    return shapes;
}

box relative(const bbox_t &d, int w, int h) {
    return box{(static_cast<float>(d.x) + d.w / 2.f) / static_cast<float>(w),
               (static_cast<float>(d.y) + d.h / 2.f) / static_cast<float>(h), static_cast<float>(d.w) / w,
               static_cast<float>(d.h) / h};
}

// One network for every sample: loading it is the slow part.
Detector &bundled_detector() {
    static Detector detector(kModel + "/shapes.cfg", kModel + "/shapes.weights", -1);
    return detector;
}

class BundledModelSample : public ::testing::TestWithParam<const char *> {};

TEST_P(BundledModelSample, FindsEveryDrawnShapeAndNothingElse) {
    std::string picture = kModel + "/samples/" + GetParam();
    std::vector<shape> truth = read_truth(picture);
    ASSERT_FALSE(truth.empty()) << "no truth labels beside " << picture;
    image_t im = Detector::load_image(picture);
    int w = im.w, h = im.h;
    std::vector<bbox_t> found = bundled_detector().detect(im, .25f);
    Detector::free_image(im);

    std::vector<bool> used(found.size(), false);
    for (const shape &s : truth) {
        int best = -1;
        float best_iou = .5f;
        for (std::size_t k = 0; k < found.size(); ++k) {
            float iou = box_iou(relative(found[k], w, h), s.b);
            if (!used[k] && static_cast<int>(found[k].class_id) == s.cls && iou >= best_iou) {
                best = static_cast<int>(k);
                best_iou = iou;
            }
        }
        EXPECT_GE(best, 0) << kNames[s.cls] << " at (" << s.b.x << ", " << s.b.y << ") size " << s.b.w << " x "
                           << s.b.h << " not found in " << GetParam();
        if (best >= 0) used[static_cast<std::size_t>(best)] = true;
    }
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_TRUE(used[k]) << "spurious " << kNames[found[k].class_id % 4] << " (" << found[k].prob << ") at "
                             << found[k].x << ", " << found[k].y << " in " << GetParam();
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, BundledModelSample,
                         ::testing::Values("shapes_1.jpg", "shapes_2.jpg", "shapes_3.jpg", "shapes_4.jpg"));

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The command run by scripts/run.sh, from a directory of the test's own (the data file there names the classes by
// an absolute path, as the bundled one does relative to the repository root).
TEST(BundledModel, TestCommandWritesDrawnPictureAndJson) {
    qxtest::apps::scoped_workdir dir("bundled_model_cli");
    std::ofstream(dir.path() + "/shapes.data") << "classes = 4\nnames = " << kModel << "/shapes.names\n";
    std::string picture = kModel + "/samples/shapes_1.jpg";
    std::string command = QX_CLI_PATH " detector test shapes.data " + kModel + "/shapes.cfg " + kModel +
                          "/shapes.weights " + picture +
                          " -i -1 -dont_show -ext_output -out result.json <&- >stdout.txt 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    image drawn = load_image_color((dir.path() + "/predictions.jpg").c_str(), 0, 0);
    image original = load_image_color(picture.c_str(), 0, 0);
    EXPECT_EQ(drawn.w, original.w);
    EXPECT_EQ(drawn.h, original.h);
    float changed = 0;
    for (int i = 0; i < drawn.w * drawn.h * drawn.c && drawn.w == original.w && drawn.h == original.h; ++i) {
        changed += std::abs(drawn.data[i] - original.data[i]) > .2f;
    }
    EXPECT_GT(changed, 100) << "no boxes drawn on predictions.jpg";
    free_image(drawn);
    free_image(original);

    std::vector<shape> truth = read_truth(picture);
    std::string json = dir.file("result.json"), out = dir.file("stdout.txt");
    EXPECT_EQ(json.rfind("[\n", 0), 0u);
    EXPECT_EQ(json.substr(json.size() - 2), "\n]");
    EXPECT_EQ(count_of(json, "\"class_id\""), truth.size()) << json;
    EXPECT_EQ(count_of(out, "left_x:"), truth.size()) << out;
    for (const shape &s : truth) {
        EXPECT_NE(json.find(std::string("\"name\":\"") + kNames[s.cls] + "\""), std::string::npos) << kNames[s.cls];
    }
}

}  // namespace qxt_apps_test_bundled_model
}  // namespace
