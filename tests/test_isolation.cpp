// Every case starts from the process's defaults, whatever the cases before it in the same process changed: the
// sanitizer builds run the suite in a few processes rather than one per case, and a case that leaves the current
// device or the thread count behind must not change what a later case checks.
#include <omp.h>

#include <gtest/gtest.h>

#include "gpu/quil_cuda.h"

namespace {

class DefaultsPerCase : public ::testing::EmptyTestEventListener {
  public:
    DefaultsPerCase() : threads_(omp_get_max_threads()) {}
    void OnTestStart(const ::testing::TestInfo &) override {
        current_gpu_index.store(cuda_default_device());
        omp_set_num_threads(threads_);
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
