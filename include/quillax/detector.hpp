// The detector class for C++ callers: one detector network, boxes in the caller's pixels, frame-to-frame track
// ids. Everything runs on the caller's thread; one Detector serves one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quillax/cuda.h"
#include "quillax/export.h"
#include "quillax/plain_api.h"

static_assert(sizeof(bbox_t) == 44 && offsetof(bbox_t, x) == 0 && offsetof(bbox_t, prob) == 16 &&
                  offsetof(bbox_t, class_id) == 20 && offsetof(bbox_t, track_id) == 24 &&
                  offsetof(bbox_t, spare_count) == 28 && offsetof(bbox_t, spare_f0) == 32,
              "bbox_t is part of the binary interface");
static_assert(sizeof(image_t) == 24 && offsetof(image_t, h) == 0 && offsetof(image_t, w) == 4 &&
                  offsetof(image_t, c) == 8 && offsetof(image_t, data) == 16,
              "image_t is part of the binary interface");

class QX_API Detector {
    // The network and its prediction ring, behind an untyped handle so that no network type shows here; the
    // handle's deleter frees the network.
    std::shared_ptr<void> gpu_state;
    // Earlier frames for tracking_id, newest first.
    std::deque<std::vector<bbox_t>> history;
    std::string cfg_filename, weights_filename;

public:
    const int gpu_id;
    // 0 switches non-maximum suppression off.
    float nms_threshold = 0.4f;
    // Copied into the network's wait_stream before every prediction.
    bool wait_stream = false;

    // Builds the detector from a cfg and a weights file for gpu_id (negative: the CPU; by default the build's
    // starting device, see cuda_default_device) and a batch of batch_size pictures. Throws std::invalid_argument for batch_size < 1 (or > 1 with recurrent layers) and
    // std::runtime_error when the files cannot be read or the cfg is wrong.
    Detector(std::string cfg_filename, std::string weights_filename, int gpu_id = cuda_default_device(),
             int batch_size = 1);
    ~Detector();
    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;

    // Boxes of img (planar, the network's channel count) in img's pixels. Throws std::invalid_argument for a
    // picture of another channel count, a side <= 0 or null data.
    std::vector<bbox_t> detect(image_t img, float thresh = 0.2f, bool use_mean = false);
    // Loads the file and detects in it; throws std::runtime_error("file not found") when it cannot be read.
    std::vector<bbox_t> detect(std::string image_filename, float thresh = 0.2f, bool use_mean = false);
    // img holds batch_size pictures of the network's size one after another; boxes in pixels of a width x height
    // picture, one vector per picture. Throws std::invalid_argument unless 1 <= batch_size <= the network's
    // batch and img has the network's size and channel count.
    std::vector<std::vector<bbox_t>> detectBatch(image_t img, int batch_size, int width, int height, float thresh,
                                                 bool make_nms = true);
    // Gives the boxes track ids by class and centre distance against the earlier frames.
    std::vector<bbox_t> tracking_id(std::vector<bbox_t> cur_bbox_vec, bool const change_history = true,
                                    int const frames_story = 5, int const max_dist = 40);

    static image_t load_image(std::string image_filename);
    static void free_image(image_t m);
    int get_net_width() const;
    int get_net_height() const;
    int get_net_color_depth() const;
    void *get_cuda_context();
};
