// Contrastive-loss arithmetic on the host: pair probabilities from the matrix or the record list, record lookups
// and the per-sample gradient parts.
#include "math/contrastive.h"

#include <cmath>
#include <cstdio>

#include "core/utils.h"
#include "math/blas.h"

namespace {

// Turns cosine similarities between samples into pair probabilities, then subtracts each sample's
// gradient terms from the caller's delta. Pairs live either in dense matrices, where pair (i, l)
// sits at i * num_of_samples + l, or in a record list searched from the front. The probability
// routines return their value without storing it, while the gradient routines read stored
// probabilities, so the caller must fill those in between. Each gradient routine first gets its
// scale from scale_of, then walks the samples sharing the label of i and hands each term to
// subtract_positive or subtract_negative.
void report_same_sample(size_t i, size_t l) {
    if (i != l) return;
    std::fprintf(stderr, " Error: in P_constrastive must be i != l, while i = %zu, l = %zu \n", i, l);
    wait_for_key_if_interactive();
}

// Keeps the record-form probabilities finite when the list holds few records: 3 / 2 gives 0.9999,
// 0.5 / 2 stays 0.25, and a quotient of exactly 1 is kept.
float bounded_quotient(float numerator, float denominator) {
    if (denominator == 0) return 0.9999f;
    float result = numerator / denominator;
    return result > 1 ? 0.9999f : result;
}

// The sum of exp_sim over the records (k, l) with k != i.
float records_into(size_t i, size_t l, const contrastive_params *contrast_p, size_t contr_size) {
    // The whole list is scanned on each call, so computing P for every record takes time quadratic
    // in contr_size.
    float denominator = 0;
    for (size_t k = 0; k < contr_size; ++k)
        if ((size_t)contrast_p[k].i != i && (size_t)contrast_p[k].j == l) denominator += contrast_p[k].exp_sim;
    return denominator;
}

// Npos, vec_len and mult of sample i; false (after the message) when the gradient cannot be formed.
struct sample_scale {
    float npos = 0, vec_len = 0, mult = 0;
};

// The count includes sample i itself. With labelled_only, a negative label leaves npos at 0, so
// such a sample is refused here.
bool scale_of(size_t i, const int *labels, size_t n, float **z, unsigned feature_size, float temperature,
              bool labelled_only, sample_scale *s) {
    s->vec_len = vector_length(z[i], (int)feature_size);
    for (size_t j = 0; j < n; ++j)
        if (labels[j] == labels[i] && (!labelled_only || labels[i] >= 0)) s->npos += 1;
    if (s->npos == 0 || temperature == 0 || s->vec_len == 0) {
        std::fprintf(stderr,
                     " Error: N == 0 || temperature == 0 || vec_len == 0. N=%f, temperature=%f, vec_len=%f, "
                     "labels[i] = %d \n",
                     (double)s->npos, (double)temperature, (double)s->vec_len, labels[i]);
        wait_for_key_if_interactive();
        return false;
    }
    // The - 1 takes sample i out of its own count: npos 3, temperature 0.5 and length 2 give 1 /
    // (2 * 0.5 * 2) = 0.5. With npos 1 the division gives infinity, but the callers then find no
    // other sample of that label and never use it.
    s->mult = 1 / ((s->npos - 1) * temperature * s->vec_len);
    return true;
}

// The pull weakens as p nears 1. With mult 0.5, sim 0.8, zi 1, zj 0.5 and p 0.2, a component loses
// 0.5 * (0.8 - 0.5) * 0.8 = 0.12.
void subtract_positive(float *delta, int wh, const float *zi, const float *zj, unsigned feature_size, float mult,
                       float sim, float p) {
    for (unsigned m = 0; m < feature_size; ++m) delta[(size_t)m * wh] -= mult * (sim * zi[m] - zj[m]) * (1 - p);
}

// The difference is reversed from the positive case and the weight is p, so likelier negatives
// count more. With the same numbers as there, and zk 0.5, the component changes by -(0.5 * (0.5 -
// 0.8) * 0.2) = +0.03.
void subtract_negative(float *delta, int wh, const float *zi, const float *zk, unsigned feature_size, float mult,
                       float sim, float p) {
    for (unsigned m = 0; m < feature_size; ++m) delta[(size_t)m * wh] -= mult * (zk[m] - sim * zi[m]) * p;
}

}  // namespace

// The denominator runs down column l, leaving out row i. For 3 samples, i = 0 and l = 1 give e[1]
// / (e[4] + e[7]), where e is exp_cos_sim. Unlike the record forms, the quotient is not capped.
float P_constrastive(size_t i, size_t l, const int *, size_t num_of_samples, float **, unsigned, float,
                     const float *, const float *exp_cos_sim) {
    // Equal indexes are only reported; the calculation still goes on.
    report_same_sample(i, l);
    float denominator = 0;
    for (size_t k = 0; k < num_of_samples; ++k)
        if (k != i) denominator += exp_cos_sim[k * num_of_samples + l];
    return exp_cos_sim[i * num_of_samples + l] / denominator;
}

// The numerator is recomputed from sim, while the denominator sums the stored exp_sim, so those
// must have been made with the same temperature. A missing pair yields sim 0 and hence a numerator
// of 1.
float P_constrastive_f(size_t i, size_t l, const int *, float **, unsigned, float temperature,
                       const contrastive_params *contrast_p, size_t contr_size) {
    report_same_sample(i, l);
    const float numerator = std::exp(find_sim(i, l, contrast_p, contr_size) / temperature);
    return bounded_quotient(numerator, records_into(i, l, contrast_p, contr_size));
}

// il must be below contr_size, as the record is read without a check.
float P_constrastive_f_det(size_t il, const int *, float **, unsigned, float temperature,
                           const contrastive_params *contrast_p, size_t contr_size) {
    const contrastive_params &r = contrast_p[il];
    const float numerator = std::exp(r.sim / temperature);
    return bounded_quotient(numerator, records_into((size_t)r.i, (size_t)r.j, contrast_p, contr_size));
}

// The first match wins if a pair is listed twice, and a record (j, i) does not answer for (i, j).
long long find_sim_index(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size) {
    for (size_t k = 0; k < contr_size; ++k)
        if ((size_t)contrast_p[k].i == i && (size_t)contrast_p[k].j == j) return (long long)k;
    return -1;
}

int has_sim_entry(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size) {
    return find_sim_index(i, j, contrast_p, contr_size) >= 0;
}

// Since 0 is also a valid similarity, code that must tell a missing pair apart should use
// find_sim_index or has_sim_entry.
float find_sim(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size) {
    long long at = find_sim_index(i, j, contrast_p, contr_size);
    if (at >= 0) return contrast_p[at].sim;
    std::printf(" Error: find_sim(): sim isn't found: i = %zu, j = %zu, z = %zu \n", i, j, contr_size);
    wait_for_key_if_interactive();
    return 0;
}

float find_P_constrastive(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size) {
    long long at = find_sim_index(i, j, contrast_p, contr_size);
    if (at >= 0) return contrast_p[at].p;
    std::printf(" Error: find_P_constrastive(): P isn't found: i = %zu, j = %zu, z = %zu \n", i, j, contr_size);
    wait_for_key_if_interactive();
    return 0;
}

void grad_contrastive_loss_positive(size_t i, const int *labels, size_t num_of_samples, float **z,
                                    unsigned feature_size, float temperature, const float *cos_sim,
                                    const float *p_constrastive, float *delta, int wh) {
    sample_scale s;
    if (!scale_of(i, labels, num_of_samples, z, feature_size, temperature, false, &s)) return;
    for (size_t j = 0; j < num_of_samples; ++j) {
        if (j == i || labels[j] != labels[i]) continue;
        const size_t at = i * num_of_samples + j;
        subtract_positive(delta, wh, z[i], z[j], feature_size, s.mult, cos_sim[at], p_constrastive[at]);
    }
}

void grad_contrastive_loss_negative(size_t i, const int *labels, size_t num_of_samples, float **z,
                                    unsigned feature_size, float temperature, const float *cos_sim,
                                    const float *p_constrastive, float *delta, int wh) {
    sample_scale s;
    if (!scale_of(i, labels, num_of_samples, z, feature_size, temperature, false, &s)) return;
    for (size_t j = 0; j < num_of_samples; ++j) {
        // The inner loop runs once per positive j, so a negative k is subtracted again for each:
        // two positives apply its term twice.
        if (j == i || labels[j] != labels[i]) continue;
        for (size_t k = 0; k < num_of_samples; ++k) {
            if (k == i || k == j || labels[k] < 0) continue;
            const size_t at = i * num_of_samples + k;
            subtract_negative(delta, wh, z[i], z[k], feature_size, s.mult, cos_sim[at], p_constrastive[at]);
        }
    }
}

void grad_contrastive_loss_positive_f(size_t i, const int *, const int *labels, size_t num_of_samples, float **z,
                                      unsigned feature_size, float temperature, float *delta, int wh,
                                      const contrastive_params *contrast_p, size_t contr_size) {
    sample_scale s;
    if (!scale_of(i, labels, num_of_samples, z, feature_size, temperature, true, &s)) return;
    for (size_t j = 0; j < num_of_samples; ++j) {
        if (j == i || labels[j] != labels[i]) continue;
        long long at = find_sim_index(i, j, contrast_p, contr_size);
        // A pair without a record is skipped silently, which find_sim would not do, yet it still
        // counts in the npos behind s.mult.
        if (at < 0) continue;
        subtract_positive(delta, wh, z[i], z[j], feature_size, s.mult, contrast_p[at].sim, contrast_p[at].p);
    }
}

void grad_contrastive_loss_negative_f(size_t i, const int *class_ids, const int *labels, size_t num_of_samples,
                                      float **z, unsigned feature_size, float temperature, float *delta, int wh,
                                      const contrastive_params *contrast_p, size_t contr_size, int neg_max) {
    sample_scale s;
    if (!scale_of(i, labels, num_of_samples, z, feature_size, temperature, true, &s)) return;
    // Counted across all positives j, not afresh for each, so neg_max bounds the work for the
    // whole sample.
    int negatives = 0;
    for (size_t j = 0; j < num_of_samples; ++j) {
        if (j == i || labels[j] != labels[i]) continue;
        for (size_t k = 0; k < num_of_samples; ++k) {
            // A negative has a different label from i but the same class id as the positive j.
            if (k == i || k == j || labels[k] == labels[i] || class_ids[k] != class_ids[j]) continue;
            ++negatives;
            long long at = find_sim_index(i, k, contrast_p, contr_size);
            if (at >= 0)
                subtract_negative(delta, wh, z[i], z[k], feature_size, s.mult, contrast_p[at].sim, contrast_p[at].p);
            // Tested after the subtraction, so the negative that reaches the limit is still
            // applied, and the first one is handled even when neg_max is 0.
            if (negatives >= neg_max) return;
        }
    }
}
