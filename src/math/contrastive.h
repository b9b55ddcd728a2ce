// Contrastive-loss arithmetic: the pair probability P(i, l) over cosine similarities in two storage forms (a dense
// N x N matrix, or a list of records for the pairs a layer selects), the lookups in the record list, the device
// routine that fills P for every record, and the positive and negative parts of the gradient of one sample.
// Indexes of samples and records are 64-bit; labels and class ids are ints (a negative label: no object).
// Gradients subtract from delta[m * wh] for component m. Every routine prints its message and returns delta
// untouched when the sample has no positive, the temperature is 0 or the embedding has length 0.
#pragma once

#include <cstddef>

// One considered pair; copied to the device as raw bytes (seven 4-byte fields).
struct contrastive_params {
    float sim;      // cosine similarity of the two embeddings
    float exp_sim;  // exp(sim / temperature)
    float p;        // pair probability
    int i, j;       // the two cells
    int time_step_i, time_step_j;
};
static_assert(sizeof(contrastive_params) == 28, "the device reads the records as seven 4-byte fields");

float P_constrastive(size_t i, size_t l, const int *labels, size_t num_of_samples, float **z, unsigned feature_size,
                     float temperature, const float *cos_sim, const float *exp_cos_sim);
// exp(sim(i, l) / T) over the exp_sim of every record (k, l) with k != i; 0.9999 for a zero denominator or a
// quotient above 1.
float P_constrastive_f(size_t i, size_t l, const int *labels, float **z, unsigned feature_size, float temperature,
                       const contrastive_params *contrast_p, size_t contr_size);
// The same for the record at index (its own pair, no lookup).
float P_constrastive_f_det(size_t il, const int *labels, float **z, unsigned feature_size, float temperature,
                           const contrastive_params *contrast_p, size_t contr_size);
// Stores P of every record into its p field; contrast_p is a device copy of the list.
void P_constrastive_f_det_gpu(const int *labels, unsigned feature_size, float temperature,
                              contrastive_params *contrast_p, int contr_size);

// Lookups by the ordered pair (i, j). find_sim and find_P_constrastive print their message and return 0 when
// no record matches.
float find_sim(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size);
float find_P_constrastive(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size);
long long find_sim_index(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size);
int has_sim_entry(size_t i, size_t j, const contrastive_params *contrast_p, size_t contr_size);

void grad_contrastive_loss_positive(size_t i, const int *labels, size_t num_of_samples, float **z,
                                    unsigned feature_size, float temperature, const float *cos_sim,
                                    const float *p_constrastive, float *delta, int wh);
void grad_contrastive_loss_negative(size_t i, const int *labels, size_t num_of_samples, float **z,
                                    unsigned feature_size, float temperature, const float *cos_sim,
                                    const float *p_constrastive, float *delta, int wh);
void grad_contrastive_loss_positive_f(size_t i, const int *class_ids, const int *labels, size_t num_of_samples,
                                      float **z, unsigned feature_size, float temperature, float *delta, int wh,
                                      const contrastive_params *contrast_p, size_t contr_size);
// Stops after neg_max negatives have been counted (a missing record counts too).
void grad_contrastive_loss_negative_f(size_t i, const int *class_ids, const int *labels, size_t num_of_samples,
                                      float **z, unsigned feature_size, float temperature, float *delta, int wh,
                                      const contrastive_params *contrast_p, size_t contr_size, int neg_max);
