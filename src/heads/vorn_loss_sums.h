// The two sums of squares of the head's loss report (every delta; every delta but the four box entries of each
// slot), each the plain in-order float running sum, without the serial walk over the zeros that make up most of
// the array: adding +0 to a running sum of squares (which is never -0) changes no bit, so dropping the zeros
// keeps the value exactly. The nonzero deltas (NaN included) are first packed image by image, each slot's box
// part before the rest, into scratch arrays that hold only those: by each image's job while its deltas are still
// in cache, or all at once on the workers. The running sums then read only those, in array order, on the calling
// thread.
#pragma once

#include <cstddef>
#include <vector>

#include "quillax/network.h"

class square_sums {
public:
    // Readies the calling thread's scratch for the head (it grows to the largest number of nonzero deltas seen).
    explicit square_sums(const layer &l);

    // Packs image b's slots; call once its deltas are final. Different images may be packed concurrently.
    void pack_image(int b) const;
    // Packs every image, on the workers.
    void pack_all() const;

    struct totals {
        float all;            // every delta, in array order
        float without_boxes;  // every delta but the box entries, in array order (0 unless asked for)
    };
    // The sums; both in one pass over the packed values (two independent running sums) when both are wanted.
    totals sum(bool without_boxes_too) const;

private:
    const float *delta_;
    size_t plane_, entries_, per_image_, images_;
    std::vector<float> *packed_ = nullptr;  // per image: its nonzero deltas in array order
    size_t *counts_ = nullptr;              // per slot: nonzero box deltas, nonzero other deltas
};
