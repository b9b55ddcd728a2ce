// Runs of panel rows: the vector routines write what the plain one does, each panel's nr floats and nothing
// between the panel rows, for panel widths of whole vectors and with a masked last vector.
#include <gtest/gtest.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/conv/panel_rows.h"

namespace {
namespace qxt_math_conv_test_panel_rows {

TEST(ConvColumnsCopy, VectorRunsCopyEachPanelRowAndNothingBetween) {
    struct Routine {
        const char *name;
        bool usable;
        CopyPanelRows copy;
    };
    const Routine routines[] = {{"AVX-512", cpu_has_avx512() != 0, copy_panel_rows_avx512},
                                {"AVX2", cpu_has_fma_avx2() != 0, copy_panel_rows_avx2}};
    struct Run {
        int nr, panels;
    };
    const Run kRuns[] = {{48, 3}, {24, 5}, {16, 1}, {20, 4}, {7, 2}};
    for (const Run &r : kRuns) {
        const long step = 3L * r.nr + 5;  // panel rows of 3 depth rows, not a multiple of a vector
        std::vector<float> src((size_t)r.nr * r.panels);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) + .5f;
        std::vector<float> want((size_t)step * r.panels, -1.f);
        copy_panel_rows_plain(want.data(), step, src.data(), r.nr, r.panels);
        for (const Routine &v : routines) {
            if (!v.usable) continue;
            std::vector<float> got((size_t)step * r.panels, -1.f);
            v.copy(got.data(), step, src.data(), r.nr, r.panels);
            EXPECT_EQ(got, want) << v.name << ": " << r.nr << " floats a panel row, " << r.panels << " panels";
        }
        // The plain routine itself: panel p's row at p * step, the rest untouched.
        EXPECT_EQ(want[(size_t)step * (r.panels - 1) + r.nr - 1], src.back()) << r.nr;
        EXPECT_EQ(want[(size_t)r.nr], -1.f) << r.nr;
    }
}

}  // namespace qxt_math_conv_test_panel_rows
}  // namespace
