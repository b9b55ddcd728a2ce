// The heads' class softmax on the vector exponential.
#include "heads/class_softmax.h"

#include <cfloat>

#include "math/activations.h"

void class_softmax_in_place(float *x, int n) {
    float largest = -FLT_MAX;
    for (int i = 0; i < n; ++i)
        if (x[i] > largest) largest = x[i];
    for (int i = 0; i < n; ++i) x[i] -= largest;
    exp_array_vector(x, n, x);
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += x[i];
    for (int i = 0; i < n; ++i) x[i] /= sum;
}
