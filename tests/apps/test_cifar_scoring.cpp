// The CIFAR accuracy of a prediction matrix: a row is right when its best guess is the class of the truth's largest
// entry, whether the truths are one-hot (the test set) or smoothed (the training set, where no entry is 0).
#include <gtest/gtest.h>

#include "apps/cifar.h"
#include "core/matrix.h"

namespace {
namespace qxt_apps_test_cifar_scoring {

TEST(CifarScoring, RowsCountOnlyWhenTheGuessIsTheTruthsClass) {
    // Guesses of four pictures of classes 0, 1, 2, 3: the first two right, the last two wrong.
    const int classes[4] = {0, 1, 2, 3}, guesses[4] = {0, 1, 5, 9};
    struct row {
        float hot, cold;  // truth of the picture's class and of the others
    } rows[] = {{1, 0}, {.91f, .01f}};
    for (const row &r : rows) {
        matrix truth = make_matrix(4, 10), pred = make_matrix(4, 10);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 10; ++j) {
                truth.vals[i][j] = j == classes[i] ? r.hot : r.cold;
                pred.vals[i][j] = j == guesses[i] ? .6f : .04f;
            }
        }
        EXPECT_FLOAT_EQ(cifar_top1_accuracy(truth, pred), .5f) << "truths " << r.hot << " / " << r.cold;
        free_matrix(truth);
        free_matrix(pred);
    }
}

}  // namespace qxt_apps_test_cifar_scoring
}  // namespace
