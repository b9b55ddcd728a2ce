// Prediction over whole data sets in network-batch groups, the classifier accuracies on them, and the agreement
// of two classifiers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "network/network.h"
#include "network/network_train.h"

namespace {

// Predicts the rows group by group (net.batch rows at a time) and adds output / repeats into the result. In a final
// partial group the staging tail keeps the previous group's rows; their outputs are not used.
void predict_groups(network net, data test, matrix pred, int repeats) {
    int outputs = get_network_output_size(net);
    std::vector<float> staged(static_cast<std::size_t>(net.batch) * test.X.cols);
    for (int i = 0; i < test.X.rows; i += net.batch) {
        int rows = std::min(net.batch, test.X.rows - i);
        for (int b = 0; b < rows; ++b)
            std::memcpy(staged.data() + static_cast<std::size_t>(b) * test.X.cols, test.X.vals[i + b],
                        sizeof(float) * test.X.cols);
        for (int r = 0; r < repeats; ++r) {
            const float *out = network_predict(net, staged.data());
            for (int b = 0; b < rows; ++b)
                for (int j = 0; j < outputs; ++j)
                    pred.vals[i + b][j] += out[static_cast<std::size_t>(b) * outputs + j] / static_cast<float>(repeats);
        }
    }
}

}  // namespace

matrix network_predict_data(network net, data test) {
    matrix pred = make_matrix(test.X.rows, get_network_output_size(net));
    predict_groups(net, test, pred, 1);
    return pred;
}

matrix network_predict_data_multi(network net, data test, int n) {
    matrix pred = make_matrix(test.X.rows, get_network_output_size(net));
    if (n > 0) predict_groups(net, test, pred, n);
    return pred;
}

float *network_accuracies(network net, data d, int k) {
    static float acc[2];
    matrix guess = network_predict_data(net, d);
    acc[0] = matrix_topk_accuracy(d.y, guess, 1);
    acc[1] = matrix_topk_accuracy(d.y, guess, k);
    free_matrix(guess);
    return acc;
}

float network_accuracy(network net, data d) {
    matrix guess = network_predict_data(net, d);
    float acc = matrix_topk_accuracy(d.y, guess, 1);
    free_matrix(guess);
    return acc;
}

float network_accuracy_multi(network net, data d, int n) {
    matrix guess = network_predict_data_multi(net, d, n);
    float acc = matrix_topk_accuracy(d.y, guess, 1);
    free_matrix(guess);
    return acc;
}

void network_top_k(network net, int k, int *index) {
    top_k(get_network_output(net), get_network_output_size(net), k, index);
}

int get_predicted_class_network(network net) {
    return array_argmax(get_network_output(net), get_network_output_size(net));
}

void compare_networks(network n1, network n2, data d) {
    matrix g1 = network_predict_data(n1, d);
    matrix g2 = network_predict_data(n2, d);
    int a = 0, b = 0, c = 0, both = 0;
    for (int i = 0; i < g1.rows; ++i) {
        int truth = array_argmax(d.y.vals[i], d.y.cols);
        bool first = array_argmax(g1.vals[i], g1.cols) == truth;
        bool second = array_argmax(g2.vals[i], g2.cols) == truth;
        if (!first && !second) ++a;
        else if (!first) ++b;
        else if (!second) ++c;
        else ++both;
    }
    std::printf("%5d %5d\n%5d %5d\n", a, b, c, both);
    // Two classifiers that never disagree give no evidence either way: 0, not a division by zero.
    float num = static_cast<float>(std::abs(b - c) - 1);
    float stat = b + c ? num * num / static_cast<float>(b + c) : 0.f;
    std::printf("%f\n", static_cast<double>(stat));
    free_matrix(g1);
    free_matrix(g2);
}
