// Image files: decode/encode round trips, the bad-picture fallback and its notes, byte conversion, save names.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "image/display_stubs.h"
#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_io {

using qx_test::Picture;
using qx_test::read_file;
using qx_test::ScratchDir;

// Every 8-bit value in each channel: value (x, y, k) = ((x + 16 y + 85 k) mod 256) / 255.
Picture all_byte_values(int c) {
    Picture p(16, 16, c);
    // The division by 255.0 runs in double and is narrowed afterwards, the same expression
    // DecodedSamplesAreExactlyByteOver255 expects of the loader, so the round trip can be compared
    // without a tolerance. Channel 1 starts at byte 85 and channel 3 at 255, so swapped channels
    // show up.
    for (int k = 0; k < c; ++k)
        for (int i = 0; i < 256; ++i) p.im.data[i + 256 * k] = static_cast<float>(((i + 85 * k) % 256) / 255.0);
    return Picture(copy_image(p));
}

// One format and channel count to round-trip: `ext` is the suffix the saver has to add for `type`,
// and `channels` is both what is written and what is requested on loading.
struct LosslessCase {
    image_file_type type;
    const char *ext;
    int channels;
};

TEST(ImageFiles, LosslessFormatsRoundTripEveryByte) {
    ScratchDir dir;
    const LosslessCase cases[] = {{PNG, ".png", 1}, {PNG, ".png", 3}, {PNG, ".png", 4}, {BMP, ".bmp", 3},
                                  {TGA, ".tga", 3}, {TGA, ".tga", 4}};
    for (const LosslessCase &c : cases) {
        Picture src = all_byte_values(c.channels);
        // The name goes in without a suffix; the load below finds the file only if the saver
        // appended exactly `c.ext`.
        save_image_options(src, "round", c.type, 0);
        Picture back(load_image_stb((std::string("round") + c.ext).c_str(), c.channels));
        ASSERT_EQ(back.im.w, 16);
        ASSERT_EQ(back.im.h, 16);
        ASSERT_EQ(back.im.c, c.channels);
        // Exact equality catches a sample that returns one byte lower, which truncation would
        // cause if b / 255 * 255 landed just under b.
        for (int i = 0; i < 256 * c.channels; ++i)
            ASSERT_EQ(back.im.data[i], src.im.data[i]) << c.ext << " c=" << c.channels << " i=" << i;
    }
}

TEST(ImageFiles, JpegStaysCloseToTheOriginal) {
    ScratchDir dir;
    Picture smooth(32, 32, 3);
    // The largest value is (31 + 31 + 20) / 100 = 0.82, so nothing is clamped, and neighbours
    // differ by only 0.01, which suits a lossy encoder.
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) smooth.at(x, y, k) = (x + y + 10 * k) / 100.0f;
    save_image(smooth, "smooth");
    Picture back(load_image_color("smooth.jpg", 0, 0));
    ASSERT_EQ(back.im.c, 3);
    float worst = 0;
    for (int i = 0; i < 32 * 32 * 3; ++i) worst = std::fmax(worst, std::fabs(back.im.data[i] - smooth.im.data[i]));
    // The bound applies to the worst single sample, not the average; 0.05 is a little under 13
    // byte steps.
    EXPECT_LT(worst, 0.05f);
}

TEST(ImageFiles, DecodedSamplesAreExactlyByteOver255) {
    // A fixture written straight through the encoder, independent of our saver.
    ScratchDir dir;
    const unsigned char px[] = {0, 1, 2, 127, 128, 129, 254, 255, 51};
    // The stride of 9 is 3 pixels of 3 bytes. The encoder returns 0 on failure, and stopping here
    // keeps a failed write from looking like a decoding error.
    ASSERT_NE(stbi_write_png("fixture.png", 3, 1, 3, px, 9), 0);
    Picture p(load_image("fixture.png", 0, 0, 3));
    // File bytes are interleaved while the picture is stored channel by channel: pixel 1, channel
    // 2 must be px[5] = 129.
    for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(p.at(x, 0, k), static_cast<float>(px[k + 3 * x] / 255.0)) << x << "," << k;
}

TEST(ImageFiles, ChannelCountFollowsTheRequest) {
    ScratchDir dir;
    const unsigned char rgba[] = {10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_NE(stbi_write_png("four.png", 2, 1, 4, rgba, 8), 0);
    // A request for 0 channels keeps the file's own 4, so the second pixel still has its fourth
    // value, 80. The request for 3 below drops that value and leaves 70 as the last channel.
    Picture own(load_image_stb("four.png", 0));
    EXPECT_EQ(own.im.c, 4);
    EXPECT_FLOAT_EQ(own.at(1, 0, 3) * 255, 80);
    Picture three(load_image_stb("four.png", 3));
    EXPECT_EQ(three.im.c, 3);
    EXPECT_FLOAT_EQ(three.at(1, 0, 2) * 255, 70);
}

TEST(ImageFiles, LoadResizesOnlyWhenBothSizesAreGivenAndDiffer) {
    ScratchDir dir;
    Picture src(4, 2, 3);
    fill_image(src, 0.6f);
    save_image_png(src, "p");
    // The requested size is followed by the expected one. A zero on either side leaves the file at
    // 4 x 2, so {8, 0} does not scale by width alone.
    struct Case {
        int w, h, ew, eh;
    } cases[] = {{0, 0, 4, 2}, {8, 0, 4, 2}, {0, 8, 4, 2}, {4, 2, 4, 2}, {8, 6, 8, 6}};
    for (const Case &c : cases) {
        Picture p(load_image("p.png", c.w, c.h, 3));
        EXPECT_EQ(p.im.w, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(p.im.h, c.eh) << c.w << "x" << c.h;
    }
}

// The request (`w`, `h`, `channels`) and the shape expected of the black picture. A request
// without a size yields 10 x 10, otherwise the requested size is used.
struct MissingCase {
    int w, h, channels;
    int ew, eh, ec;
};

TEST(ImageFiles, UndecodableFileIsReportedListedAndReplacedByBlack) {
    ScratchDir dir;
    // The stand-in has the requested channel count (3 when the file's own count was asked for).
    const MissingCase cases[] = {{0, 0, 3, 10, 10, 3}, {416, 416, 3, 416, 416, 3}, {0, 0, 0, 10, 10, 3},
                                 {0, 0, 4, 10, 10, 4}, {0, 0, 1, 10, 10, 1}};
    std::string expected_list;
    for (const MissingCase &c : cases) {
        ::testing::internal::CaptureStderr();
        Picture p(load_image("x.jpg", c.w, c.h, c.channels));
        // The capture is closed before the first ASSERT, because an early return with it still
        // open would break the next CaptureStderr.
        std::string err = ::testing::internal::GetCapturedStderr();
        // Searching with rfind from position 0 is a starts-with test; the reason after the prefix
        // comes from the decoder and is left open.
        EXPECT_EQ(err.rfind("Cannot load image \"x.jpg\"\nSTB Reason: ", 0), 0u) << err;
        // The shape is asserted first because the loop below reads ew * eh * ec samples from the
        // picture.
        ASSERT_EQ(p.im.w, c.ew);
        ASSERT_EQ(p.im.h, c.eh);
        ASSERT_EQ(p.im.c, c.ec);
        for (int i = 0; i < c.ew * c.eh * c.ec; ++i) ASSERT_EQ(p.im.data[i], 0.0f);
        expected_list += "x.jpg\n";
    }
    // The list is appended to and not deduplicated: five failed loads of the same name give five
    // lines.
    EXPECT_EQ(read_file("bad.list"), expected_list);
}

TEST(ImageFiles, OverlongMissingNameIsListedAsTooLong) {
    ScratchDir dir;
    // The boundary lies between 1023 characters, still reported in full, and 1024, where a fixed
    // phrase replaces the name.
    struct Case {
        std::size_t length;
        bool too_long;
    } cases[] = {{1023, false}, {1024, true}, {5000, true}};
    std::string expected;
    for (const Case &c : cases) {
        std::string name(c.length, 'a');
        ::testing::internal::CaptureStderr();
        Picture p(load_image_stb(name.c_str(), 3));
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string shown = c.too_long ? "name is too long" : name;
        // The surrounding quotes are part of the match, so a name cut short would not pass.
        EXPECT_NE(err.find("\"" + shown + "\""), std::string::npos);
        expected += shown + "\n";
    }
    EXPECT_EQ(read_file("bad.list"), expected);
}

TEST(ImageFilesDeathTest, ChannelCountBeyondTheDecoderIsRefused) {
    // EXPECT_EXIT runs the call in a child process, so its exit with code 1 does not end the test
    // program. The message is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(load_image_stb("whatever.png", 5), ::testing::ExitedWithCode(1), "0 \\(its own\\) to 4 channels");
}

TEST(ImageFiles, BytesAreTruncatedAndClamped) {
    // Scaling truncates: 0.5 * 255 = 127.5 gives 127. Converting an out-of-range float or a NaN to
    // a byte is undefined in C++, so both need handling before the cast; NaN must become 0.
    struct Case {
        float value;
        unsigned char byte;
    } cases[] = {{1.0f, 255}, {0.5f, 127}, {-0.1f, 0}, {1.3f, 255}, {0.2f, 51}, {NAN, 0}, {1e30f, 255}, {-1e30f, 0}};
    Picture p(8, 1, 1);
    for (int i = 0; i < 8; ++i) p.im.data[i] = cases[i].value;
    unsigned char bytes[8];
    image_to_bytes(p, bytes);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], cases[i].byte) << cases[i].value;
}

TEST(ImageFiles, SaveNamesAndFailures) {
    ScratchDir dir;
    Picture p(2, 2, 3);
    save_image(p, "out");
    EXPECT_TRUE(std::filesystem::exists("out.jpg"));
    ::testing::internal::CaptureStderr();
    show_image(p, "out");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Not compiled with OpenCV, saving to out.png instead\n");
    EXPECT_TRUE(std::filesystem::exists("out.png"));
    // Removed so that the check after the next save speaks about that save and not about this
    // leftover.
    std::filesystem::remove("out.png");

    ::testing::internal::CaptureStderr();
    // The picture is valid here, so only the type value can cause the failure; the message falls
    // back to the .png name.
    save_image_options(p, "out", static_cast<image_file_type>(7), 80);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write image out.png\n");
    EXPECT_FALSE(std::filesystem::exists("out.png"));

    // Pictures the encoders cannot take (more than 4 channels, no pixels) are refused, never handed on.
    std::filesystem::remove("out.jpg");
    // `file` is the name the failure message must contain, so each refusal still reports the
    // suffix of the requested type.
    const struct {
        int w, h, c;
        image_file_type type;
        const char *file;
    } refused[] = {{2, 2, 5, PNG, "out.png"}, {2, 2, 5, JPG, "out.jpg"}, {2, 2, 0, BMP, "out.bmp"},
                   {0, 2, 3, TGA, "out.tga"}};
    for (const auto &r : refused) {
        Picture odd(r.w, r.h, r.c);
        ::testing::internal::CaptureStderr();
        save_image_options(odd, "out", r.type, 80);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("Failed to write image ") + r.file + "\n");
        EXPECT_FALSE(std::filesystem::exists(r.file)) << r.file;
    }

    ::testing::internal::CaptureStderr();
    // Missing folders are not created; the message carries the whole relative path.
    save_image_png(p, "no/such/folder/out");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write image no/such/folder/out.png\n");

    // A long name is written whole, never cut to a fixed buffer.
    std::string long_name(250, 'n');
    // With its suffix the name has 254 characters, just inside the 255 that common file systems
    // allow for one name.
    save_image_options(p, long_name.c_str(), BMP, 0);
    EXPECT_TRUE(std::filesystem::exists(long_name + ".bmp"));
}

TEST(ImageFiles, ShowFamilyWritesTheAnnouncedFiles) {
    ScratchDir dir;
    Picture p(2, 2, 3);
    ::testing::internal::CaptureStderr();
    // Each of the three channels goes to its own numbered PNG, while show_images leaves both a
    // .jpg and a .png under the window name.
    show_image_layers(p, "conv");
    show_images(&p.im, 1, "window");
    std::string err = ::testing::internal::GetCapturedStderr();
    for (const char *f : {"conv - Layer 0.png", "conv - Layer 1.png", "conv - Layer 2.png", "window.jpg",
                          "window.png"})
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_NE(err.find("saving to window.png instead"), std::string::npos);
}

TEST(DisplayStubs, KeyWaitsReturnAtOnceWithNoKey) {
    // Code that waits for a key must carry on without a display, so both stubs have to report 0
    // and not block.
    EXPECT_EQ(wait_key_stub(1), 0);
    EXPECT_EQ(wait_until_key_stub(), 0);
    ::testing::internal::CaptureStderr();
    show_display_backend_info();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), " OpenCV isn't used - data augmentation will be slow \n");
}

}  // namespace qxt_image_test_image_io
}  // namespace
