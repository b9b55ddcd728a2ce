// Fatal path and checked allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/utils.h"

namespace {

struct SizeCase {
    std::size_t bytes;
    const char *text;
};

TEST(FormatSize, PicksUnitOnSinglePrecisionValue) {
    const SizeCase cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {1073741823, "1.0 GiB"},
        {5ull * 1073741824ull, "5.0 GiB"},
    };
    for (const auto &c : cases) EXPECT_STREQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(CheckedAllocation, ReallocOfNullAllocatesAndCallocZeroes) {
    auto *p = static_cast<unsigned char *>(xrealloc(nullptr, 64));
    p[63] = 7;
    std::free(p);
    auto *z = static_cast<int *>(xcalloc(16, sizeof(int)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
    std::free(z);
}

using CheckedAllocationDeathTest = ::testing::Test;

TEST_F(CheckedAllocationDeathTest, FailedCallocReportsSizeLocationAndSystemText) {
    // A request no allocator can satisfy fails for real, without mocking the allocator.
    EXPECT_EXIT(
        {
            volatile std::size_t huge = SIZE_MAX / 2;
            void *p = xcalloc(huge, 3);
            std::free(p);
        },
        ::testing::ExitedWithCode(1),
        "Failed to calloc .*\nQuillax error location: tests/test_fatal, TestBody, line #[0-9]+\n"
        "Calloc error - possibly out of CPU RAM: .+");
}

TEST_F(CheckedAllocationDeathTest, CallocOfTwelveMiBReportsMiBForm) {
    EXPECT_EXIT(
        {
            report_calloc_failure(3u * 4u * 1048576u, QX_LOC);
        },
        ::testing::ExitedWithCode(1), "^Failed to calloc 12.0 MiB\nQuillax error location: tests/test_fatal");
}

TEST_F(CheckedAllocationDeathTest, ReallocToZeroIsAFailure) {
    EXPECT_EXIT(
        {
            void *p = xmalloc(16);
            p = xrealloc(p, 0);
            std::free(p);
        },
        ::testing::ExitedWithCode(1), "Failed to realloc 0 bytes\n");
}

TEST_F(CheckedAllocationDeathTest, FileErrorIsOneLine) {
    EXPECT_EXIT(fatal_file_error("no/such.cfg"), ::testing::ExitedWithCode(1), "^Couldn't open file: no/such.cfg\n$");
}

TEST_F(CheckedAllocationDeathTest, FatalErrorNamesFileFunctionAndLine) {
    EXPECT_EXIT(fatal_error("boom", "src/parser", "parse_net", 42), ::testing::ExitedWithCode(1),
                "^Quillax error location: src/parser, parse_net, line #42\nboom: ");
}

}  // namespace
