"""PyTorch's side of the per-layer training side-by-side benchmark (conv_rounds.py drives it; qx_conv_time.cpp is
ours): for each shape C,N,HW,SIZE,STRIDE,BATCH of the command line, an nn.Conv2d without bias (padding SIZE // 2),
an nn.BatchNorm2d in training mode and a leaky ReLU of slope 0.1, as our convolutional layer with batch_normalize=1
and activation=leaky. "fwd:I" times the training forward of shape I (the graph for the backward recorded),
"bwd:I" the backward of a fixed random gradient through the graph of one such forward, kept for the next pass
(the weight, normalization and input gradients; the gradients set to None first, as a training step's zero_grad
does).

Answers the line protocol of sbs.py after "ready version=...". Debian's PyTorch multiplies on OpenBLAS (pthreads
build), which torch.set_num_threads does not reach, so each run sets OpenBLAS's thread count as well. Only the
shape being timed is kept: the next one replaces it.
"""
import argparse
import sys

import sbs


def parse_shape(text):
    values = [int(v) for v in text.split(',')]
    if len(values) != 6 or min(values) < 1:
        raise argparse.ArgumentTypeError(f'{text}: expected C,N,HW,SIZE,STRIDE,BATCH')
    return values


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('shapes', nargs='+', type=parse_shape)
    args = p.parse_args()
    sbs.set_protocol_apart()

    import torch
    import torch.nn as nn
    import torch.nn.functional as F
    torch.manual_seed(1)
    set_blas_threads = sbs.openblas_threads()
    current = {}

    def bench(index):
        if current.get('index') != index:
            current.clear()
            c, n, hw, size, stride, batch = args.shapes[index]
            conv = nn.Conv2d(c, n, size, stride, size // 2, bias=False)
            norm = nn.BatchNorm2d(n, momentum=0.01).train()
            x = torch.rand(batch, c, hw, hw) * 2 - 1
            x.requires_grad_(True)
            out = (hw + 2 * (size // 2) - size) // stride + 1
            grad = torch.rand(batch, n, out, out) * 2 - 1
            params = list(conv.parameters()) + list(norm.parameters())

            def forward():
                return F.leaky_relu(norm(conv(x)), 0.1)

            graph = {}

            def backward():
                if 'y' not in graph:
                    graph['y'] = forward()
                for q in params + [x]:
                    q.grad = None
                graph['y'].backward(grad, retain_graph=True)
            current.update(index=index, fwd=forward, bwd=backward)
        return current

    def run_pass(name):
        kind, index = name.split(':')
        def run(threads, seconds):
            torch.set_num_threads(threads)
            if set_blas_threads is not None:
                set_blas_threads(threads)
            return sbs.timed_slice(bench(int(index))[kind], seconds)
        return run

    passes = {f'{kind}:{i}': run_pass(f'{kind}:{i}') for i in range(len(args.shapes)) for kind in ('fwd', 'bwd')}
    sbs.serve(passes, {'version': torch.__version__, 'openblas': 'set' if set_blas_threads else 'absent',
                       'mkldnn': int(torch.backends.mkldnn.is_available())})


if __name__ == '__main__':
    sys.exit(main())
