// Detects the objects of one picture from C++, through the Detector class of libquillax, and gives them track ids
// as a video application would frame after frame.
//
// Build against an installed library (CMAKE_PREFIX_PATH naming the install prefix when it is not a system one):
//     cmake -S . -B build -DCMAKE_PREFIX_PATH=<prefix> && cmake --build build
// Run (GPU -1, the default, runs on the CPU):
//     build/detect_objects_cpp CFG WEIGHTS PICTURE [GPU]
// Prints the picture's size, one line per object, "class=<id> prob=<p> box=<x>,<y>,<w>,<h> track=<id>" in
// pixels of the picture, then the count.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <quillax/detector.hpp>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CFG WEIGHTS PICTURE [GPU]\n", argv[0]);
        return 2;
    }
    int gpu = argc > 4 ? std::atoi(argv[4]) : -1;
    try {
        Detector detector(argv[1], argv[2], gpu);
        image_t picture = Detector::load_image(argv[3]);
        std::vector<bbox_t> found;
        try {
            found = detector.detect(picture, 0.25f);
        } catch (...) {
            Detector::free_image(picture);
            throw;
        }
        std::printf("picture %dx%d, network %dx%d\n", picture.w, picture.h, detector.get_net_width(),
                    detector.get_net_height());
        Detector::free_image(picture);
        found = detector.tracking_id(found);
        for (const bbox_t &b : found)
            std::printf("class=%u prob=%.3f box=%u,%u,%u,%u track=%u\n", b.class_id, b.prob, b.x, b.y, b.w, b.h,
                        b.track_id);
        std::printf("%zu objects\n", found.size());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
