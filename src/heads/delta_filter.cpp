// Delta filtering against bad labels: running statistics, the three thresholds and the zeroing passes.
#include "heads/delta_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// The finite non-zero deltas of this step. A NaN or infinity would poison the running cells for the rest of the
// run (and with them switch the filters off), so they are left out of every statistic.
struct delta_stats {
    int counter = 0;
    float avg = 0;  // mean |d|
    float max = 0;  // largest |d|
};

bool counts(float d) { return d != 0 && std::isfinite(d); }

delta_stats gather(const float *delta, int n) {
    delta_stats s;
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        if (!counts(delta[i])) continue;
        float a = std::fabs(delta[i]);
        sum += a;
        s.max = std::max(s.max, a);
        ++s.counter;
    }
    if (s.counter) s.avg = sum / s.counter;
    return s;
}

// Root mean square of the signed deltas around `center`.
float spread(const float *delta, int n, float center, int counter) {
    float sum = 0;
    for (int i = 0; i < n; ++i)
        if (counts(delta[i])) sum += (delta[i] - center) * (delta[i] - center);
    return std::sqrt(sum / counter);
}

// The running cells blend in double precision and are stored as float.
void blend(float *cell, float current) {
    *cell = static_cast<float>(0.99 * static_cast<double>(*cell) + 0.01 * static_cast<double>(current));
}

void zero_above(float *delta, int n, float threshold) {
    for (int i = 0; i < n; ++i)
        if (std::fabs(delta[i]) > threshold) delta[i] = 0;
}

struct filter_plan {
    int64_t it;
    int start;  // iteration after which the bad-label filters run
    bool statistical, percentage, equidistant;
    float progress;      // share of the run from equidistant_point to max_batches
    float ep_threshold;  // lower threshold of the equidistant filter
};

filter_plan plan_for(const network &net) {
    filter_plan p{};
    p.it = net.current_iteration ? *net.current_iteration : 0;
    p.start = (3 * net.max_batches) / 4;
    p.statistical = net.num_sigmas_reject_badlabels != 0 && p.start < p.it;
    p.percentage = net.badlabels_rejection_percentage != 0 && p.start < p.it;
    p.equidistant = net.equidistant_point != 0 && net.equidistant_point < p.it;
    int span = net.max_batches - net.equidistant_point;
    // A run that ends at (or before) the equidistant point is already all the way through.
    p.progress = span > 0 ? static_cast<float>(p.it - net.equidistant_point) / static_cast<float>(span) : 1.0f;
    p.ep_threshold = *net.delta_rolling_avg * p.progress * 1.4f;
    return p;
}

void statistical_step(const network &net, filter_plan &p, float *delta, int n, const delta_stats &s) {
    float rolling_std = *net.delta_rolling_std;
    float rolling_max = *net.delta_rolling_max;
    float rolling_avg = *net.delta_rolling_avg;
    // With max_batches below 2 the filter starts at iteration 1: it is then as far along as it gets.
    float progress_bad = p.start > 0 ? static_cast<float>(p.it - p.start) / static_cast<float>(p.start) : 1.0f;
    if (s.counter) blend(net.delta_rolling_std, spread(delta, n, rolling_avg, s.counter));
    float final_threshold = rolling_avg + rolling_std * net.num_sigmas_reject_badlabels;
    float threshold = rolling_max - progress_bad * std::fabs(rolling_max - final_threshold);
    threshold = std::max(final_threshold, threshold);
    zero_above(delta, n, threshold);
    std::printf(" rolling_std = %f, rolling_max = %f, rolling_avg = %f \n", rolling_std, rolling_max, rolling_avg);
    std::printf(" badlabels loss_threshold = %f, start_it = %d, progress = %f \n", threshold, p.start,
                progress_bad * 100);
    p.ep_threshold = std::min(final_threshold, rolling_avg) * p.progress;
}

void percentage_step(const network &net, float *delta, int n, int classes) {
    float *threshold = net.badlabels_reject_threshold;
    if (*threshold == 0) *threshold = *net.delta_rolling_max;
    std::printf(" badlabels_reject_threshold = %f \n", *threshold);
    int all = 0, rejected = 0;
    for (int i = 0; i < n; ++i) {
        if (delta[i] == 0) continue;
        ++all;
        if (std::fabs(delta[i]) > *threshold) {
            delta[i] = 0;
            ++rejected;
        }
    }
    // Nothing to measure a percentage on: the threshold stays where it is.
    if (all == 0) return;
    float cur_percent = 100.0f * rejected * (classes + 5) / all;
    if (cur_percent > net.badlabels_rejection_percentage) {
        *threshold += 0.01f;
        std::printf(" increase!!! \n");
    } else if (*threshold > 0.01f) {
        *threshold = std::max(*threshold - 0.01f, 0.01f);
        std::printf(" decrease!!! \n");
    }
    std::printf(" badlabels_reject_threshold = %f, cur_percent = %f, badlabels_rejection_percentage = %f, "
                "delta_rolling_max = %f \n",
                *threshold, cur_percent, net.badlabels_rejection_percentage, *net.delta_rolling_max);
}

void equidistant_step(const network &net, const filter_plan &p, float *delta, int n) {
    std::printf(" equidistant_point loss_threshold = %f, start_it = %d, progress = %3.1f %% \n", p.ep_threshold,
                net.equidistant_point, p.progress * 100);
    for (int i = 0; i < n; ++i)
        if (std::fabs(delta[i]) < p.ep_threshold) delta[i] = 0;
}

}  // namespace

bool filter_bad_label_deltas(network net, float *delta, int count, int classes) {
    if (!net.delta_rolling_max || !net.delta_rolling_avg || !net.delta_rolling_std || !net.badlabels_reject_threshold)
        return false;
    filter_plan p = plan_for(net);
    if (!p.statistical && !p.percentage && !p.equidistant) return false;
    delta_stats s = gather(delta, count);
    if (s.counter) {
        if (*net.delta_rolling_max == 0) *net.delta_rolling_max = s.max;
        blend(net.delta_rolling_max, s.max);
        blend(net.delta_rolling_avg, s.avg);
    }
    if (p.statistical) statistical_step(net, p, delta, count, s);
    if (p.percentage) percentage_step(net, delta, count, classes);
    if (p.equidistant) equidistant_step(net, p, delta, count);
    return true;
}
