// The heads' class softmax on the vector exponential.
#include "heads/class_softmax.h"

#include <cfloat>

#include "math/activations.h"

void class_softmax_in_place(float *x, int n) {
    // Four running maxima and sums, so that the loops do not wait on one register: the largest value is the same
    // whatever the order; the sum may differ from the one-by-one sum in its last bit.
    float top[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k)
            if (x[i + k] > top[k]) top[k] = x[i + k];
    for (; i < n; ++i)
        if (x[i] > top[0]) top[0] = x[i];
    float largest = top[0];
    for (int k = 1; k < 4; ++k)
        if (top[k] > largest) largest = top[k];
    for (i = 0; i < n; ++i) x[i] -= largest;
    exp_array_vector(x, n, x);
    float part[4] = {0, 0, 0, 0};
    for (i = 0; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) part[k] += x[i + k];
    for (; i < n; ++i) part[0] += x[i];
    const float sum = (part[0] + part[1]) + (part[2] + part[3]);
    for (i = 0; i < n; ++i) x[i] /= sum;
}
