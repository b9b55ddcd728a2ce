// Loading jobs: the dispatch by data kind, the ranges of 0 that mean 1, the single-picture kinds, and the jobs
// refused before anything is loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/synthetic_set.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_load_jobs {

using qx_test::Picture;
using qx_test::ScratchDir;

// A heap copy of the job, as load_thread takes it.
void *heap_job(const load_args &args) {
    // The callers below pass this pointer straight to load_thread and never free it, so the job
    // belongs to load_thread from then on. The struct is copied but not what its pointers refer
    // to: paths, d, im and resized still point at the test's own variables.
    auto *job = static_cast<load_args *>(std::calloc(1, sizeof(load_args)));
    *job = args;
    return job;
}

// Jitter, hue and flip stay 0 from the value initialisation as well, so no random change is left
// and the loaded row can be compared with a plain resize.
TEST(LoadJob, ZeroRangesMeanOneInsideTheJobOnly) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 1, 9);
    // The pointer refers to the string inside set, so set has to stay alive and unchanged while
    // the job runs.
    std::vector<char *> paths{set[0].path.data()};
    data d{};
    load_args args{};
    args.type = DATA_DETECTION;
    args.paths = paths.data();
    args.m = 1;
    args.n = 1;
    args.w = args.h = 32;
    args.c = 3;
    args.num_boxes = 4;
    args.truth_size = 6;
    args.classes = 4;
    args.d = &d;
    // exposure, saturation and aspect 0: taken as factors of 1, so the row is the plainly resized picture
    load_thread(heap_job(args));
    EXPECT_EQ(args.exposure, 0);
    EXPECT_EQ(args.saturation, 0);
    EXPECT_EQ(args.aspect, 0);
    Picture orig(load_image(set[0].path.c_str(), 0, 0, 3));
    Picture sized(resize_image(orig, 32, 32));
    // Asserted rather than expected, because the loop below reads row 0.
    ASSERT_EQ(d.X.rows, 1);
    // The row has the same layout as the picture's data, 32 * 32 * 3 = 3072 floats, so one index
    // serves both.
    for (int i = 0; i < d.X.cols; ++i) ASSERT_NEAR(d.X.vals[0][i], sized.im.data[i], 1e-6f) << i;
    free_data(d);
}

TEST(LoadJob, KindsWithoutALoaderLeaveTheTargetAlone) {
    for (int type : {2, 10, 11, 99}) {
        data d{};
        // A marker value: a loader that filled or reset the target would replace it.
        d.w = 1234;
        load_args args{};
        args.type = type;
        args.d = &d;
        load_thread(heap_job(args));
        EXPECT_EQ(d.w, 1234) << type;
        EXPECT_EQ(d.X.vals, nullptr);
    }
}

TEST(LoadJob, SinglePictureKinds) {
    ScratchDir dir;
    Picture colour(12, 8, 3);
    // The values run from 0 to 6/7. One step right adds 1 to the remainder, and one row down (12)
    // or one channel on (96) adds 5 modulo 7, so neighbours always differ and a shifted picture
    // would show.
    for (int i = 0; i < 12 * 8 * 3; ++i) colour.im.data[i] = static_cast<float>(i % 7) / 7;
    save_image_png(colour, "colour");
    Picture grey(20, 10, 1);
    fill_image(grey, 1);
    save_image_png(grey, "grey");

    image im{}, resized{};
    load_args args{};
    args.im = &im;
    args.resized = &resized;
    args.type = DATA_IMAGE;
    args.path = const_cast<char *>("colour.png");
    // The size of the file itself, so resizing changes nothing and both pictures must agree
    // exactly.
    args.w = 12, args.h = 8;
    load_thread(heap_job(args));
    // Both pictures are freed below; with shared data the second free would release the same
    // memory again, so the test stops here.
    ASSERT_NE(im.data, resized.data) << "the resized picture is a copy of its own";
    ASSERT_EQ(resized.w * resized.h * resized.c, 12 * 8 * 3);
    for (int i = 0; i < 12 * 8 * 3; ++i) EXPECT_EQ(im.data[i], resized.data[i]);
    // The next job writes through the same im and resized pointers, so the first results must be
    // freed before it runs.
    free_image(im);
    free_image(resized);

    args.type = DATA_LETTERBOX;
    args.path = const_cast<char *>("grey.png");
    args.c = 0;  // the file's own channel count
    // The 20 x 10 picture keeps its size in the 20 x 20 frame, leaving (20 - 10) / 2 = 5 rows
    // above and below. Rows 0 and 19 are therefore band, and row 10 is picture.
    args.w = args.h = 20;
    load_thread(heap_job(args));
    EXPECT_EQ(im.c, 1);
    ASSERT_EQ(resized.c, 1);
    ASSERT_EQ(resized.w, 20);
    // boxed takes over the pixels of resized, which is why only im is freed at the end.
    Picture boxed(resized);
    EXPECT_EQ(boxed.at(10, 0), .5f) << "the band above the picture is grey";
    EXPECT_EQ(boxed.at(10, 19), .5f);
    EXPECT_EQ(boxed.at(10, 10), 1.f);
    free_image(im);
}

// Every batch kind runs on the pool's threads and on a thread of its own, and fills rows of its own shape.
TEST(LoadJob, EveryBatchKindLoadsOnThreads) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 4, 21);
    std::vector<std::string> names;
    for (const auto &p : set) names.push_back(p.path);
    // The new names contain the label words "cat" and "dog". set keeps the old paths, which the
    // renames below need as their source.
    names[0] = "./cat_0.png", names[1] = "./dog_1.png";
    std::rename(set[0].path.c_str(), names[0].c_str());
    std::rename(set[1].path.c_str(), names[1].c_str());
    std::vector<char *> paths;
    // Collected after the names are final, since assigning to a string can move its characters.
    for (auto &s : names) paths.push_back(s.data());
    Picture grey(10, 10, 1);
    // Drops the four characters of ".png" and lets save_image_png add them again: "./cat_0.png"
    // gets "./cat_0-label.png".
    for (auto &s : names) save_image_png(grey, s.substr(0, s.size() - 4).append("-label").c_str());
    char *words[] = {const_cast<char *>("cat"), const_cast<char *>("dog")};
    const struct {
        // The widths follow from the arguments set below: compare rows hold 6 channels, super
        // truth is 16 * 2 by 12 * 2 by 3, writing truth is out_w * out_h = 48, and region truth is
        // 3 * 3 cells of 5 + 2 classes = 63.
        int type, n, x_cols, y_cols;
    } kinds[] = {
        {DATA_CLASSIFICATION, 4, 16 * 12 * 3, 2},  {DATA_CLASSIFICATION_AUGMENTED, 4, 16 * 12 * 3, 2},
        {DATA_TAG, 4, 16 * 12 * 3, 2},             {DATA_COMPARE, 2, 16 * 12 * 6, 4},
        {DATA_SUPER, 4, 16 * 12 * 3, 32 * 24 * 3}, {DATA_WRITING, 4, 16 * 12 * 3, 8 * 6},
        {DATA_REGION, 4, 16 * 12 * 3, 3 * 3 * 7},
    };
    for (const auto &kind : kinds) {
        for (bool pool : {true, false}) {
            data d{};
            load_args args{};
            args.type = kind.type;
            args.paths = paths.data();
            args.m = 4;
            args.n = kind.n;
            args.threads = 2;
            args.labels = words;
            args.classes = 2;
            args.w = 16, args.h = 12;
            args.min_crop = args.max_crop = 16;
            args.scale = 2;
            args.out_w = 8, args.out_h = 6;
            args.num_boxes = 3;
            args.jitter = .2f;
            args.d = &d;
            // The thread fills the local d, so it must be joined before d is read or goes out of
            // scope.
            pthread_join(pool ? load_data(args) : load_data_in_thread(args), nullptr);
            EXPECT_EQ(d.X.rows, kind.n) << kind.type;
            EXPECT_EQ(d.X.cols, kind.x_cols) << kind.type;
            EXPECT_EQ(d.y.rows, kind.n) << kind.type;
            EXPECT_EQ(d.y.cols, kind.y_cols) << kind.type;
            free_data(d);
        }
    }
}

TEST(LoadJobDeath, UnloadableDetectionJobsAreRefusedBeforeAnyLoaderStarts) {
    data d{};
    load_args args{};
    args.type = DATA_DETECTION;
    args.d = &d;
    args.threads = 4;
    args.w = args.h = 32;
    const struct {
        int mixup;
        const char *message;
    } cases[] = {{2, "cutmix=1 isn't supported"}, {3, "mosaic=1 isn't supported"}, {4, "mosaic=1 isn't supported"}};
    for (const auto &c : cases) {
        args.mixup = c.mixup;
        // EXPECT_EXIT runs the call in a child process, so args survives for the next case. The
        // pool prints " Create N permanent cpu-threads" when it starts; the absence of "Create"
        // shows that the refusal came first.
        EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1),
                    testing::AllOf(testing::HasSubstr(c.message), testing::Not(testing::HasSubstr("Create"))));
        EXPECT_EXIT(load_data_in_thread(args), testing::ExitedWithCode(1), testing::HasSubstr(c.message));
    }
    // Cleared so that the mixup refusal cannot hide the size check that follows.
    args.mixup = 0;
    args.h = 0;
    EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1), "needs the network input size, not 32 x 0");
}

// A library caller fills load_args itself: augmentation values whose draws would become NaN or endless sizes are
// refused as the cfg reader refuses them, before a loader starts.
TEST(LoadJobDeath, AugmentationOutsideItsRangeIsRefusedBeforeAnyLoaderStarts) {
    const struct {
        int type;
        void (*set)(load_args &);
        const char *message;
    } cases[] = {
        {DATA_DETECTION, [](load_args &a) { a.jitter = 1e10f; },
         "load_args jitter = 1e+10: it must be a number from 0 to 1"},
        {DATA_DETECTION, [](load_args &a) { a.jitter = NAN; }, "load_args jitter = nan"},
        {DATA_DETECTION, [](load_args &a) { a.resize = 1e-30f; },
         "load_args resize = 1e-30: it must be a number from 0.25 to 4"},
        {DATA_DETECTION, [](load_args &a) { a.resize = INFINITY; }, "load_args resize = inf"},
        {DATA_DETECTION, [](load_args &a) { a.hue = 2; }, "load_args hue = 2: it must be a number from -1 to 1"},
        {DATA_REGION, [](load_args &a) { a.exposure = -1; }, "load_args exposure = -1"},
        {DATA_SWAG, [](load_args &a) { a.jitter = -0.5f; }, "load_args jitter = -0.5"},
        {DATA_CLASSIFICATION_AUGMENTED, [](load_args &a) { a.min_crop = a.max_crop = 0; },
         "load_args min_crop = 0, max_crop = 0: crop sides must be at least 1"},
        {DATA_TAG, [](load_args &a) { a.max_crop = 8; }, "min_crop = 16, max_crop = 8"},
        {DATA_CLASSIFICATION_AUGMENTED, [](load_args &a) { a.angle = 1e30f; }, "load_args angle = 1e+30"},
        {DATA_TAG, [](load_args &a) { a.aspect = INFINITY; }, "load_args aspect = inf"},
        {DATA_CLASSIFICATION_AUGMENTED, [](load_args &a) { a.saturation = 1e30f; }, "load_args saturation = 1e+30"},
    };
    for (const auto &c : cases) {
        data d{};
        load_args args{};
        args.type = c.type;
        args.d = &d;
        args.threads = 2;
        args.w = args.h = 32;
        // Valid values for every case, so that the change made by c.set is the only ground for
        // refusal. With max_crop = 8, for example, min_crop stays 16 and the message names both.
        args.min_crop = args.max_crop = 16;
        c.set(args);
        EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1), testing::HasSubstr(c.message)) << c.message;
        EXPECT_EXIT(load_data_in_thread(args), testing::ExitedWithCode(1), testing::HasSubstr(c.message));
    }
}

}  // namespace qxt_data_test_load_jobs
}  // namespace
