// A fixture for tests that set the OpenMP thread count (to compare 1, 3 and 8 threads): it gives the count back
// after each test, so that the next test in the program starts from the count it was launched with.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

namespace qxtest {

class ThreadCountRestored : public ::testing::Test {
  protected:
    void TearDown() override { omp_set_num_threads(saved_threads_); }

  private:
    int saved_threads_ = omp_get_max_threads();
};

}  // namespace qxtest
