// Loading jobs: the dispatch by data kind, the ranges of 0 that mean 1, the single-picture kinds, and the jobs
// refused before anything is loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/synthetic_set.h"
#include "image_test_support.h"
#include "quillax/data.h"

using qx_test::Picture;
using qx_test::ScratchDir;

namespace {

// A heap copy of the job, as load_thread takes it.
void *heap_job(const load_args &args) {
    auto *job = static_cast<load_args *>(std::calloc(1, sizeof(load_args)));
    *job = args;
    return job;
}

TEST(LoadJob, ZeroRangesMeanOneInsideTheJobOnly) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 1, 9);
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
    ASSERT_EQ(d.X.rows, 1);
    for (int i = 0; i < d.X.cols; ++i) ASSERT_NEAR(d.X.vals[0][i], sized.im.data[i], 1e-6f) << i;
    free_data(d);
}

TEST(LoadJob, KindsWithoutALoaderLeaveTheTargetAlone) {
    for (int type : {2, 10, 11, 99}) {
        data d{};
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
    args.w = 12, args.h = 8;
    load_thread(heap_job(args));
    ASSERT_NE(im.data, resized.data) << "the resized picture is a copy of its own";
    ASSERT_EQ(resized.w * resized.h * resized.c, 12 * 8 * 3);
    for (int i = 0; i < 12 * 8 * 3; ++i) EXPECT_EQ(im.data[i], resized.data[i]);
    free_image(im);
    free_image(resized);

    args.type = DATA_LETTERBOX;
    args.path = const_cast<char *>("grey.png");
    args.c = 0;  // the file's own channel count
    args.w = args.h = 20;
    load_thread(heap_job(args));
    EXPECT_EQ(im.c, 1);
    ASSERT_EQ(resized.c, 1);
    ASSERT_EQ(resized.w, 20);
    Picture boxed(resized);
    EXPECT_EQ(boxed.at(10, 0), .5f) << "the band above the picture is grey";
    EXPECT_EQ(boxed.at(10, 19), .5f);
    EXPECT_EQ(boxed.at(10, 10), 1.f);
    free_image(im);
}

TEST(LoadJobDeath, LoadersMissingFromTheBuildAreRefusedOnTheCallersThread) {
    data d{};
    load_args args{};
    args.d = &d;
    for (int type : {DATA_CLASSIFICATION, DATA_CLASSIFICATION_AUGMENTED, DATA_REGION, DATA_COMPARE, DATA_WRITING,
                     DATA_SWAG, DATA_TAG, DATA_SUPER}) {
        args.type = type;
        std::string message = "data type " + std::to_string(type) + "\\) is not part of this build";
        EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1),
                    testing::AllOf(testing::ContainsRegex(message), testing::Not(testing::HasSubstr("Create"))));
        EXPECT_EXIT(load_data_in_thread(args), testing::ExitedWithCode(1), testing::ContainsRegex(message));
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
        EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1),
                    testing::AllOf(testing::HasSubstr(c.message), testing::Not(testing::HasSubstr("Create"))));
        EXPECT_EXIT(load_data_in_thread(args), testing::ExitedWithCode(1), testing::HasSubstr(c.message));
    }
    args.mixup = 0;
    args.h = 0;
    EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1), "needs the network input size, not 32 x 0");
}

}  // namespace
