// The whole detection road from files on disk (the fixture's cfg and weights), so the right answer is known.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillax/detect.h"
#include "quillax/image.h"
#include "quillax/network.h"
#include "detect_fixture.h"

namespace {
namespace qxt_network_test_detect_e2e {
using namespace qxtest::detect_fixture;

// Loads a nine-layer network with two detection heads from a cfg and a weights file, marks a spot
// in a picture and checks the boxes, class scores and JSON text that come out. Data goes through
// prediction, get_network_boxes, do_nms_sort and detection_to_json, and the records are freed
// before dets is reused. The second round asks for relative coordinates on a 16 x 16 picture and
// must find the same object again.
TEST(DetectEndToEnd, TwoHeadsFromFilesToJson) {
    std::string cfg = qxtest::write_file("detect_e2e.cfg", kCfg);
    std::string weights = write_weights();
    network *net = load_network_custom(const_cast<char *>(cfg.c_str()), const_cast<char *>(weights.c_str()), 0, 1);
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->n, 9);

    image im = make_image(8, 8, 3);
    // Pixels are stored plane by plane and row by row, so this is index 21 of the first 8 x 8
    // plane.
    im.data[2 * 8 + 5] = 1;  // channel 0 at x 5, y 2
    ASSERT_NE(network_predict_image(net, im), nullptr);

    int num = 0;
    detection *dets = get_network_boxes(net, 8, 8, .5f, .5f, nullptr, 0, &num, 0);
    ASSERT_EQ(num, 2);
    do_nms_sort(dets, num, 2, .45f);
    // Both survive (different classes); after the sort by the last class, head A's class-1 record is first.
    const detection &a = dets[0].prob[1] > 0 ? dets[0] : dets[1];
    const detection &b = dets[0].prob[1] > 0 ? dets[1] : dets[0];
    EXPECT_FLOAT_EQ(a.bbox.x, 5);
    EXPECT_FLOAT_EQ(a.bbox.y, 3);
    EXPECT_FLOAT_EQ(a.bbox.w, 4);
    EXPECT_FLOAT_EQ(a.bbox.h, 6);
    EXPECT_FLOAT_EQ(a.prob[1], 1);
    EXPECT_EQ(a.prob[0], 0);
    EXPECT_FLOAT_EQ(b.bbox.x, 5.5f);
    EXPECT_FLOAT_EQ(b.bbox.y, 2.5f);
    EXPECT_FLOAT_EQ(b.bbox.w, 2);
    EXPECT_FLOAT_EQ(b.bbox.h, 4);
    EXPECT_FLOAT_EQ(b.prob[0], 1);
    EXPECT_EQ(b.prob[1], 0);

    const char *names[] = {"cat", "dog"};
    char *json = detection_to_json(dets, num, 2, const_cast<char **>(names), 3, const_cast<char *>("pic.png"));
    ASSERT_NE(json, nullptr);
    std::string text = json;
    // The caller owns the JSON buffer, so it is copied into text first and then released.
    std::free(json);
    EXPECT_NE(text.find("{\"class_id\":1, \"name\":\"dog\", \"relative_coordinates\":{\"center_x\":5.000000, "
                        "\"center_y\":3.000000, \"width\":4.000000, \"height\":6.000000}, \"confidence\":1.000000}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{\"class_id\":0, \"name\":\"cat\", \"relative_coordinates\":{\"center_x\":5.500000, "
                        "\"center_y\":2.500000, \"width\":2.000000, \"height\":4.000000}, \"confidence\":1.000000}"),
              std::string::npos)
        << text;
    free_detections(dets, num);

    // Relative coordinates on a picture of another size: the network's own answer, unscaled.
    image big = make_image(16, 16, 3);
    // Scaled down by 2, the pixels x 10-11, y 4-5 land on x 5, y 2, the spot marked in the first
    // picture.
    for (int y = 4; y < 6; ++y)
        for (int x = 10; x < 12; ++x) big.data[y * 16 + x] = 1;
    ASSERT_NE(network_predict_image(net, big), nullptr);
    dets = get_network_boxes(net, 16, 16, .5f, .5f, nullptr, 1, &num, 0);
    ASSERT_GE(num, 1);
    bool found = false;
    // 2.5 / 4 = 0.625 equals 5 / 8, and .5 equals 4 / 8: head A's box from above as fractions of
    // the picture. The loop searches for it because no sort has fixed the order here.
    for (int i = 0; i < num; ++i)
        found = found || (dets[i].prob[1] > .5f && dets[i].bbox.x == 2.5f / 4 && dets[i].bbox.w == .5f);
    EXPECT_TRUE(found);
    free_detections(dets, num);

    free_image(big);
    free_image(im);
    free_network_ptr(net);
    // free_network_ptr releases what the network holds and needs the struct for that, so the
    // struct itself goes last.
    std::free(net);
}

}  // namespace qxt_network_test_detect_e2e
}  // namespace
