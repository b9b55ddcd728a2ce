// The CIFAR-10 command's tests: top-1 accuracy, the prediction summed with the mirrored picture's, CSV predictions
// of either set, and the evaluation of a CSV file of predictions against the test truths.
#include <cstdio>
#include <ctime>
#include <vector>

#include "apps/app_support.h"
#include "apps/cifar.h"
#include "apps/detector.h"
#include "apps/go_stdout.h"
#include "core/matrix.h"
#include "core/random.h"
#include "data/data_sets.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "quillax/data.h"

namespace {
constexpr const char *kTestBatch = "data/cifar/cifar-10-batches-bin/test_batch.bin";

// csv_only: the command's standard output is its CSV (redirected into results/ensemble.csv or combined.csv, which
// distill and eval read back), so the parser's and the multiply's lines go to standard error.
network cifar_test_network(const char *cfgfile, const char *weightfile, bool csv_only = false) {
    stdout_to_stderr redirect(csv_only);
    network net = load_app_network(cfgfile, weightfile);
    if (csv_only) report_cpu_features_now();
    require_cifar_network(net);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    return net;
}

// Predictions of the set averaged with those of its mirrored pictures (the set is mirrored in place), as CSV on
// standard output, and their top-1 accuracy on standard error.
void print_mirrored_csv(network net, data set) {
    matrix pred = network_predict_data(net, set);
    for (int i = 0; i < set.X.rows; ++i) flip_image(float_to_image(32, 32, 3, set.X.vals[i]));
    matrix pred2 = network_predict_data(net, set);
    scale_matrix(pred, .5f);
    scale_matrix(pred2, .5f);
    matrix_add_matrix(pred2, pred);
    matrix_to_csv(pred);
    std::fprintf(stderr, "Accuracy: %f\n", static_cast<double>(cifar_top1_accuracy(set.y, pred)));
    free_matrix(pred);
    free_matrix(pred2);
}
}  // namespace

float cifar_top1_accuracy(matrix truth, matrix pred) {
    if (truth.rows == 0) return 0;
    int hits = 0;
    for (int i = 0; i < truth.rows; ++i)
        if (array_argmax(pred.vals[i], pred.cols) == array_argmax(truth.vals[i], truth.cols)) ++hits;
    return static_cast<float>(hits) / static_cast<float>(truth.rows);
}

void test_cifar(const char *cfgfile, const char *weightfile) {
    network net = cifar_test_network(cfgfile, weightfile);
    std::clock_t time = std::clock();
    data test = load_cifar10_batch(kTestBatch);
    float *acc = network_accuracies(net, test, 2);
    std::printf("top1: %f, %lf seconds, %d images\n", static_cast<double>(acc[0]),
                static_cast<double>(std::clock() - time) / CLOCKS_PER_SEC, test.X.rows);
    free_data(test);
    free_network(net);
}

void test_cifar_multi(const char *cfgfile, const char *weightfile) {
    network net = load_app_network(cfgfile, weightfile);
    require_cifar_network(net);
    set_batch_network(&net, 1);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    data test = load_cifar10_batch(kTestBatch);
    const int outputs = get_network_output_size(net);
    std::vector<float> sum(static_cast<std::size_t>(outputs));
    int hits = 0;
    for (int i = 0; i < test.X.rows; ++i) {
        image im = float_to_image(32, 32, 3, test.X.vals[i]);
        std::fill(sum.begin(), sum.end(), 0.f);
        const float *p = network_predict(net, im.data);
        for (int j = 0; j < outputs; ++j) sum[j] += p[j];
        flip_image(im);
        p = network_predict(net, im.data);
        for (int j = 0; j < outputs; ++j) sum[j] += p[j];
        const int guess = array_argmax(sum.data(), outputs);
        if (guess == array_argmax(test.y.vals[i], test.y.cols)) ++hits;
        std::printf("%4d: %.2f%%\n", i, 100. * hits / (i + 1));
    }
    free_data(test);
    free_network(net);
}

void test_cifar_csv(const char *cfgfile, const char *weightfile) {
    network net = cifar_test_network(cfgfile, weightfile, true);
    data test = load_cifar10_batch(kTestBatch);
    print_mirrored_csv(net, test);
    free_data(test);
    free_network(net);
}

void test_cifar_csvtrain(const char *cfgfile, const char *weightfile) {
    network net = cifar_test_network(cfgfile, weightfile, true);
    data train = load_cifar10_all();
    print_mirrored_csv(net, train);
    free_data(train);
    free_network(net);
}

int eval_cifar_csv() {
    data test = load_cifar10_batch(kTestBatch);
    matrix pred = csv_to_matrix("results/combined.csv");
    std::fprintf(stderr, "%d %d\n", pred.rows, pred.cols);
    // One row of class scores per test picture, or the accuracy would read past the rows or the classes.
    const bool fits = pred.rows == test.y.rows && pred.cols == test.y.cols;
    if (fits) std::fprintf(stderr, "Accuracy: %f\n", static_cast<double>(cifar_top1_accuracy(test.y, pred)));
    else
        std::fprintf(stderr, "cifar eval: results/combined.csv must hold %d rows of %d values\n", test.y.rows,
                     test.y.cols);
    free_data(test);
    free_matrix(pred);
    return fits ? QX_EXIT_OK : QX_EXIT_FAILED;
}
