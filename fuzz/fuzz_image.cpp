// Fuzz target: image files through the loader (format detection, the JPEG, PNG and stb decoders, the limits, the
// stand-in picture), with the requested channel count and an optional resize chosen from the input's length.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "image/image.h"
#include "image/image_decode.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    // The limit check is the same at any value.
    qxfuzz::limit_pictures_for_speed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 262144) return 0;
    const char *path = qxfuzz::input_path(data, size);
    const int channels = static_cast<int>(size % 5);
    const bool resize = size % 3 == 0;
    qxfuzz::run([&] {
        image im = load_image(path, resize ? 17 : 0, resize ? 13 : 0, channels);
        free_image(im);
    });
    return 0;
}
