// The savers tell their caller whether the file was written, and the commands' loading and saving end the process
// (status 1, after the decoder's or saver's own message) where the training loaders go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image/image_checked.h"
#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_checked {

using qx_test::Picture;
using qx_test::ScratchDir;

TEST(ImageSavers, TellWhetherTheFileWasWritten) {
    ScratchDir dir;
    Picture p(3, 2, 3), many(3, 2, 5);
    std::filesystem::create_directory("taken.jpg");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(save_image(p, "out"));
    EXPECT_TRUE(save_image_png(p, "out"));
    EXPECT_TRUE(show_image(p, "shown"));
    EXPECT_FALSE(save_image(p, "taken"));  // a folder stands where the file goes
    EXPECT_FALSE(save_image_png(p, "no/such/out"));
    EXPECT_FALSE(show_image(many, "many"));  // more channels than the encoders take
    EXPECT_FALSE(save_image_options(p, "out", static_cast<image_file_type>(7), 80));
    testing::internal::GetCapturedStderr();
}

TEST(ImageCheckedDeathTest, AFailedReadOrWriteEndsTheProcess) {
    ScratchDir dir;
    Picture p(3, 2, 3);
    std::filesystem::create_directory("taken.jpg");
    EXPECT_EXIT(load_image_or_exit("missing.png", 3), testing::ExitedWithCode(1), "Cannot load image \"missing.png\"");
    EXPECT_FALSE(std::filesystem::exists("bad.list")) << "a named picture is no broken entry of a list";
    EXPECT_EXIT(save_image_or_exit(p, "taken"), testing::ExitedWithCode(1), "Failed to write image taken.jpg");
    EXPECT_EXIT(save_image_png_or_exit(p, "no/such/out"), testing::ExitedWithCode(1),
                "Failed to write image no/such/out.png");
    EXPECT_EXIT(show_image_or_exit(p, "no/such/shown"), testing::ExitedWithCode(1),
                "Failed to write image no/such/shown.png");
}

TEST(ImageChecked, WrittenAndReadPicturesGoOn) {
    ScratchDir dir;
    Picture p(3, 2, 3);
    save_image_png_or_exit(p, "p");
    Picture back(load_image_or_exit("p.png", 0));
    EXPECT_EQ(back.im.w, 3);
    EXPECT_EQ(back.im.h, 2);
    EXPECT_EQ(back.im.c, 3);
}
}  // namespace qxt_image_test_image_checked
}  // namespace
