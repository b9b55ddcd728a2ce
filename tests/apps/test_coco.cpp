// The coco command's result records: image ids from picture paths, category ids, and the pixel boxes of one
// COCO JSON record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/coco.h"
#include "test_network_util.h"

namespace {
namespace qxt_apps_test_coco {

TEST(CocoImageId, FromThePictureName) {
    struct row {
        const char *path;
        int id;
    } rows[] = {
        {"val2014/COCO_val2014_000000000139.jpg", 139},
        {"a_1/b_2/x_7.png", 7},
        // No "_" in the name: its leading number, else 0 (a "_" in a folder name is not the picture's).
        {"000042.jpg", 42},
        {"/data/my_set/000139.png", 139},
        {"/data/my_set/picture.png", 0},
        {"shot_.jpg", 0},
        {"shot_abc.jpg", 0},
        {"", 0},
        {"x_99999999999999999999.jpg", 2147483647},
    };
    for (const row &r : rows) EXPECT_EQ(get_coco_image_id(r.path), r.id) << r.path;
}

std::string coco_records(const std::vector<box> &boxes, std::vector<std::vector<float>> probs, int w, int h) {
    std::vector<float *> rows;
    for (auto &p : probs) rows.push_back(p.data());
    const std::string path = qxtest::write_file("coco_records.json", "");
    FILE *fp = std::fopen(path.c_str(), "wb");
    bool first = true;
    write_coco_detections_json(fp, 7, boxes.data(), rows.data(), static_cast<int>(boxes.size()), 80, w, h, &first);
    std::fclose(fp);
    auto bytes = qxtest::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Centre (10, 20), 40 x 30 in 100 x 100: cut at the left edge. Classes 11 and 79 carry the ids 13 and 90; a
// probability of exactly 0 writes nothing.
TEST(CocoRecords, PixelBoxesAndCategoryIds) {
    std::vector<std::vector<float>> probs(2, std::vector<float>(80, 0.f));
    probs[0][11] = .5f;
    probs[0][79] = .25f;
    probs[1][0] = .75f;
    // Past the right and bottom edges: cut at the picture's width and height.
    const std::string text = coco_records({{10, 20, 40, 30}, {90, 95, 40, 20}}, probs, 100, 100);
    EXPECT_EQ(text,
              "{\"image_id\":7, \"category_id\":13, \"bbox\":[0.000000, 5.000000, 30.000000, 30.000000], "
              "\"score\":0.500000},\n"
              "{\"image_id\":7, \"category_id\":90, \"bbox\":[0.000000, 5.000000, 30.000000, 30.000000], "
              "\"score\":0.250000},\n"
              "{\"image_id\":7, \"category_id\":1, \"bbox\":[70.000000, 85.000000, 30.000000, 15.000000], "
              "\"score\":0.750000}");
    EXPECT_EQ(coco_records({{10, 20, 40, 30}}, {std::vector<float>(80, 0.f)}, 100, 100), "");
}

}  // namespace qxt_apps_test_coco
}  // namespace
