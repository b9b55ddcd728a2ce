// Inputs that are larger than the loaders' layouts: a swag job whose batch is larger than its list, and a CIFAR-10
// batch file with bytes after its records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data/data_sets.h"
#include "data/fixture_file.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_data_bounds {

using qx_test::Picture;
using qx_test::ScratchDir;

// The job's list holds one picture (6 pixels wide); the paths after it, which a draw over the whole batch would
// reach, name a picture of another width. Every job must load the listed one.
TEST(SwagJob, ABatchLargerThanItsListDrawsFromTheListOnly) {
    ScratchDir dir;
    Picture listed(6, 4, 3), beyond(9, 4, 3);
    save_image_png(listed, "listed");
    save_image_png(beyond, "beyond");
    std::string first = "listed.png", other = "beyond.png";
    std::vector<char *> paths(50, other.data());
    paths[0] = first.data();
    for (int job = 0; job < 20; ++job) {
        data d{};
        load_args args{};
        args.type = DATA_SWAG;
        args.paths = paths.data();
        args.m = 1;
        args.n = 50;
        args.classes = 2;
        args.d = &d;
        auto *heap = static_cast<load_args *>(std::calloc(1, sizeof(load_args)));
        *heap = args;
        load_thread(heap);
        ASSERT_EQ(d.w, 6) << "job " << job << " drew a path past the list";
        free_data(d);
    }
}

// Bytes after the 10000 records are another layout (CIFAR-100's records are a byte longer): refused, not read
// out of step.
TEST(CifarBatchDeathTest, BytesAfterTheRecordsAreRefused) {
    std::string bytes(static_cast<size_t>(QX_CIFAR_RECORDS) * (QX_CIFAR_PIXELS + 1), '\1');
    const struct {
        size_t extra;
        const char *message;
    } cases[] = {{1, "1 bytes follow the 10000 records"}, {QX_CIFAR_RECORDS, "10000 bytes follow the 10000 records"}};
    for (const auto &c : cases) {
        std::string path = write_fixture("cifar_long.bin", bytes + std::string(c.extra, '\2'));
        EXPECT_EXIT(load_cifar10_batch(path.c_str()), testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace qxt_data_test_data_bounds
}  // namespace
