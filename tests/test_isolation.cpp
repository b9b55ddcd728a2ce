// Every case starts from the process's defaults, whatever the cases before it in the same process changed: the
// suite runs in a few processes rather than one per case, and a case that leaves the current device or the
// weight generator's state behind must not change what a later case checks (the generator starts each case as a
// fresh thread does, seeded with 1). The OpenMP runtime is left alone: started here, before the death tests'
// forks, it would leave its pool, without its threads, in every child (the leak checker reports it at the exit).
#include <gtest/gtest.h>

#include "core/random.h"
#include "gpu/quil_cuda.h"

namespace {
namespace qxt_test_isolation {

class DefaultsPerCase : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo &) override {
        current_gpu_index.store(cuda_default_device());
        qx_srand(1);
    }
};

// Registered before main runs the cases (gtest_main parses the flags and then runs them); the listener list owns it.
const bool isolation_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DefaultsPerCase);
    return true;
}();

}  // namespace qxt_test_isolation
}  // namespace
