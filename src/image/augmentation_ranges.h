// The ranges of the training pictures' augmentation values. The loaders draw rotations, crop windows, scale
// factors and colour changes from these values and turn the draws into sizes, angles and colour sectors: outside
// the ranges those become NaN, wrapped or endless sizes. The cfg reader refuses a key outside its range and the
// loaders refuse a caller's load_args outside it, by the same table.
#pragma once

#include "core/number_text.h"

namespace augmentation_range {
constexpr real_range angle{-360, 360};           // degrees; the rotation is drawn from -angle to angle
constexpr real_range aspect{0.01, 100};          // the aspect factor is drawn between 1/aspect and aspect
constexpr real_range saturation{0, 100, true};   // likewise the saturation and exposure factors
constexpr real_range exposure{0, 100, true};
constexpr real_range hue{-1, 1};                 // a share of the colour circle
constexpr real_range jitter{0, 1};               // the share of the picture each side of the window may move
constexpr real_range resize{0.25, 4};            // the window's scale is drawn between 1/resize and resize
}  // namespace augmentation_range
