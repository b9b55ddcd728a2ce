// The weight gradient of the convolution's host backward pass by the layers' fused multiply, from the image's
// columns (convolutional_weight_gradient_packed.cpp). Every sum runs in an order fixed by the shape alone.
#pragma once

#include <atomic>

#include "core/parallel.h"
#include "layers/layer_common.h"

// The weight gradient of group j over the whole batch: c (m x k) += the sum over every image and position of
// delta times columns packed from the images (a 1x1 layer's input read in place).
void batch_weight_gradient(const layer &l, int j, const float *input, float *c);
// A smaller gradient's slices over the whole batch: whole images or parts of one, fixed by the shape alone, in
// runs of consecutive slices, each run summed into partial sums of its own.
struct BatchWeightRuns {
    int m, k, n, per, slices, runs;
    size_t block, image, deltas;
    const float *im0, *delta0;
    bool in_place_1x1;
};
// The same for a one-group layer whose batch sums go in runs of slices, as tasks of a caller's loop (beside other
// work), planned once per call: plan.runs tasks (0 when the sums go otherwise), each
// batch_weight_gradient_run(l, plan, run, partials) on any thread into the calling thread's partial sums
// (gradient_partials(plan.block * plan.runs), taken before the loop), then batch_weight_gradient_finish adds them
// into l.weight_updates in order (the bits of batch_weight_gradient).
BatchWeightRuns batch_weight_gradient_plan(const layer &l, const float *input);
void batch_weight_gradient_run(const layer &l, const BatchWeightRuns &plan, long run, float *partials);
void batch_weight_gradient_finish(const layer &l, const BatchWeightRuns &plan, const float *partials);
// The runs as the first items of one loop on several threads, the caller's other items next, and the addition of
// their partial sums as its last items (two pieces a thread), instead of a loop of its own after it: the pieces fill
// the gaps that the other items' ends leave, and no thread waits between two loops. A loop hands out its items in
// order, so every run is held by a running thread before a piece waits for them all. Each value's sums in run
// order: the same bits.
class BatchWeightRunsThenSums {
  public:
    BatchWeightRunsThenSums(const layer &l, const BatchWeightRuns &runs);
    // The loop: the runs, then other(i) for i < others, then the pieces.
    template <class F>
    void loop(long others, F &&other) {
        parallel_for(runs_.runs + others + pieces_, [&](long i) {
            if (i < runs_.runs) run(i);
            else if (i < runs_.runs + others) other(i - runs_.runs);
            else piece(i - runs_.runs - others);
        });
    }

  private:
    void run(long r);
    void piece(long p);

    const layer &l_;
    const BatchWeightRuns &runs_;
    float *partials_;
    long pieces_;
    std::atomic<long> done_{0};
};

// The calling thread's scratch for a weight gradient's partial sums, at least `floats` long: one buffer for every
// path that sums per task (none holds it across another's call).
float *gradient_partials(size_t floats);

// c[i] += the partial sums of `count` blocks of `block` values, in block order (the same order on any thread
// count), spread over the threads in runs of elements: how every weight-gradient path that sums per task into
// blocks of its own adds them up.
void add_partials_in_order(float *c, const float *partial, size_t block, long count);
// Floats of host scratch batch_weight_gradient takes at most, kept for the next call.
double batch_weight_gradient_scratch_floats(const layer &l);
