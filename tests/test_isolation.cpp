// Every case starts from the process's defaults, whatever the cases before it in the same process changed: the
// suite runs in a few processes rather than one per case, and a case that leaves the current device, the thread
// count or the weight generator's state behind must not change what a later case checks (the generator starts
// each case as a fresh thread does, seeded with 1).
#include <omp.h>

#include <gtest/gtest.h>

#include "core/random.h"
#include "gpu/quil_cuda.h"

namespace {

class DefaultsPerCase : public ::testing::EmptyTestEventListener {
  public:
    DefaultsPerCase() : threads_(omp_get_max_threads()) {}
    void OnTestStart(const ::testing::TestInfo &) override {
        current_gpu_index.store(cuda_default_device());
        omp_set_num_threads(threads_);
        qx_srand(1);
    }

  private:
    int threads_;
};

// Registered before main runs the cases (gtest_main parses the flags and then runs them); the listener list owns it.
const bool isolation_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DefaultsPerCase);
    return true;
}();

}  // namespace
