// The plain entry points over the process-wide detector: its life cycle, the 1000-record limit, and the device
// queries on the host back end. No exception may leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "detect_fixture.h"
#include "image/image.h"
#include "quillax/plain_api.h"

namespace {
namespace qxt_detector_library_test_plain_api {
using namespace qxtest::detect_fixture;

// Drives the plain entry points with small files that the helpers write to disk: a picture, a cfg
// and raw weights. The detector is process-wide, so a result depends on the calls before it: init
// loads or replaces the detector, detect_image fills a container owned by the caller, and dispose
// drops the detector. The tests that load one therefore dispose of it at their end. Failures are
// read from return codes, and the device queries run without loading a detector.
std::string bright_picture() {
    image im = make_image(8, 8, 3);
    im.data[2 * 8 + 5] = 1;
    std::string path = qxtest::temp_dir() + "/plain_bright";
    save_image_png(im, path.c_str());
    free_image(im);
    return path + ".png";
}

// The fixture's weights with head B reporting class 1 as well: a second detector that is told apart by its boxes.
std::string class_one_weights() { return write_weights(1, "plain_class_one.weights"); }

// One head on a 40 x 40 grid whose every cell fires with a 1 x 1 pixel box: 1600 detections that do not overlap.
struct crowd_files {
    std::string cfg, weights, picture;
    crowd_files() {
        // The 7 filters are 4 box values, 1 objectness and 2 classes for the single mask entry.
        // Changing classes or num means changing filters and the biases below with them.
        cfg = qxtest::write_file("crowd.cfg",
                                 "[net]\nwidth=40\nheight=40\nchannels=3\nbatch=1\n\n[convolutional]\nfilters=7\nsize=1\n"
                                 "stride=1\nactivation=linear\n\n[vorn]\nmask=0\nanchors=1,1\nclasses=2\nnum=1\n");
        Conv head(7, 3);
        head.biases[4] = 20;
        head.biases[5] = 20;
        head.biases[6] = -20;
        std::string bytes;
        auto put = [&](const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); };
        // The file is raw host-order bytes: three int32 and one 64-bit counter make a 20-byte
        // header, then come the biases and after them the weights. The order of the put calls is
        // the file format.
        int32_t version[3] = {0, 2, 5};
        uint64_t seen = 64;
        put(version, sizeof version);
        put(&seen, sizeof seen);
        put(head.biases.data(), head.biases.size() * sizeof(float));
        put(head.weights.data(), head.weights.size() * sizeof(float));
        weights = qxtest::write_file("crowd.weights", bytes);
        image im = make_image(40, 40, 3);
        picture = qxtest::temp_dir() + "/crowd";
        save_image_png(im, picture.c_str());
        picture += ".png";
        free_image(im);
    }
};

// Sorted, so that a test does not depend on the order in which the heads report. The caller must
// keep n within the container's capacity: the total that detect_image returns can be larger than
// the number of records written.
std::vector<uint32_t> classes_of(const bbox_t_container &c, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(c.candidates[i].class_id);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PlainApi, LifeCycle) {
    std::string cfg = qxtest::write_file("plain.cfg", kCfg), weights = write_weights(), picture = bright_picture();
    auto container = std::make_unique<bbox_t_container>();
    struct step {
        const char *what;
        int result, expected;
    };
    EXPECT_EQ(dispose(), 1);
    EXPECT_EQ(dispose(), 1);
    EXPECT_EQ(detect_image(picture.c_str(), container.get()), -1) << "no detector yet";
    ASSERT_EQ(init(cfg.c_str(), weights.c_str(), -1, 1), 1);
    int n = detect_image(picture.c_str(), container.get());
    ASSERT_EQ(n, 2);
    EXPECT_EQ(classes_of(*container, n), (std::vector<uint32_t>{0, 1}));
    // The calls run here, from top to bottom, while the array is built; the loop below only
    // compares. The last row relies on this order, since it shows that the three failed init calls
    // left the first detector in place.
    const step steps[] = {
        {"unreadable picture", detect_image((cfg + ".nothing").c_str(), container.get()), -1},
        {"null container", detect_image(picture.c_str(), nullptr), -1},
        {"missing cfg keeps the detector", init((cfg + ".missing").c_str(), weights.c_str(), -1, 1), 0},
        {"missing weights keeps the detector", init(cfg.c_str(), (weights + ".missing").c_str(), -1, 1), 0},
        {"batch 0 keeps the detector", init(cfg.c_str(), weights.c_str(), -1, 0), 0},
        {"the first detector still answers", detect_image(picture.c_str(), container.get()), 2},
    };
    for (const step &s : steps) EXPECT_EQ(s.result, s.expected) << s.what;
    EXPECT_EQ(classes_of(*container, 2), (std::vector<uint32_t>{0, 1}));
    // A second init replaces the detector: both heads now report class 1.
    ASSERT_EQ(init(cfg.c_str(), class_one_weights().c_str(), -1, 1), 1);
    // The same picture and cfg give two boxes again, so only the classes, now 1 and 1 instead of 0
    // and 1, tell that the new weights are in use.
    ASSERT_EQ(detect_image(picture.c_str(), container.get()), 2);
    EXPECT_EQ(classes_of(*container, 2), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(dispose(), 1);
    EXPECT_EQ(dispose(), 1);
    EXPECT_EQ(detect_image(picture.c_str(), container.get()), -1) << "after dispose";
    EXPECT_EQ(detect_mat(nullptr, 0, container.get()), -1);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(detect_mat(bytes, sizeof bytes, nullptr), -1);
}

TEST(PlainApi, WritesAtMostAThousandRecords) {
    crowd_files crowd;
    struct guarded {
        bbox_t_container container;
        bbox_t guard;
    };
    auto out = std::make_unique<guarded>();
    // The fill makes untouched memory recognisable: a record that was not written would show a
    // class_id of 0xABABABAB, and a write past the container would change the guard behind it.
    std::memset(out.get(), 0xAB, sizeof(guarded));
    ASSERT_EQ(init(crowd.cfg.c_str(), crowd.weights.c_str(), -1, 1), 1);
    // The return value is the number of detections found, 40 * 40 = 1600, although only the first
    // 1000 fit in the container.
    EXPECT_EQ(detect_image(crowd.picture.c_str(), &out->container), 1600);
    for (int i = 0; i < QX_MAX_PLAIN_OBJECTS; ++i) {
        ASSERT_EQ(out->container.candidates[i].class_id, 0u) << i;
        ASSERT_EQ(out->container.candidates[i].w, 1u) << i;
    }
    const unsigned char *guard = reinterpret_cast<const unsigned char *>(&out->guard);
    for (size_t i = 0; i < sizeof(bbox_t); ++i) ASSERT_EQ(guard[i], 0xAB) << i;
    EXPECT_EQ(dispose(), 1);
}

TEST(PlainApi, DeviceQueries) {
    EXPECT_EQ(get_device_count(), 1);
    // With one device, index 0 is the only one that has a name; index 1 is the first one out of
    // range. The call returns 1 for a bad index too, and the empty name is what tells the caller.
    struct row {
        int index;
        bool named;
    } rows[] = {{0, true}, {99, false}, {-1, false}, {1, false}};
    for (const row &r : rows) {
        char name[300];
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(get_device_name(r.index, name), 1);
        // strnlen stops at 256, so a name without a terminator gives length 256 and fails the next
        // check instead of reading on.
        const size_t length = strnlen(name, 256);
        ASSERT_LT(length, 256u) << r.index;
        EXPECT_EQ(length > 0, r.named) << r.index;
        EXPECT_EQ(name[256 + 1], 'x') << "nothing past the 256 bytes";
    }
    EXPECT_TRUE(built_with_cuda());
    EXPECT_FALSE(built_with_cudnn());
    EXPECT_FALSE(built_with_opencv());
}

}  // namespace qxt_detector_library_test_plain_api
}  // namespace
