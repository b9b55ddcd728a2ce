// The image-operation test and the stereo compositor: the vertical shift searches on pictures with a known shift,
// pictures of different sizes refused, the files the tools write, and the command words that reach them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image_stereo.h"
#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_stereo {

using qx_test::Picture;
using qx_test::ScratchDir;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Rows that brighten downwards, with a little texture across: crops of it shifted by s rows lie nearest at s.
image ramp(int w, int h, int c) {
    // Rows differ by 1/h (.005 at h = 200), while the texture of at most .04 depends on x and k
    // alone, so it is the same in every row and a vertical shift leaves it unchanged. The caller
    // owns the returned pixels; the tests hand them straight to a Picture, which frees them.
    image im = make_image(w, h, c);
    for (int k = 0; k < c; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) im.data[x + w * (y + h * k)] = y / (float)h + .01f * ((x * 7 + k) % 5);
    return im;
}

TEST(StereoShift, SearchesFindAKnownShift) {
    Picture a(ramp(20, 200, 3));
    for (int shift : {-4, 0, 3}) {
        // Row y of b is row y - shift of a: with shift 3, row 10 shows a's row 7, and rows 0 to 2
        // repeat a's row 0, since the crop holds its source rows inside the picture.
        Picture b(crop_image(a, 0, -shift, 20, 200));  // b is a moved by shift rows
        // The searches print as they go. Each capture must be closed before the next round opens
        // one, because gtest allows only one stdout capture at a time.
        CaptureStdout();
        EXPECT_EQ(find_best_shift_bisect(a, b, -6, 6), shift);
        // The scan visits -6, -4, ... 6, so an even shift is met exactly. For shift 3 the expected
        // value is 3 - 1 + 0 = 2, the neighbour on the side of zero; a negative odd shift would
        // give shift + 1.
        EXPECT_EQ(find_best_shift_scan(a, b, -6, 6), shift % 2 == 0 ? shift : shift - 1 + 2 * (shift < 0));
        GetCapturedStdout();
    }
}

TEST(StereoShift, ScanTriesEverySecondShiftAndBisectionOfOneShiftCropsNothing) {
    Picture a(ramp(8, 10, 1)), b(ramp(8, 10, 1));
    CaptureStdout();
    find_best_shift_scan(a, b, -3, 3);
    std::string printed = GetCapturedStdout();
    // Each printed line starts with the shift tried and a space. From -3 in steps of two that is
    // -3, -1, 1 and 3, and the count of four newlines below rules out any further line.
    EXPECT_EQ(printed.substr(0, 3), "-3 ");
    EXPECT_NE(printed.find("\n-1 "), std::string::npos);
    EXPECT_NE(printed.find("\n1 "), std::string::npos);
    EXPECT_NE(printed.find("\n3 "), std::string::npos);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 4);
    // A 3 x 3 picture against an 8 x 10 one would be refused as soon as the two were compared.
    // With both bounds at 2 the search must therefore answer without comparing anything.
    Picture other(ramp(3, 3, 1));
    EXPECT_EQ(find_best_shift_bisect(a, other, 2, 2), 2);
}

TEST(StereoShiftDeathTest, PicturesOfDifferentSizesAreRefused) {
    // small differs in width and height, grey in the number of channels only, so both kinds of
    // mismatch are covered.
    Picture a(ramp(20, 40, 3)), small(ramp(10, 10, 3)), grey(ramp(20, 40, 1));
    // The call runs in a child process, so its exit(1) does not end the test program; the text is
    // matched against what the child wrote to stderr.
    EXPECT_EXIT(find_best_shift_scan(a, small, -2, 2), testing::ExitedWithCode(1),
                "needs two pictures of one size, not 20 x 40 x 3 and 10 x 10 x 3");
    EXPECT_EXIT(find_best_shift_bisect(a, grey, -2, 2), testing::ExitedWithCode(1), "needs two pictures of one size");
    ScratchDir dir;
    // The saver adds ".png" to the name, hence "a" here and "a.png" where the file is read back.
    save_image_png(a, "a");
    save_image_png(small, "small");
    EXPECT_EXIT(composite_stereo("a.png", "small.png", nullptr, 0), testing::ExitedWithCode(1),
                "the stereo compositor needs two pictures of one size");
    // An unreadable picture is said to be so, not to be of another size.
    EXPECT_EXIT(composite_stereo("a.png", "missing.png", nullptr, 0), testing::ExitedWithCode(1),
                "Cannot load image \"missing.png\"");
}

TEST(StereoComposite, RedFromTheFirstPictureAndOutJpgByDefault) {
    ScratchDir dir;
    // Rows brighten by 1/255 (exact in a PNG file); the red planes are flat (white in the first, black in the
    // second), adding the same distance at every shift.
    Picture a(40, 250, 3);
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 250; ++y)
            for (int x = 0; x < 40; ++x) a.at(x, y, k) = k == 0 ? 1.f : y / 255.f;
    // b is a moved down two rows, so lining it up again means reading b two rows further down;
    // this is the shift of 2 printed below.
    Picture b(crop_image(a, 0, -2, 40, 250));
    // Pixels lie plane after plane, so the first 40 x 250 values are exactly the red plane.
    for (int i = 0; i < 40 * 250; ++i) b.im.data[i] = 0;
    save_image_png(a, "left");
    save_image_png(b, "right");
    CaptureStdout();
    composite_stereo("left.png", "right.png", nullptr, 0);
    // The whole output is compared, so the compositor may print the chosen shift and nothing else.
    EXPECT_EQ(GetCapturedStdout(), "2\n");
    ASSERT_TRUE(std::filesystem::exists("out.jpg"));
    Picture out(load_image("out.jpg", 0, 0, 3));
    EXPECT_GT(out.at(20, 150, 0), .95f);
    // b's row 152 is a's row 150, about .59. JPEG is lossy, hence the tolerance of .05; two rows
    // differ by only 2/255, so it is the printed shift that fixes the alignment.
    EXPECT_NEAR(out.at(20, 150, 1), b.at(20, 152, 1), .05f) << "the other planes are the second picture's, lined up";
    composite_stereo("left.png", "right.png", "named", 3);
    EXPECT_TRUE(std::filesystem::exists("named.jpg"));
}

TEST(ImageOpsTool, WritesThePictureItsGreyAndFourDistortions) {
    ScratchDir dir;
    Picture p(ramp(12, 9, 3));
    save_image_png(p, "in");
    CaptureStdout();
    test_image_ops("in.png");
    // A search with rfind from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(GetCapturedStdout().rfind("L2 Norm: ", 0), 0u);
    for (const char *name : {"Original", "Gray", "C1", "C2", "C3", "C4"})
        EXPECT_TRUE(std::filesystem::exists(std::string(name) + ".png")) << name;
    Picture c1(load_image("C1.png", 0, 0, 3)), original(load_image("Original.png", 0, 0, 3));
    EXPECT_NE(c1.at(5, 5, 0), original.at(5, 5, 0));
}

TEST(ImageOpsTool, TheTestAndImtestWordsRunIt) {
    ScratchDir dir;
    Picture p(ramp(6, 6, 3));
    save_image_png(p, "in");
    for (const char *word : {"test", "imtest"}) {
        // The output goes to a file that is read back, and stdin comes from /dev/null so that the
        // program cannot wait for a terminal.
        std::string command = std::string(QX_CLI_PATH) + " " + word + " in.png >out.txt 2>/dev/null </dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << word;
        EXPECT_EQ(qx_test::read_file("out.txt").rfind("L2 Norm: ", 0), 0u) << word;
        // remove returns true only if the file was there. Deleting it also makes the second word
        // write its own picture instead of passing on the first one's.
        EXPECT_TRUE(std::filesystem::remove("C4.png")) << word;
    }
    int status = std::system((std::string(QX_CLI_PATH) + " test >/dev/null 2>&1 </dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2) << "no picture named: the usage line";
}

TEST(StereoComposite, TheWord3dRunsItAndChecksItsArguments) {
    ScratchDir dir;
    Picture p(ramp(8, 6, 3));
    save_image_png(p, "l");
    save_image_png(p, "r");
    const std::string cli = std::string(QX_CLI_PATH) + " 3d ";
    // written is null where the command has to be refused and no file is looked for. A fractional
    // fourth argument such as 2.9 is accepted, while 1e300 and nan end with the usage status 2.
    struct row {
        const char *args;
        int status;
        const char *written;
    } rows[] = {
        {"l.png r.png", 0, "out.jpg"},
        {"l.png r.png pair", 0, "pair.jpg"},
        {"l.png r.png shifted 2.9", 0, "shifted.jpg"},
        {"l.png", 2, nullptr},
        {"l.png r.png far 1e300", 2, nullptr},
        {"l.png r.png far nan", 2, nullptr},
    };
    for (const row &r : rows) {
        int status = std::system((cli + r.args + " >/dev/null 2>&1 </dev/null").c_str());
        // A process ended by a signal has no exit status, so this must hold before WEXITSTATUS is
        // read.
        ASSERT_TRUE(WIFEXITED(status)) << r.args;
        EXPECT_EQ(WEXITSTATUS(status), r.status) << r.args;
        if (r.written) {
            EXPECT_TRUE(std::filesystem::exists(r.written)) << r.args;
        }
    }
}

TEST(AttentionDeathTest, CountMustDescribeThePicture) {
    // A 4 x 4 x 1 picture needs 16 values. 15 is one short, and 32 shows that a whole multiple is
    // refused as well.
    std::vector<float> delta(16, 1), input(16, 0);
    EXPECT_EXIT(make_attention_image(15, delta.data(), input.data(), 4, 4, 1, .5f), testing::ExitedWithCode(1),
                "15 values for a 4 x 4 x 1 picture");
    EXPECT_EXIT(make_attention_image(32, delta.data(), input.data(), 4, 4, 1, .5f), testing::ExitedWithCode(1),
                "32 values");
}

}  // namespace qxt_image_test_image_stereo
}  // namespace
