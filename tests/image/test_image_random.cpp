// Random pictures and augmentations, with the strong source's draws injected where the values matter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "image_test_support.h"
#include "core/random.h"

namespace {
namespace qxt_image_test_image_random {

using qx_test::InjectedDraws;
using qx_test::Picture;

TEST(RandomImages, CropCornerComesFromTwoDrawsInOrder) {
    Picture src(6, 4, 2);
    for (int i = 0; i < 48; ++i) src.im.data[i] = static_cast<float>(i);
    struct Case {
        int w, h;
        uint32_t rx, ry;
        int dx, dy;
    } cases[] = {{3, 2, 2, 1, 2, 1}, {3, 2, 7, 5, 3, 2}, {8, 4, 0, 0, -2, 0}};
    for (const Case &c : cases) {
        image cropped;
        {
            InjectedDraws draws({c.rx, c.ry});
            cropped = random_crop_image(src, c.w, c.h);
        }
        Picture got(cropped);
        Picture expected(crop_image(src, c.dx, c.dy, c.w, c.h));
        for (int i = 0; i < c.w * c.h * 2; ++i) ASSERT_EQ(got.im.data[i], expected.im.data[i]) << c.rx << " " << i;
    }
}

TEST(RandomImages, AugmentWithATinyAspectStaysFinite) {
    Picture src(8, 6, 3);
    fill_image(src, 0.5f);
    // Aspect draw: u close to 1 gives the factor itself (odd parity keeps it, not its inverse): 1e-6, so the
    // picture's side truncates to 0.
    image out;
    {
        InjectedDraws draws({0xFFFFFFFFu, 1u, 0u});
        out = random_augment_image(src, 10, 1e-6f, 4, 8, 5);
    }
    Picture aug(out);
    ASSERT_EQ(aug.im.w, 5);
    ASSERT_EQ(aug.im.h, 5);
    for (int i = 0; i < 75; ++i) ASSERT_TRUE(std::isfinite(aug.im.data[i])) << i;
}

TEST(RandomImages, DistortDrawsHueThenSaturationThenExposure) {
    Picture p(2, 1, 3, {0.8f, 0.1f, 0.4f, 0.3f, 0.6f, 0.2f});
    Picture ref(copy_image(p));
    {
        // hue u = 0.75 of [-0.2, 0.2] -> 0.1; saturation 1.5 kept (odd); exposure 1 / 1.5 (even).
        InjectedDraws draws({0xC0000000u, 0x80000000u, 1u, 0x80000000u, 2u});
        random_distort_image(p, 0.2f, 2, 2);
    }
    distort_image(ref, 0.1f, 1.5f, 1 / 1.5f);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.im.data[i], ref.im.data[i], 1e-6) << i;
}

TEST(RandomImages, RandomPictureIsNormalAroundHalf) {
    Picture r(make_random_image(100, 50, 2));
    double sum = 0, sq = 0;
    const int n = 100 * 50 * 2;
    for (int i = 0; i < n; ++i) {
        sum += r.im.data[i];
        sq += r.im.data[i] * r.im.data[i];
    }
    double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, 0.5, 0.02);
    EXPECT_NEAR(sd, 0.25, 0.02);
}

}  // namespace qxt_image_test_image_random
}  // namespace
