// Sums of squares of the head's deltas that skip the zeros and keep the in-order float result.
#include "heads/vorn_loss_sums.h"

#include <immintrin.h>

#include <vector>

#include "core/parallel.h"

namespace {

// Copies the values of src[0, n) other than +-0 to dst in order; returns their number. Sixteen values at a time
// are compared with zero (NaN compares unequal, so it is kept); a group of zeros is passed over whole, and the
// values of the others are copied by the bits of their mask.
size_t pack(const float *src, size_t n, float *dst) {
    const __m128 zero = _mm_setzero_ps();
    size_t count = 0, i = 0;
    for (; i + 16 <= n; i += 16) {
        unsigned zeros = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i), zero))) |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i + 4), zero))) << 4 |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i + 8), zero))) << 8 |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i + 12), zero))) << 12;
        for (unsigned kept = ~zeros & 0xffffu; kept; kept &= kept - 1)
            dst[count++] = src[i + static_cast<size_t>(__builtin_ctz(kept))];
    }
    for (; i < n; ++i)
        if (src[i] != 0) dst[count++] = src[i];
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

square_sums::totals square_sums::sum(bool without_boxes_too) const {
    totals t{0, 0};
    for (size_t s = 0; s < slots_; ++s) {
        const float *box = packed_ + s * entries_ * plane_, *rest = box + 4 * plane_;
        t.all = add(t.all, box, counts_[2 * s]);
        const size_t n = counts_[2 * s + 1];
        if (!without_boxes_too) {
            t.all = add(t.all, rest, n);
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            t.all += rest[i] * rest[i];
            t.without_boxes += rest[i] * rest[i];
        }
    }
    return t;
}
