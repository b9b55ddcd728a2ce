// The Detector class over the two-head fixture detector: record layout, box conversion, refusals of pictures and
// batches it cannot take, batch and averaging behaviour, the image helpers and frame-to-frame track ids.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/fatal.h"
#include "detect_fixture.h"
#include "detector_library/detector_boxes.h"
#if QX_GPU_HOST
#include "gpu/host/testing.h"
#endif
#include "gpu/quil_cuda.h"
#include "quillax/detector.hpp"
#include "quillax/image.h"
#include "test_asan.h"

namespace {
namespace qxt_detector_library_test_detector_class {
using namespace qxtest::detect_fixture;

struct fixture_files {
    std::string cfg = qxtest::write_file("detclass.cfg", kCfg);
    std::string weights = write_weights();
};
const fixture_files &files() {
    static fixture_files f;
    return f;
}

// An 8 x 8 x 3 picture whose bright pixel (5, 2) makes one cell of each head fire (slot 0 of `count` pictures).
std::vector<float> bright_pictures(int count = 1) {
    std::vector<float> data(static_cast<std::size_t>(8 * 8 * 3 * count), 0.f);
    data[2 * 8 + 5] = 1;
    return data;
}

image_t as_image(std::vector<float> &data, int w = 8, int h = 8, int c = 3) { return image_t{h, w, c, data.data()}; }

// Sorted by class so that the comparison does not depend on the order suppression leaves.
std::vector<bbox_t> by_class(std::vector<bbox_t> v) {
    std::sort(v.begin(), v.end(), [](const bbox_t &a, const bbox_t &b) { return a.class_id < b.class_id; });
    return v;
}

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

detection one_detection(box b, std::vector<float> &probs) {
    detection d{};
    d.bbox = b;
    d.classes = static_cast<int>(probs.size());
    d.prob = probs.data();
    return d;
}

TEST(DetectorRecords, LayoutIsTheBinaryInterface) {
    EXPECT_EQ(sizeof(bbox_t), 44u);
    EXPECT_EQ(sizeof(image_t), 24u);
    EXPECT_EQ(offsetof(image_t, h), 0u);
    EXPECT_EQ(offsetof(image_t, w), 4u);
    EXPECT_EQ(offsetof(image_t, c), 8u);
    EXPECT_EQ(offsetof(image_t, data), 16u);
    EXPECT_EQ(offsetof(bbox_t, spare_f2), 40u);
    EXPECT_FALSE(std::is_copy_constructible_v<Detector>);
    EXPECT_FALSE(std::is_copy_assignable_v<Detector>);
}

TEST(DetectorBoxes, ConversionTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        box b;
        float p;
        bool kept;
        uint32_t x, y, w, h;
    } rows[] = {
        {{0.5f, 0.5f, 0.25f, 0.5f}, 0.9f, true, 240, 120, 160, 240},
        {{0.0625f, 0.5f, 0.25f, 0.5f}, 0.9f, true, 0, 120, 160, 240},  // past the left edge: x 0, width kept
        {{0.875f, 0.5f, 0.5f, 0.5f}, 0.9f, true, 400, 120, 320, 240},  // past the right edge: not clamped
        {{0.5f, 0.5f, 0.25f, 0.5f}, 0.5f, false, 0, 0, 0, 0},          // p equal to the threshold
        {{0.5f, 0.5f, 0.25f, 0.5f}, nan, false, 0, 0, 0, 0},
        {{nan, nan, nan, nan}, 0.9f, true, 0, 0, 0, 0},                  // NaN fields become 0
        {{1e12f, 1e12f, 1e12f, 1e12f}, 0.9f, true, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX},
        {{-1e12f, 0.5f, -4.f, -4.f}, 0.9f, true, 0, 1200, 0, 0},  // negative sizes: 0, the top edge moves down
    };
    for (const row &r : rows) {
        std::vector<float> probs = {0.1f, r.p};
        detection d = one_detection(r.b, probs);
        std::vector<bbox_t> out;
        append_boxes(out, &d, 1, 0.5f, 640, 480);
        ASSERT_EQ(out.size(), r.kept ? 1u : 0u) << r.b.x << " " << r.p;
        if (!r.kept) continue;
        EXPECT_EQ(out[0].x, r.x);
        EXPECT_EQ(out[0].y, r.y);
        EXPECT_EQ(out[0].w, r.w);
        EXPECT_EQ(out[0].h, r.h);
        EXPECT_EQ(out[0].class_id, 1u);
        EXPECT_EQ(out[0].track_id, 0u);
        EXPECT_EQ(out[0].spare_count, 0u);
        EXPECT_EQ(bits_of(out[0].spare_f0), 0xFFC00000u);
        EXPECT_EQ(bits_of(out[0].spare_f2), 0xFFC00000u);
    }
    EXPECT_EQ(box_field(4294967296.0), UINT32_MAX);
    EXPECT_EQ(box_field(-std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(box_field(std::numeric_limits<double>::infinity()), UINT32_MAX);
}

TEST(DetectorClass, DetectsTheFixtureObjects) {
    Detector det(files().cfg, files().weights, -1, 1);
    EXPECT_EQ(det.get_net_width(), 8);
    EXPECT_EQ(det.get_net_height(), 8);
    EXPECT_EQ(det.get_net_color_depth(), 3);
    EXPECT_EQ(det.get_cuda_context(), nullptr);
    std::vector<float> data = bright_pictures();
    std::vector<bbox_t> boxes = by_class(det.detect(as_image(data), 0.5f));
    ASSERT_EQ(boxes.size(), 2u);
    struct row {
        uint32_t class_id, x, y, w, h;
    } expected[] = {{0, 4, 0, 2, 4}, {1, 3, 0, 4, 6}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(boxes[i].class_id, expected[i].class_id);
        EXPECT_EQ(boxes[i].x, expected[i].x) << i;
        EXPECT_EQ(boxes[i].y, expected[i].y) << i;
        EXPECT_EQ(boxes[i].w, expected[i].w) << i;
        EXPECT_EQ(boxes[i].h, expected[i].h) << i;
        EXPECT_GT(boxes[i].prob, 0.99f);
    }
    // The same picture stretched to 16 x 16: the boxes come back in its pixels.
    std::vector<float> big(16 * 16 * 3, 0.f);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) big[(4 + y) * 16 + 10 + x] = 1;
    std::vector<bbox_t> scaled = by_class(det.detect(as_image(big, 16, 16), 0.5f));
    ASSERT_EQ(scaled.size(), 2u);
    EXPECT_EQ(scaled[1].w, 8u);
    EXPECT_EQ(scaled[1].h, 12u);
}

TEST(DetectorClass, BatchFourDetectsAsBatchOne) {
    Detector one(files().cfg, files().weights, -1, 1), four(files().cfg, files().weights, -1, 4);
    std::vector<float> data = bright_pictures();
    std::vector<bbox_t> a = by_class(one.detect(as_image(data), 0.5f)), b = by_class(four.detect(as_image(data), 0.5f));
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_EQ(a[i].y, b[i].y);
        EXPECT_EQ(a[i].w, b[i].w);
        EXPECT_EQ(a[i].h, b[i].h);
        EXPECT_EQ(a[i].class_id, b[i].class_id);
        EXPECT_NEAR(a[i].prob, b[i].prob, 1e-6);
    }
}

TEST(DetectorClass, BatchGivesOneVectorPerPicture) {
    Detector det(files().cfg, files().weights, -1, 2);
    std::vector<float> data = bright_pictures(2);
    std::vector<std::vector<bbox_t>> out = det.detectBatch(as_image(data), 2, 80, 80, 0.5f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].empty());
    std::vector<bbox_t> first = by_class(out[0]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].x, 30u);
    EXPECT_EQ(first[1].w, 40u);
    EXPECT_EQ(first[1].h, 60u);
}

TEST(DetectorClass, RefusesWhatItCannotRead) {
    Detector det(files().cfg, files().weights, -1, 2);
    std::vector<float> data = bright_pictures(3);
    struct row {
        const char *what;
        image_t img;
    } pictures[] = {
        {"one channel", as_image(data, 8, 8, 1)},   {"four channels", as_image(data, 4, 4, 4)},
        {"zero width", as_image(data, 0, 8, 3)},    {"negative height", as_image(data, 8, -1, 3)},
        {"null data", image_t{8, 8, 3, nullptr}},
    };
    for (const row &r : pictures) EXPECT_THROW(det.detect(r.img, 0.5f), std::invalid_argument) << r.what;
    struct batch_row {
        const char *what;
        image_t img;
        int batch;
    } batches[] = {
        {"more than the network's batch", as_image(data), 3},
        {"batch 0", as_image(data), 0},
        {"another size", as_image(data, 4, 4, 3), 1},
        {"another channel count", as_image(data, 8, 8, 1), 1},
        {"null data", image_t{8, 8, 3, nullptr}, 1},
    };
    for (const batch_row &r : batches)
        EXPECT_THROW(det.detectBatch(r.img, r.batch, 8, 8, 0.5f), std::invalid_argument) << r.what;
}

void previous_hook(const char *, void *) {}
int hook_user_marker = 0;

// A cfg error thrown out of the builder leaves its half-built records to the catcher, who cannot free them (the
// fatal hook's contract): the leak checker is told not to count what this test's failed constructions allocate.
#ifdef QX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

TEST(DetectorClass, ConstructionErrorsThrow) {
#ifdef QX_TEST_ASAN
    __lsan::ScopedDisabler failed_constructions_leak;
#endif
    set_fatal_hook(previous_hook, &hook_user_marker);
    EXPECT_THROW(Detector(files().cfg, files().weights, -1, 0), std::invalid_argument);
    EXPECT_THROW(Detector(files().cfg + ".missing", files().weights, -1, 1), std::runtime_error);
    EXPECT_THROW(Detector(files().cfg, files().weights + ".missing", -1, 1), std::runtime_error);
    // A layer kind this build cannot make is a configuration error like any other.
    std::string rnn = qxtest::write_file("detclass_rnn.cfg",
                                         "[net]\nwidth=4\nheight=4\nchannels=1\nbatch=1\n\n[rnn]\noutput=2\nhidden=2\n"
                                         "activation=linear\n");
    EXPECT_THROW(Detector(rnn, "", -1, 1), std::runtime_error);
    fatal_hook_fn hook = nullptr;
    void *user = nullptr;
    get_fatal_hook(&hook, &user);
    EXPECT_EQ(hook, &previous_hook);
    EXPECT_EQ(user, static_cast<void *>(&hook_user_marker));
    set_fatal_hook(nullptr, nullptr);
}

TEST(DetectorClass, AverageDecodesTheMeanOfTheLastThreePredictions) {
    Detector det(files().cfg, files().weights, -1, 1);
    std::vector<float> data = bright_pictures();
    // Only the last layer (head B, class 0) is averaged: its objectness and class probability are each a third,
    // then two thirds, then whole.
    const float expected[] = {1.f / 9, 4.f / 9, 1.f, 1.f};
    for (float p : expected) {
        std::vector<bbox_t> boxes = by_class(det.detect(as_image(data), 0.05f, true));
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_NEAR(boxes[0].prob, p, 1e-4);
        EXPECT_GT(boxes[1].prob, 0.99f);
    }
}

TEST(DetectorImages, LoadImageIsBitExactAndUnreadableThrows) {
    const unsigned char px[] = {255, 0, 128, 0, 51, 255};
    std::string path = qxtest::temp_dir() + "/two.png";
    ASSERT_NE(stbi_write_png(path.c_str(), 2, 1, 3, px, 6), 0);
    image_t im = Detector::load_image(path);
    ASSERT_EQ(im.w, 2);
    ASSERT_EQ(im.h, 1);
    ASSERT_EQ(im.c, 3);
    const float expected[] = {1.f, 0.f, 0.f, 0.2f, static_cast<float>(128 / 255.0), 1.f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits_of(im.data[i]), bits_of(expected[i])) << i;
    Detector::free_image(im);
    Detector::free_image(image_t{1, 1, 3, nullptr});
    std::string bad = qxtest::write_file("not_a_picture.png", "plain text");
    try {
        Detector::load_image(bad);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "file not found");
    }
    Detector det(files().cfg, files().weights, -1, 1);
    EXPECT_THROW(det.detect(bad, 0.5f), std::runtime_error);
    EXPECT_THROW(det.detect(std::string("/no/such.jpg"), 0.5f), std::runtime_error);
    EXPECT_THROW(Detector::load_image("/no/such.jpg"), std::runtime_error);
}

bbox_t box_at(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t class_id) {
    bbox_t b{};
    b.x = x, b.y = y, b.w = w, b.h = h, b.class_id = class_id, b.prob = 1;
    return b;
}

std::vector<uint32_t> ids(const std::vector<bbox_t> &v) {
    std::vector<uint32_t> out;
    for (const bbox_t &b : v) out.push_back(b.track_id);
    return out;
}

TEST(DetectorTracking, IdsFollowTheRules) {
    {
        Detector det(files().cfg, files().weights, -1, 1);
        std::vector<bbox_t> first = {box_at(0, 0, 10, 10, 0), box_at(200, 0, 10, 10, 0), box_at(0, 200, 10, 10, 1)};
        EXPECT_EQ(ids(det.tracking_id(first, false, 5, 40)), (std::vector<uint32_t>{1, 2, 1}));
        // Stored although update_history was false: a box near the first one keeps its id.
        EXPECT_EQ(ids(det.tracking_id({box_at(2, 0, 10, 10, 0)}, true, 5, 40)), (std::vector<uint32_t>{1}));
    }
    {
        Detector det(files().cfg, files().weights, -1, 1);
        EXPECT_EQ(ids(det.tracking_id({box_at(100, 100, 20, 20, 0)}, true, 5, 40)), (std::vector<uint32_t>{1}));
        // Both are close enough: the last in order takes the old id, not the nearest.
        std::vector<bbox_t> next = det.tracking_id({box_at(101, 100, 20, 20, 0), box_at(130, 100, 20, 20, 0)}, true,
                                                   5, 40);
        EXPECT_EQ(ids(next), (std::vector<uint32_t>{2, 1}));
    }
    {
        struct row {
            uint32_t old_w, new_w, mean;
        } sizes[] = {{20, 30, 25}, {20, 21, 20}};
        for (const row &r : sizes) {
            Detector det(files().cfg, files().weights, -1, 1);
            det.tracking_id({box_at(100, 100, r.old_w, r.old_w, 0)}, true, 5, 40);
            std::vector<bbox_t> next = det.tracking_id({box_at(100, 100, r.new_w, r.new_w, 0)}, true, 5, 40);
            EXPECT_EQ(next[0].track_id, 1u);
            EXPECT_EQ(next[0].w, r.mean);
            EXPECT_EQ(next[0].h, r.mean);
            EXPECT_EQ(next[0].x, 100u);
        }
    }
    {
        Detector det(files().cfg, files().weights, -1, 1);
        for (uint32_t expected = 1; expected <= 3; ++expected)
            EXPECT_EQ(ids(det.tracking_id({box_at(10, 10, 5, 5, 0)}, true, 0, 40)),
                      (std::vector<uint32_t>{expected}));
    }
    {
        // Classes beyond the network's two share one extra counter and never disturb the class counters.
        Detector det(files().cfg, files().weights, -1, 1);
        std::vector<bbox_t> v = {box_at(0, 0, 5, 5, 7), box_at(300, 0, 5, 5, 1000000), box_at(0, 300, 5, 5, 0)};
        EXPECT_EQ(ids(det.tracking_id(v, true, 5, 40)), (std::vector<uint32_t>{1, 2, 1}));
        EXPECT_EQ(ids(det.tracking_id({box_at(600, 600, 5, 5, 9)}, true, 5, 40)), (std::vector<uint32_t>{3}));
    }
}

}  // namespace qxt_detector_library_test_detector_class
}  // namespace

#if QX_GPU_HOST
// The device cases need the host back end's emulated devices.
namespace {
namespace qxt_detector_library_test_detector_class {

// Two emulated devices; the caller sits on device 0 and the process-wide GPU index is put back afterwards.
struct emulated_devices {
    int saved_index = current_gpu_index.load();
    emulated_devices() {
        gpu_host::reset_for_tests();
        gpu_host::set_device_count(2);
        cudaSetDevice(0);
    }
    ~emulated_devices() {
        gpu_host::reset_for_tests();
        current_gpu_index = saved_index;
    }
};

int caller_device() {
    int d = -1;
    cudaGetDevice(&d);
    return d;
}

TEST(DetectorDevices, CallerDeviceIsRestoredAndBoxesMatchTheCpu) {
    std::vector<float> data = bright_pictures();
    Detector cpu(files().cfg, files().weights, -1, 1);
    std::vector<bbox_t> expected = by_class(cpu.detect(as_image(data), 0.5f));
    emulated_devices devices;
    {
        Detector on_one(files().cfg, files().weights, 1, 1);
        EXPECT_EQ(caller_device(), 0) << "after construction";
        std::vector<bbox_t> got = by_class(on_one.detect(as_image(data), 0.5f));
        EXPECT_EQ(caller_device(), 0) << "after detect";
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].x, expected[i].x);
            EXPECT_EQ(got[i].w, expected[i].w);
            EXPECT_NEAR(got[i].prob, expected[i].prob, 1e-4);
        }
        on_one.get_cuda_context();
        EXPECT_EQ(caller_device(), 0) << "after get_cuda_context";
    }
    EXPECT_EQ(caller_device(), 0) << "after destruction";
}

// Without a device named, a detector runs where the build starts: the CPU on the host back end (whose devices are
// an emulation for tests), device 0 with CUDA.
TEST(DetectorDevices, DefaultDeviceIsTheBuildsStartingDevice) {
    Detector d(files().cfg, files().weights);
    EXPECT_EQ(d.gpu_id, cuda_default_device());
    EXPECT_EQ(cuda_default_device(), -1);
}

// A CUDA build starts every process on device 0; a detector asked for the CPU must still make no CUDA call (a
// machine without a driver fails every one), and the caller's device index is back afterwards.
TEST(DetectorDevices, CpuDetectorMakesNoDeviceCallWhateverTheCallerSelected) {
    std::vector<float> data = bright_pictures();
    emulated_devices devices;
    current_gpu_index = 0;
    const unsigned long long calls = gpu_host::runtime_calls();
    {
        Detector cpu(files().cfg, files().weights, -1, 1);
        EXPECT_FALSE(cpu.detect(as_image(data), 0.5f).empty());
        EXPECT_EQ(current_gpu_index.load(), 0);
    }
    EXPECT_EQ(gpu_host::runtime_calls(), calls);
    EXPECT_EQ(current_gpu_index.load(), 0);
}

TEST(DetectorDevices, UnknownDeviceIsAConstructionError) {
    emulated_devices devices;
    EXPECT_THROW(Detector(files().cfg, files().weights, 5, 1), std::runtime_error);
    EXPECT_EQ(caller_device(), 0);
}

}  // namespace qxt_detector_library_test_detector_class
}  // namespace
#endif
