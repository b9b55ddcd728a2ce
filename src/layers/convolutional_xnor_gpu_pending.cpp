// Stand-in for the bit-packed device forward until it lands: no layer takes that path, so xnor layers run the
// binarized float convolution on the device.
#include "layers/convolutional_xnor_gpu.h"

#include "core/utils.h"

bool convolutional_takes_bit_path_gpu(const layer &) { return false; }

void forward_convolutional_bits_gpu(layer, network_state) {
    QX_FATAL("the bit-packed device forward of binary convolutions is not available in this build");
}
