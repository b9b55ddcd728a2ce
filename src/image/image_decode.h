// Decoding image files into interleaved 8-bit samples: JPEG through libjpeg-turbo, PNG through libpng, every
// other format through stb_image. Pictures are measured before they are decoded, and one larger than the limits
// below is refused like a broken file.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

// Largest picture decoded: at most this many pixels (the decompression-bomb bound of common decoders: a few
// hundred KB of PNG can declare a picture of gigabytes), and at most kMaxPictureSide on either side.
constexpr long long kMaxPicturePixels = 89478485;
constexpr int kMaxPictureSide = 65535;

// Lowers the pixel limit for the whole process (clamped to 1..kMaxPicturePixels; the default is the largest).
// For callers that must bound time and memory per picture, such as a fuzzing harness.
void set_picture_pixel_limit(long long pixels);

// Samples come from the checked allocation (malloc): they are released with free.
struct free_samples {
    void operator()(unsigned char *p) const { std::free(p); }
};
using sample_buffer = std::unique_ptr<unsigned char[], free_samples>;

struct decoded_picture {
    sample_buffer samples;  // w·h·c bytes, rows from the top, channels of a pixel together
    int w = 0, h = 0, c = 0;
};

// Decodes the file with `channels` samples per pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; 0 keeps the
// file's own count), converting as stb_image does. On failure returns false and says why in `reason`. Only a
// regular file is read (not a device or a pipe), its header first: one that declares a picture beyond the limits,
// or a file larger than the largest picture can take, is refused before the rest is read.
bool decode_picture_file(const char *filename, int channels, decoded_picture &out, std::string &reason);
// The same for a file already in memory.
bool decode_picture(const unsigned char *data, std::size_t size, int channels, decoded_picture &out,
                    std::string &reason);
