// Activation of a layer's device output by the routine each kind of activation needs.
#include "layers/layer_activate_gpu.h"

#include "layers/layer_common.h"
#include "math/activation_kernels.h"

// Dispatches a layer's activation, and in the backward pass its gradient, to the matching device
// kernel, working in place on the output and delta arrays. Swish, mish and hard mish save their
// inputs in activation_input_gpu on the way forward, and the gradient function reads them back, so
// both calls need the same array and the same activation. The channel normalizations also need the
// batch, channels and spatial split of count: 2 images of 8 channels at 28 x 28 make 12544 values
// with spatial 784.
void activate_layer_output_gpu(float *output_gpu, float *activation_input_gpu, int count, int batch, int channels,
                               int spatial, ACTIVATION a) {
    // Stops before any kernel runs, since the output is overwritten in place and the values from
    // before the activation couldn't be recovered afterwards.
    if (activation_needs_input(a) && !activation_input_gpu)
        QX_LAYER_FATAL("activation %d needs a device array for its kept values", static_cast<int>(a));
    switch (a) {
        case SWISH: activate_array_swish_ongpu(output_gpu, count, activation_input_gpu, output_gpu); break;
        case MISH: activate_array_mish_ongpu(output_gpu, count, activation_input_gpu, output_gpu); break;
        case HARD_MISH: activate_array_hard_mish_ongpu(output_gpu, count, activation_input_gpu, output_gpu); break;
        case NORMALIZE_CHANNELS:
            activate_array_normalize_channels_ongpu(output_gpu, count, batch, channels, spatial, output_gpu);
            break;
        case NORMALIZE_CHANNELS_SOFTMAX:
            activate_array_normalize_channels_softmax_ongpu(output_gpu, count, batch, channels, spatial, output_gpu, 0);
            break;
        // Differs from the case above only in the last argument, 1 instead of 0.
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            activate_array_normalize_channels_softmax_ongpu(output_gpu, count, batch, channels, spatial, output_gpu, 1);
            break;
        case LOGISTIC: case RELU: case RELU6: case RELIE: case RAMP: case TANH: case PLSE: case REVLEAKY: case LEAKY:
        case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU: case GELU:
            activate_array_ongpu(output_gpu, count, a);
            break;
        case LINEAR: break;
    }
}

// Changes delta_gpu from the gradient of the activated output to that of the values before
// activation. There is no check for a missing activation_input_gpu here; the forward call has
// already made it.
void gradient_layer_output_gpu(const float *output_gpu, const float *activation_input_gpu, int count, int batch,
                               int channels, int spatial, ACTIVATION a, float *delta_gpu) {
    switch (a) {
        case SWISH: gradient_array_swish_ongpu(output_gpu, count, activation_input_gpu, delta_gpu); break;
        case MISH: gradient_array_mish_ongpu(count, activation_input_gpu, delta_gpu); break;
        case HARD_MISH: gradient_array_hard_mish_ongpu(count, activation_input_gpu, delta_gpu); break;
        case NORMALIZE_CHANNELS:
            gradient_array_normalize_channels_ongpu(output_gpu, count, batch, channels, spatial, delta_gpu);
            break;
        case NORMALIZE_CHANNELS_SOFTMAX:
        // Both softmax variants share one gradient routine, which works from the output alone.
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            gradient_array_normalize_channels_softmax_ongpu(output_gpu, count, batch, channels, spatial, delta_gpu);
            break;
        case LOGISTIC: case RELU: case RELU6: case RELIE: case RAMP: case TANH: case PLSE: case REVLEAKY: case LEAKY:
        case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU: case GELU:
            gradient_array_ongpu(output_gpu, count, a, delta_gpu);
            break;
        // The derivative is 1, so delta already holds the right gradient.
        case LINEAR: break;
    }
}
