// Sums of squares of the head's deltas that skip the zeros and keep the in-order float result.
#include "heads/vorn_loss_sums.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/parallel.h"

namespace {

// Nonzero for every value but +0 and -0 (NaN included).
uint32_t bits_but_sign(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u << 1;
}

// Copies the values of src[0, n) other than +-0 to dst in order; returns their number. Groups of zeros are
// passed over whole; the rest is packed without branches.
size_t pack(const float *src, size_t n, float *dst) {
    constexpr size_t kGroup = 16;
    size_t count = 0, i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        uint32_t any = 0;
        for (size_t k = 0; k < kGroup; ++k) any |= bits_but_sign(src[i + k]);
        if (!any) continue;
        for (size_t k = 0; k < kGroup; ++k) {
            dst[count] = src[i + k];
            count += bits_but_sign(src[i + k]) != 0;
        }
    }
    for (; i < n; ++i) {
        dst[count] = src[i];
        count += bits_but_sign(src[i]) != 0;
    }
    return count;
}

float add(float sum, const float *v, size_t n) {
    for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
    return sum;
}

std::vector<float> &packed_buffer() {
    thread_local std::vector<float> packed;
    return packed;
}

std::vector<size_t> &counts_buffer() {
    thread_local std::vector<size_t> counts;
    return counts;
}

}  // namespace

square_sums::square_sums(const layer &l)
    : delta_(l.delta), plane_(static_cast<size_t>(l.w) * l.h), entries_(static_cast<size_t>(l.classes) + 5),
      per_image_(static_cast<size_t>(l.n)), slots_(static_cast<size_t>(l.batch) * l.n) {
    std::vector<float> &packed = packed_buffer();
    std::vector<size_t> &counts = counts_buffer();
    if (packed.size() < slots_ * entries_ * plane_) packed.resize(slots_ * entries_ * plane_);
    if (counts.size() < 2 * slots_) counts.resize(2 * slots_);
    packed_ = packed.data();
    counts_ = counts.data();
}

void square_sums::pack_slot(size_t s) const {
    const size_t at = s * entries_ * plane_, box = 4 * plane_;
    counts_[2 * s] = pack(delta_ + at, box, packed_ + at);
    counts_[2 * s + 1] = pack(delta_ + at + box, (entries_ - 4) * plane_, packed_ + at + box);
}

void square_sums::pack_image(int b) const {
    for (size_t s = static_cast<size_t>(b) * per_image_; s < (static_cast<size_t>(b) + 1) * per_image_; ++s)
        pack_slot(s);
}

void square_sums::pack_all() const {
    parallel_for(static_cast<long>(slots_), [&](long s) { pack_slot(static_cast<size_t>(s)); });
}

float square_sums::all() const {
    float sum = 0;
    for (size_t s = 0; s < slots_; ++s) {
        sum = add(sum, packed_ + s * entries_ * plane_, counts_[2 * s]);
        sum = add(sum, packed_ + s * entries_ * plane_ + 4 * plane_, counts_[2 * s + 1]);
    }
    return sum;
}

float square_sums::without_boxes() const {
    float sum = 0;
    for (size_t s = 0; s < slots_; ++s) sum = add(sum, packed_ + s * entries_ * plane_ + 4 * plane_, counts_[2 * s + 1]);
    return sum;
}
