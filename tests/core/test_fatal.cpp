// Fatal path and checked allocation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/utils.h"

namespace {
namespace qxt_core_test_fatal {

struct SizeCase {
    std::size_t bytes;
    const char *text;
};

// The module name of a location is the same whether the compiler was handed the path from the source root, from
// the build folder ("../", as a compiler cache rewrites it) or with "./" steps.
template <qx::ModulePath P>
constexpr std::string_view module_of() {
    // The path is a template argument, so the name is worked out during compilation and the
    // static_asserts below can compare it. A wrong name stops the build instead of failing a test.
    return qx::ModulePathHolder<P>::value.text;
}
// The first directory and the file's stem stay, while the directories between them and the
// extension go: src/core/utils.cpp gives src/utils, and src/math/conv/winograd.cpp gives
// src/winograd.
static_assert(module_of<"src/core/utils.cpp">() == "src/utils");
static_assert(module_of<"../src/core/utils.cpp">() == "src/utils");
static_assert(module_of<"../../tests/core/test_fatal.cpp">() == "tests/test_fatal");
static_assert(module_of<"./src/math/conv/winograd.cpp">() == "src/winograd");
// With no directory to keep, the stem stands alone, and a leading "../" does not count as a
// directory.
static_assert(module_of<"utils.cpp">() == "utils");
static_assert(module_of<"../utils.cpp">() == "utils");

// The unit follows the size as a float. 1048575 fits in a float's 24-bit significand, so it stays
// below 1 MiB and prints as 1024.0 KiB. 1073741823 needs 30 bits and rounds up to 1073741824, so
// it already prints as 1.0 GiB.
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
    // Writing the last byte shows, under a memory checker at least, that all 64 bytes were
    // allocated.
    p[63] = 7;
    std::free(p);
    auto *z = static_cast<int *>(xcalloc(16, sizeof(int)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
    std::free(z);
}

using CheckedAllocationDeathTest = ::testing::Test;

// SIZE_MAX / 2 times 3 does not fit in size_t, so calloc has to refuse it. The volatile keeps the
// compiler from working with a known size. The pattern expects the place of the call in this test,
// TestBody, not a place inside the allocation helper.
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

// The report is called directly, so nothing has to fail first: 3 * 4 * 1048576 is 12582912 bytes,
// printed as 12.0 MiB.
TEST_F(CheckedAllocationDeathTest, CallocOfTwelveMiBReportsMiBForm) {
    EXPECT_EXIT(
        {
            report_calloc_failure(3u * 4u * 1048576u, QX_LOC);
        },
        ::testing::ExitedWithCode(1), "^Failed to calloc 12.0 MiB\nQuillax error location: tests/test_fatal");
}

// Plain realloc may return null for size 0 without having run out of memory. The checked one ends
// the process here, so the free after it is not reached.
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
    // Anchored at both ends: unlike the other failures, this one prints no location line.
    EXPECT_EXIT(fatal_file_error("no/such.cfg"), ::testing::ExitedWithCode(1), "^Couldn't open file: no/such.cfg\n$");
}

TEST_F(CheckedAllocationDeathTest, FatalErrorNamesFileFunctionAndLine) {
    // The location line comes before the message. The pattern is open at the end because errno is
    // not set here, and a system reason could follow "boom".
    EXPECT_EXIT(fatal_error("boom", "src/parser", "parse_net", 42), ::testing::ExitedWithCode(1),
                "^Quillax error location: src/parser, parse_net, line #42\nboom");
}

// The system's reason follows the message only when there is one: never ": Success".
TEST_F(CheckedAllocationDeathTest, FatalErrorAddsTheSystemReasonOnlyWhenThereIsOne) {
    const struct {
        int error;
        const char *printed;
    } cases[] = {
        {0, "line #7\nno threads\n$"},
        {EAGAIN, "line #7\nno threads: Resource temporarily unavailable\n$"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(
            {
                errno = c.error;
                fatal_error("no threads", "src/parallel", "start", 7);
            },
            ::testing::ExitedWithCode(1), c.printed)
            << c.error;
}

// ---- The fatal hook -------------------------------------------------------------------------------------------

struct FatalThrown : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void throwing_hook(const char *message, void *user) {
    // Counted before the throw, so the caller's counter is right even though the hook never
    // returns.
    ++*static_cast<int *>(user);
    throw FatalThrown(message);
}

// Installs the throwing hook for one scope, so that a fatal path comes back to the test as an exception.
struct ThrowingHook {
    int calls = 0;
    // The hook keeps the address of calls, so the object must stay in place while installed; that
    // is why copying is deleted.
    ThrowingHook() { set_fatal_hook(throwing_hook, &calls); }
    // Clears the hook instead of restoring an earlier one, so these objects must not be nested.
    ~ThrowingHook() { set_fatal_hook(nullptr, nullptr); }
    ThrowingHook(const ThrowingHook &) = delete;
    ThrowingHook &operator=(const ThrowingHook &) = delete;
};

struct HookCase {
    const char *name;
    std::function<void()> fail;
    const char *message;  // what the hook is handed
};

// The messages carry neither the location nor a final newline. The allocation case still ends in
// "Cannot allocate memory" although errno was set to 0.
TEST(FatalHook, EveryFatalPathHandsItsMessageToTheHook) {
    const HookCase cases[] = {
        {"fatal_error", [] { errno = ENOENT; fatal_error("boom", "src/parser", "f", 1); },
         "boom: No such file or directory"},
        {"fatal_error without a system error", [] { errno = 0; fatal_error("boom", "src/parser", "f", 1); }, "boom"},
        {"file", [] { fatal_file_error("no/such.cfg"); }, "Couldn't open file: no/such.cfg"},
        {"config", [] { config_error("[net] batch = %d must be at least 1", 0); },
         "Config file error: [net] batch = 0 must be at least 1"},
        {"located", [] { QX_FATAL_AT("stride = %d must divide %d", 3, 8); }, "stride = 3 must divide 8"},
        {"allocation", [] { errno = 0; report_malloc_failure(2048, QX_LOC); },
         "Malloc error - possibly out of CPU RAM: Cannot allocate memory"},
        {"plain", [] { fatal_exit("already printed"); }, "already printed"},
    };
    for (const auto &c : cases) {
        ThrowingHook hook;
        testing::internal::CaptureStderr();
        try {
            c.fail();
            ADD_FAILURE() << c.name << ": returned";
        } catch (const FatalThrown &e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // Ends the capture on every pass, since googletest allows only one stderr capture at a
        // time.
        testing::internal::GetCapturedStderr();
        // Exactly one call: a path built on another fatal function must not report twice.
        EXPECT_EQ(hook.calls, 1) << c.name;
    }
}

TEST(FatalHook, ConfigErrorStillPrintsItsTextBeforeTheHook) {
    ThrowingHook hook;
    testing::internal::CaptureStderr();
    EXPECT_THROW(config_error("layer %d", 3), FatalThrown);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Config file error: layer 3\n");
}

// A budget counts each checked allocation before making it and refuses the one that would pass its limit; the
// refusal (and any fatal error) leaves the thread without a budget.
TEST(AllocationBudget, CountsBeforeAllocatingAndRefusesPastTheLimit) {
    struct Refused {
        double taken, request;
        int context;
    };
    allocation_budget budget;
    budget.limit = 1000;
    budget.context = 7;
    budget.refuse = [](const allocation_budget &b, double request) { throw Refused{b.taken, request, b.context}; };
    EXPECT_EQ(set_allocation_budget(&budget), nullptr);
    // 10 * 10 + 300 + 500 makes 900; growing from null counts the full new size.
    void *a = xcalloc(10, 10), *b = xmalloc(300), *c = xrealloc(nullptr, 500);
    EXPECT_DOUBLE_EQ(budget.taken, 900);
    try {
        (void)xcalloc(101, 1);
        ADD_FAILURE() << "allocated past the limit";
    } catch (const Refused &r) {
        // 900 + 101 would pass 1000, and the refused request is not added to the total.
        EXPECT_DOUBLE_EQ(r.taken, 900);
        EXPECT_DOUBLE_EQ(r.request, 101);
        EXPECT_EQ(r.context, 7);
    }
    EXPECT_EQ(set_allocation_budget(nullptr), nullptr);  // the refusal cleared it
    std::free(a);
    std::free(b);
    std::free(c);

    // A fatal error clears it too (a caller leaving by a throw or a long jump leaves no budget behind).
    set_allocation_budget(&budget);
    {
        // Turns the fatal error into an exception, so the test survives to look at the budget
        // afterwards.
        ThrowingHook hook;
        testing::internal::CaptureStderr();
        EXPECT_THROW(config_error("bad"), FatalThrown);
        testing::internal::GetCapturedStderr();
    }
    // The call returns the budget that was installed until now, so null proves it was already
    // gone.
    EXPECT_EQ(set_allocation_budget(nullptr), nullptr);
}

using FatalHookDeathTest = ::testing::Test;

void returning_hook(const char *message, void *) { std::fprintf(stderr, "hook saw <%s>\n", message); }
void reentering_hook(const char *, void *) { fatal_exit("from the hook"); }

// The error's own line is printed before the hook runs. The hook is set within the death-test
// statement, so it stays in the child process and needs no cleanup.
TEST_F(FatalHookDeathTest, AHookThatReturnsStillEndsWithStatusOne) {
    EXPECT_EXIT(
        {
            set_fatal_hook(returning_hook, nullptr);
            fatal_file_error("x.cfg");
        },
        ::testing::ExitedWithCode(1), "^Couldn't open file: x.cfg\nhook saw <Couldn't open file: x.cfg>\n$");
}

// The pattern ends after the first message: the nested fatal_exit neither calls the hook again nor
// prints its text.
TEST_F(FatalHookDeathTest, AFatalErrorInsideTheHookEndsWithoutRecursion) {
    EXPECT_EXIT(
        {
            set_fatal_hook(reentering_hook, nullptr);
            config_error("first");
        },
        ::testing::ExitedWithCode(1), "^Config file error: first\n$");
}

}  // namespace qxt_core_test_fatal
}  // namespace
