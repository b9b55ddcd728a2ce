// Background picture loads of the detector's list runs: one thread per picture (not the batch pool), at most
// step of them at once; a slot's images are touched only after its thread was joined.
#include "apps/detector_map_loads.h"

#include <algorithm>

#include "image/image.h"
#include "quillax/data.h"

picture_loads::picture_loads(const std::vector<std::string> &paths, const network &net, int threads)
    : paths_(paths), w_(net.w), h_(net.h), c_(net.c), type_(net.letter_box ? DATA_LETTERBOX : DATA_IMAGE),
      step_(std::min(std::max(threads, 1), static_cast<int>(paths.size()))), i_(step_),
      slots_(static_cast<std::size_t>(step_)) {
    for (int t = 0; t < step_; ++t) start(t, t);
}

picture_loads::~picture_loads() {
    for (slot &s : slots_) {
        if (!s.running) continue;
        pthread_join(s.thread, nullptr);
        free_image(s.im);
        free_image(s.sized);
    }
}

void picture_loads::start(int t, int index) {
    slot &s = slots_[static_cast<std::size_t>(t)];
    s.im = image{};
    s.sized = image{};
    load_args args{};
    args.path = const_cast<char *>(paths_[static_cast<std::size_t>(index)].c_str());
    args.w = w_;
    args.h = h_;
    args.c = c_;
    args.type = type_;
    args.im = &s.im;
    args.resized = &s.sized;
    s.thread = load_data_in_thread(args);
    s.running = true;
}

bool picture_loads::next(std::vector<loaded_picture> &pictures, int &position) {
    pictures.clear();
    int n = static_cast<int>(paths_.size());
    if (step_ == 0 || i_ >= n + step_) return false;
    for (int t = 0; t < step_ && i_ + t - step_ < n; ++t) {
        slot &s = slots_[static_cast<std::size_t>(t)];
        pthread_join(s.thread, nullptr);
        s.running = false;
        pictures.push_back({i_ + t - step_, s.im, s.sized});
    }
    for (int t = 0; t < step_ && i_ + t < n; ++t) start(t, i_ + t);
    position = i_;
    i_ += step_;
    return true;
}
