// Failed allocations outside the checked ones, once a program has installed the handlers: a failing `new`, and an
// allocation exception nobody catches (on a worker thread no caller can), end through the fatal path with status
// 1; any other uncaught exception still aborts as before.
#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/out_of_memory.h"
#include "test_asan.h"

namespace {
namespace qxt_core_test_out_of_memory {


char *volatile kept = nullptr;

void on_a_thread(void (*work)()) {
    report_failed_allocations_fatally();
    std::thread(work).join();
}

TEST(OutOfMemoryDeath, UncaughtAllocationFailuresEndThroughTheFatalPath) {
    const struct {
        const char *what;
        void (*work)();
    } cases[] = {
        {"bad_alloc on a thread", [] { throw std::bad_alloc(); }},
        {"a container past its size on a thread",
         [] {
             std::vector<double> v;
             v.reserve(v.max_size() + 1);
         }},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(on_a_thread(c.work), testing::ExitedWithCode(1), "Allocation error - possibly out of CPU RAM")
            << c.what;
}

// AddressSanitizer's `new` reports a failure itself instead of calling the new-handler.
TEST(OutOfMemoryDeath, AFailingNewEndsThroughTheFatalPath) {
#ifdef QX_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer's new does not call the new-handler";
#else
    auto fail = [] {
        report_failed_allocations_fatally();
        volatile std::size_t huge = std::size_t{1} << 62;
        kept = new char[huge];  // kept where the compiler cannot leave it out
    };
    EXPECT_EXIT(fail(), testing::ExitedWithCode(1), "Allocation error - possibly out of CPU RAM");
#endif
}

TEST(OutOfMemoryDeath, OtherUncaughtExceptionsStillAbort) {
    EXPECT_EXIT(on_a_thread([] { throw std::runtime_error("not memory"); }), testing::KilledBySignal(SIGABRT),
                "not memory");
}

}  // namespace qxt_core_test_out_of_memory
}  // namespace
