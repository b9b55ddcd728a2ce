// Decoding hostile and broken files: each is reported with the decoder's reason, listed in "bad.list" and
// replaced by the stand-in picture, without allocating anything of the size it declares.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_decode.h"
#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_decode {

using qx_test::Picture;
using qx_test::read_file;
using qx_test::ScratchDir;

std::string bytes_of(const std::string &path) { return read_file(path); }

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

uint32_t crc32(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header declares w x h (with a valid checksum) and that holds no picture data.
std::string png_declaring(uint32_t w, uint32_t h) {
    std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string idat = "IDAT", iend = "IEND";
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(0) + idat +
           be32(crc32(idat)) + be32(0) + iend + be32(crc32(iend));
}

// An 18-byte TGA header (uncompressed true colour) declaring w x h, then `extra` bytes.
std::string tga_declaring(int w, int h, int extra) {
    std::string t(18, '\0');
    t[2] = 2;
    t[12] = static_cast<char>(w & 255), t[13] = static_cast<char>(w >> 8);
    t[14] = static_cast<char>(h & 255), t[15] = static_cast<char>(h >> 8);
    t[16] = 24;
    return t + std::string(static_cast<std::size_t>(extra), '\x7f');
}

// A real JPEG of 16 x 16 pixels, written by the encoder.
std::string small_jpeg() {
    Picture p(16, 16, 3);
    for (int i = 0; i < 16 * 16 * 3; ++i) p.im.data[i] = static_cast<float>(i % 7) / 7.0f;
    save_image(p, "real");
    return bytes_of("real.jpg");
}

std::string small_png() {
    Picture p(16, 16, 3);
    save_image_png(p, "real");
    return bytes_of("real.png");
}

// The JPEG with the frame header's height and width replaced.
std::string jpeg_declaring(std::string jpeg, uint16_t w, uint16_t h) {
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
            jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h & 255);
            jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w & 255);
            return jpeg;
        }
    ADD_FAILURE() << "no baseline frame header";
    return jpeg;
}

TEST(ImageDecode, HostileFilesBecomeTheStandInWithTheDecodersReason) {
    ScratchDir dir;
    const std::string jpeg = small_jpeg(), png = small_png();
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "libjpeg: Premature end of JPEG file"},
        {"header_only.jpg", jpeg.substr(0, 20), "libjpeg: "},
        {"huge.jpg", jpeg_declaring(jpeg, 65000, 65000), "65000 x 65000 pixels is beyond the limit"},
        {"cut.png", png.substr(0, png.size() - 20), "libpng: "},
        {"huge.png", png_declaring(20000, 20000), "20000 x 20000 pixels is beyond the limit"},
        // Measured from the file's first bytes, before the rest is read.
        {"wide.png", png_declaring(70000, 1), "70000 x 1 pixels is beyond the limit"},
        {"huge.tga", tga_declaring(20000, 20000, 3), "20000 x 20000 pixels is beyond the limit"},
        {"overflow.pnm", "P6\n99999999999999999999 1\n255\n", "PNM header: a number beyond the picture limits"},
        {"wide.pnm", "P5 70000 1 255\n", "70000 x 1 pixels is beyond the limit"},
        // Within the limits, but far more than the file can hold: refused (or failed) before the declared picture
        // is allocated.
        {"large.jpg", jpeg_declaring(jpeg, 9000, 9000), "cannot be in a file of"},
        {"larger.jpg", jpeg_declaring(jpeg, 64, 64), "libjpeg: Corrupt JPEG data: premature end of data segment"},
        {"large.png", png_declaring(9000, 9000), "cannot be in a file of"},
        {"large.tga", tga_declaring(9000, 9000, 3), "cannot be in a file of 21 bytes"},
        {"large.pnm", "P6 5000 5000 255\n", "fewer samples than its header declares"},
        {"deep.pnm", "P5#`c\n934\n34\n9925", "fewer samples than its header declares"},
        {"short.pnm", "P5 4 4 255\n" + std::string(15, '\x10'), "fewer samples than its header declares"},
        // Nothing to decode: no decoder is called.
        {"empty.bmp", "", "the file is empty"},
        // A few hundred bytes may declare a picture of gigabytes: the pixel limit is a decompression-bomb bound.
        {"bomb.png", png_declaring(16384, 16384), "16384 x 16384 pixels is beyond the limit"},
        {"bomb.tga", tga_declaring(9460, 9460, 3), "9460 x 9460 pixels is beyond the limit"},
    };
    std::string expected_list;
    for (const auto &c : cases) {
        write_bytes(c.name, c.bytes);
        ::testing::internal::CaptureStderr();
        Picture p(load_image_stb(c.name, 3));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(std::string("Cannot load image \"") + c.name + "\"\nSTB Reason: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(p.im.w, 10) << c.name;
        EXPECT_EQ(p.im.h, 10) << c.name;
        EXPECT_EQ(p.im.c, 3) << c.name;
        expected_list += std::string(c.name) + "\n";
    }
    EXPECT_EQ(read_file("bad.list"), expected_list);
}

// Paths that are not regular files are refused before a byte is read: a device would be read without end and a
// pipe would block.
TEST(ImageDecode, OnlyRegularFilesAreRead) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo("pipe.png", 0600), 0);
    ASSERT_EQ(mkdir("folder.jpg", 0700), 0);
    for (const char *path : {"/dev/zero", "/dev/null", "pipe.png", "folder.jpg"}) {
        ::testing::internal::CaptureStderr();
        Picture p(load_image_stb(path, 3));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("STB Reason: not a regular file"), std::string::npos) << path << ": " << err;
        EXPECT_EQ(p.im.w, 10) << path;
    }
}

// Pictures just inside the limits are measured, not refused (the uncompressed TGA simply holds too few bytes).
TEST(ImageDecode, LimitsAreOnPixelsAndSides) {
    std::string reason;
    decoded_picture out;
    const std::string fits = tga_declaring(2, 3, 18);
    ASSERT_TRUE(decode_picture(reinterpret_cast<const unsigned char *>(fits.data()), fits.size(), 0, out, reason))
        << reason;
    EXPECT_EQ(out.w, 2);
    EXPECT_EQ(out.h, 3);
    EXPECT_EQ(out.c, 3);
    EXPECT_EQ(out.samples[0], 0x7f);
    const std::string tall = "P5 1 65536 255\n";
    decoded_picture none;
    EXPECT_FALSE(decode_picture(reinterpret_cast<const unsigned char *>(tall.data()), tall.size(), 0, none, reason));
    const std::string pixels = tga_declaring(16385, 16385, 0);
    EXPECT_FALSE(decode_picture(reinterpret_cast<const unsigned char *>(pixels.data()), pixels.size(), 0, none,
                                reason));
    EXPECT_NE(reason.find("beyond the limit"), std::string::npos) << reason;
    // 9459 x 9459 is within the pixel limit: refused only for what the file holds.
    const std::string within = tga_declaring(9459, 9459, 0);
    EXPECT_FALSE(decode_picture(reinterpret_cast<const unsigned char *>(within.data()), within.size(), 0, none,
                                reason));
    EXPECT_NE(reason.find("cannot be in a file of"), std::string::npos) << reason;
    EXPECT_FALSE(decode_picture(nullptr, 0, 3, none, reason));
    EXPECT_EQ(reason, "the file is empty");
}

// A lowered pixel limit refuses a real 16x16 picture of each decoder at 255 pixels and takes it again at 256;
// the limit never rises above the largest.
TEST(ImageDecode, ALoweredPixelLimitAppliesToEveryDecoder) {
    ScratchDir dir;
    const std::string files[] = {small_jpeg(), small_png(), tga_declaring(16, 16, 16 * 16 * 3)};
    for (const long long limit : {255LL, 256LL}) {
        set_picture_pixel_limit(limit);
        for (const std::string &file : files) {
            std::string reason;
            decoded_picture out;
            const bool ok =
                decode_picture(reinterpret_cast<const unsigned char *>(file.data()), file.size(), 3, out, reason);
            EXPECT_EQ(ok, limit == 256) << limit << ": " << reason;
            if (!ok) {
                EXPECT_NE(reason.find("limit of 65535 per side and 255 pixels"), std::string::npos) << reason;
            }
        }
    }
    set_picture_pixel_limit(1LL << 40);
    const std::string pixels = tga_declaring(16385, 16385, 0);
    std::string reason;
    decoded_picture none;
    EXPECT_FALSE(decode_picture(reinterpret_cast<const unsigned char *>(pixels.data()), pixels.size(), 0, none,
                                reason));
    set_picture_pixel_limit(kMaxPicturePixels);
}

// JPEG and PNG go through their own decoders with stb_image's channel conversions.
TEST(ImageDecode, ChannelConversionsFollowTheRequest) {
    ScratchDir dir;
    Picture p(4, 2, 3);
    for (int i = 0; i < 4 * 2 * 3; ++i) p.im.data[i] = static_cast<float>(i) / 24.0f;
    save_image_png(p, "rgb");
    const struct {
        int channels, c;
    } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    for (const auto &c : cases) {
        Picture back(load_image_stb("rgb.png", c.channels));
        ASSERT_EQ(back.im.c, c.c) << c.channels;
        const int r = static_cast<int>(255 * p.at(1, 1, 0)), g = static_cast<int>(255 * p.at(1, 1, 1)),
                  b = static_cast<int>(255 * p.at(1, 1, 2));
        if (c.c >= 3) {
            EXPECT_EQ(static_cast<int>(std::lround(back.at(1, 1, 0) * 255)), r);
            EXPECT_EQ(static_cast<int>(std::lround(back.at(1, 1, 2) * 255)), b);
        } else {
            EXPECT_EQ(static_cast<int>(std::lround(back.at(1, 1, 0) * 255)), (r * 77 + g * 150 + b * 29) >> 8);
        }
        if (c.c == 2 || c.c == 4) {
            EXPECT_EQ(back.at(1, 1, c.c - 1), 1.0f);
        }
    }
    const std::string jpeg = small_jpeg();
    Picture grey(load_image_stb("real.jpg", 1));
    EXPECT_EQ(grey.im.c, 1);
    EXPECT_EQ(grey.im.w, 16);
    Picture rgba(load_image_stb("real.jpg", 4));
    EXPECT_EQ(rgba.im.c, 4);
    EXPECT_EQ(rgba.at(3, 3, 3), 1.0f);
}

}  // namespace qxt_image_test_image_decode
}  // namespace
