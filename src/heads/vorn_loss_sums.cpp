// Sums of squares of the head's deltas that skip the zeros and keep the in-order float result.
#include "heads/vorn_loss_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/parallel.h"

namespace {

// Appends the values of src[0, n) other than +-0 to dst[used...] in order (growing dst when it must); returns
// their number. Sixteen values at a time are compared with zero (NaN compares unequal, so it is kept); a group
// of zeros is passed over whole, and the values of the others are copied by the bits of their mask.
size_t pack(const float *src, size_t n, std::vector<float> &dst, size_t used) {
    const __m128 zero = _mm_setzero_ps();
    size_t count = 0, i = 0;
    for (; i + 16 <= n; i += 16) {
        unsigned zeros = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i), zero))) |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i + 4), zero))) << 4 |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i + 8), zero))) << 8 |
                         static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(src + i + 12), zero))) << 12;
        unsigned kept = ~zeros & 0xffffu;
        if (!kept) continue;
        if (dst.size() < used + count + 16) dst.resize(std::max(2 * dst.size(), used + count + 16));
        float *out = dst.data() + used;
        for (; kept; kept &= kept - 1) out[count++] = src[i + static_cast<size_t>(__builtin_ctz(kept))];
    }
    if (dst.size() < used + count + (n - i)) dst.resize(used + count + (n - i));
    for (; i < n; ++i)
        if (src[i] != 0) dst[used + count++] = src[i];
    return count;
}

float add(float sum, const float *v, size_t n) {
    for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
    return sum;
}

// Kept per calling thread and reused from step to step.
std::vector<std::vector<float>> &packed_buffers() {
    thread_local std::vector<std::vector<float>> packed;
    return packed;
}

std::vector<size_t> &counts_buffer() {
    thread_local std::vector<size_t> counts;
    return counts;
}

}  // namespace

square_sums::square_sums(const layer &l)
    : delta_(l.delta), plane_(static_cast<size_t>(l.w) * l.h), entries_(static_cast<size_t>(l.classes) + 5),
      per_image_(static_cast<size_t>(l.n)), images_(static_cast<size_t>(l.batch)) {
    std::vector<std::vector<float>> &packed = packed_buffers();
    std::vector<size_t> &counts = counts_buffer();
    if (packed.size() < images_) packed.resize(images_);
    if (counts.size() < 2 * images_ * per_image_) counts.resize(2 * images_ * per_image_);
    packed_ = packed.data();
    counts_ = counts.data();
}

void square_sums::pack_image(int b) const {
    std::vector<float> &dst = packed_[b];
    size_t used = 0;
    for (size_t s = static_cast<size_t>(b) * per_image_; s < (static_cast<size_t>(b) + 1) * per_image_; ++s) {
        const float *slot = delta_ + s * entries_ * plane_;
        counts_[2 * s] = pack(slot, 4 * plane_, dst, used);
        used += counts_[2 * s];
        counts_[2 * s + 1] = pack(slot + 4 * plane_, (entries_ - 4) * plane_, dst, used);
        used += counts_[2 * s + 1];
    }
}

void square_sums::pack_all() const {
    parallel_for(static_cast<long>(images_), [&](long b) { pack_image(static_cast<int>(b)); });
}

square_sums::totals square_sums::sum(bool without_boxes_too) const {
    totals t{0, 0};
    for (size_t b = 0; b < images_; ++b) {
        const float *v = packed_[b].data();
        for (size_t s = b * per_image_; s < (b + 1) * per_image_; ++s) {
            t.all = add(t.all, v, counts_[2 * s]);
            v += counts_[2 * s];
            const size_t n = counts_[2 * s + 1];
            if (!without_boxes_too) {
                t.all = add(t.all, v, n);
            } else {
                for (size_t i = 0; i < n; ++i) {
                    t.all += v[i] * v[i];
                    t.without_boxes += v[i] * v[i];
                }
            }
            v += n;
        }
    }
    return t;
}
