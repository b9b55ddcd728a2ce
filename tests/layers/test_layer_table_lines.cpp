// The line each constructor of the pooling, resampling and other feed-forward layers writes into the layer table:
// the words, the column widths and the values they show.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "layers/avgpool_layer.h"
#include "layers/cost_layer.h"
#include "layers/crop_layer.h"
#include "layers/dropout_layer.h"
#include "layers/maxpool_layer.h"
#include "layers/normalization_layer.h"
#include "layers/reorg_layer.h"
#include "layers/route_layer.h"
#include "layers/sam_layer.h"
#include "layers/scale_channels_layer.h"
#include "layers/softmax_layer.h"
#include "layers/upsample_layer.h"
#include "core/utils.h"

namespace {
namespace qxt_layers_test_layer_table_lines {

// Checks the exact text that layer constructors print to standard error as they build. A table
// pairs constructor calls with expected lines; for each entry the loop starts a capture, builds
// the layer, compares the captured text and frees the layer. The route layer has a test of its own
// because its constructor needs input arrays prepared first and its text stops without a newline.
// Comparison is on whole strings, so a changed column width or a missing space fails as surely as
// a wrong number.
TEST(LayerTableLines, ConstructorsWriteTheirLineToStandardError) {
    struct Case {
        const char *what;
        // Holding the constructor call in a function delays it until the loop has started
        // capturing; a layer built while the table is initialised would print too early.
        std::function<layer()> build;
        const char *line;
    };
    // In the pooling lines the output size is width, then height, then channels: with stride_x 2
    // and stride_y 1, an 8 x 8 input gives 4 x 8. Equal strides print once, as in "2x 2/ 2", and
    // unequal ones as a pair, "2x 2/ 2x 1". Reorg with stride 2 halves both sides and multiplies
    // the channels by 2 * 2, so 64 become 256.
    const Case cases[] = {
        {"max, equal strides", [] { return make_maxpool_layer(1, 416, 416, 3, 2, 2, 2, 1, 0, 1, 0, 0, 0); },
         "max                2x 2/ 2    416 x 416 x   3 ->  208 x 208 x   3 0.001 BF\n"},
        {"max, unequal strides", [] { return make_maxpool_layer(1, 8, 8, 1, 2, 2, 1, 1, 0, 1, 0, 0, 0); },
         "max               2x 2/ 2x 1    8 x   8 x   1 ->    4 x   8 x   1 0.000 BF\n"},
        {"local average", [] { return make_maxpool_layer(1, 13, 13, 2, 3, 1, 1, 2, 0, 1, 0, 1, 0); },
         "avg                3x 3/ 1     13 x  13 x   2 ->   13 x  13 x   2 0.000 BF\n"},
        {"local average, unequal strides", [] { return make_maxpool_layer(1, 8, 8, 1, 2, 1, 2, 1, 0, 1, 0, 1, 0); },
         "avg               2x 2/ 1x 2    8 x   8 x   1 ->    8 x   4 x   1 0.000 BF\n"},
        {"max-depth", [] { return make_maxpool_layer(1, 2, 2, 4, 1, 1, 1, 0, 1, 2, 0, 0, 0); },
         "max-depth          1x 1/ 1      2 x   2 x   4 ->    2 x   2 x   2 0.000 BF\n"},
        {"global average", [] { return make_avgpool_layer(1, 7, 7, 1024); },
         "avg                             7 x   7 x1024 ->   1024\n"},
        {"upsample", [] { return make_upsample_layer(1, 13, 13, 256, 2); },
         "upsample                 2x    13 x  13 x 256 ->   26 x  26 x 256\n"},
        {"downsample shows the positive stride", [] { return make_upsample_layer(1, 26, 26, 64, -2); },
         "downsample               2x    26 x  26 x  64 ->   13 x  13 x  64\n"},
        {"reorg3d", [] { return make_reorg_layer(1, 26, 26, 64, 2, 0); },
         "reorg                    / 2   26 x  26 x  64 ->   13 x  13 x 256\n"},
        {"reorg_old", [] { return make_reorg_old_layer(1, 26, 26, 64, 2, 0); },
         "reorg_old              / 2    26 x  26 x  64   ->    13 x  13 x 256\n"},
        {"dropout", [] { return make_dropout_layer(1, 500, 0.5f, 0, 0, 0, 0, 0, 0); },
         "dropout    p = 0.500         500  ->    500\n"},
        {"dropblock, absolute size", [] { return make_dropout_layer(1, 720, 0.1f, 1, 0, 3, 12, 10, 6); },
         "dropblock    p = 0.100   l.dropblock_size_abs = 3     720  ->    720\n"},
        {"dropblock, relative size", [] { return make_dropout_layer(1, 720, 0.1f, 1, 0.5f, 0, 12, 10, 6); },
         "dropblock    p = 0.100   l.dropblock_size_rel = 0.50     720  ->    720\n"},
        {"crop shows height before width", [] { return make_crop_layer(1, 32, 30, 3, 28, 26, 0, 0, 1, 1); },
         "Crop Layer: 32 x 30 -> 28 x 26 x 3 image\n"},
        {"softmax", [] { return make_softmax_layer(1, 10, 2); },
         "softmax                                          10\n"},
        {"cost", [] { return make_cost_layer(1, 2, COST_SSE, 1); },
         "cost                                              2\n"},
        {"local response normalization", [] { return make_normalization_layer(1, 3, 2, 4, 5, 1, 0.75f, 1); },
         "Local Response Normalization Layer: 3 x 2 x 4 image, 5 size\n"},
        {"scale_channels", [] { return make_scale_channels_layer(1, 1, 1, 1, 64, 13, 13, 64, 0); },
         "scale Layer: 1\n"},
        {"sam prints the same words", [] { return make_sam_layer(1, 1, 4, 4, 3, 4, 4, 3); }, "scale Layer: 1\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        layer l = c.build();
        // Reading the text also ends the capture, which has to happen before the next iteration
        // starts another one. EXPECT rather than ASSERT lets the layer be freed and the remaining
        // cases run after a mismatch.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.what;
        free_layer(l);
    }
}

TEST(LayerTableLines, RouteConstructorListsItsInputsAndLeavesTheRestToTheReader) {
    int *indexes = xcalloc_t(int, 2);
    int *sizes = xcalloc_t(int, 2);
    indexes[0] = 0;
    indexes[1] = 3;
    // The equal sizes of 4 do not appear in the expected text, which shows only the indexes 0 and
    // 3.
    sizes[0] = sizes[1] = 4;
    testing::internal::CaptureStderr();
    layer l = make_route_layer(1, 2, indexes, sizes, 1, 0);
    // There is no newline at the end: the constructor leaves the line open after the last index.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "route  0 3");
    free_layer(l);
}

}  // namespace qxt_layers_test_layer_table_lines
}  // namespace
