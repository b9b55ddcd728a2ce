// Contrastive pair probabilities on the device: one thread per record, each scanning the whole list for the
// records that point at its second cell (contr_size squared work, no atomics: exp_sim is only read).
#include "gpu/quil_cuda.h"
#include "math/contrastive.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

__global__ void P_constrastive_f_det_kernel(const int *, unsigned, float temperature, contrastive_params *contrast_p,
                                            int contr_size) {
    const std::size_t il = thread_index();
    if (il >= static_cast<std::size_t>(contr_size)) return;
    const int i = contrast_p[il].i, l = contrast_p[il].j;
    const float numerator = expf(contrast_p[il].sim / temperature);
    float denominator = 0;
    for (int k = 0; k < contr_size; ++k)
        if (contrast_p[k].i != i && contrast_p[k].j == l) denominator += contrast_p[k].exp_sim;
    float result = 0.9999f;
    if (denominator != 0) {
        result = numerator / denominator;
        if (result > 1) result = 0.9999f;
    }
    contrast_p[il].p = result;
}

}  // namespace

void P_constrastive_f_det_gpu(const int *labels, unsigned feature_size, float temperature,
                              contrastive_params *contrast_p, int contr_size) {
    if (contr_size <= 0) return;
    const int block = 512;
    launch_kernel(P_constrastive_f_det_kernel, dim3((contr_size + block - 1) / block), dim3(block), 0,
                  get_cuda_stream(), labels, feature_size, temperature, contrast_p, contr_size);
    CHECK_LAUNCH();
}
