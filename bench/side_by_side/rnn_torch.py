"""PyTorch's side of the recurrent side-by-side benchmark (rnn_rounds.py drives it; qx_rnn_time.cpp is ours).

The network of bench/bench_recurrent.cpp: three nn.LSTM or nn.GRU layers of 256 units over 64 time steps of 32
sequences of one-hot symbols out of 256, then a linear layer of 256 outputs and a softmax. Inference: the forward
pass to the softmax, without gradients. Training step: the forward pass, the cross-entropy of the softmax against
the next symbols (summed, as our softmax layer's cost is), backward, one SGD step with momentum 0.9 (ours: the
same rate and momentum, decay 0). The inputs and targets are the ones ours uses: sequence s at step t is symbol
(row * 7) % 256 with row = t * 32 + s, and its target the symbol after it.

Answers the line protocol of sbs.py ("run infer|train THREADS SECONDS" -> "result median_ms=..."), after
printing "ready version=... loss=..." (the first step's mean loss per symbol: about ln 256 = 5.55 on both sides).

Debian's PyTorch runs its matrix products on OpenBLAS (pthreads build), which torch.set_num_threads does not
reach: left alone it multiplies on every core in the 1-thread rows. Each run therefore sets OpenBLAS's thread
count too, through the library the process has loaded.
"""
import argparse
import sys

import sbs

SYMBOLS, STEPS, SEQUENCES, UNITS, LAYERS = 256, 64, 32, 256, 3


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('kind', choices=('lstm', 'gru'))
    args = p.parse_args()
    sbs.set_protocol_apart()

    import torch
    import torch.nn as nn
    import torch.nn.functional as F
    torch.manual_seed(1)
    rnn = (nn.LSTM if args.kind == 'lstm' else nn.GRU)(SYMBOLS, UNITS, LAYERS)
    head = nn.Linear(UNITS, SYMBOLS)
    params = list(rnn.parameters()) + list(head.parameters())
    opt = torch.optim.SGD(params, lr=0.01, momentum=0.9)

    rows = torch.arange(STEPS * SEQUENCES)
    x = F.one_hot((rows * 7) % SYMBOLS, SYMBOLS).float().view(STEPS, SEQUENCES, SYMBOLS)
    y = (rows * 7 + 1) % SYMBOLS

    def infer():
        with torch.no_grad():
            return F.softmax(head(rnn(x)[0]), dim=-1)

    def train():
        opt.zero_grad(set_to_none=False)
        logits = head(rnn(x)[0]).view(-1, SYMBOLS)
        loss = F.cross_entropy(logits, y, reduction='sum')
        loss.backward()
        opt.step()
        return loss

    set_blas_threads = sbs.openblas_threads()

    def timed(fn):
        def run(threads, seconds):
            torch.set_num_threads(threads)
            if set_blas_threads is not None:
                set_blas_threads(threads)
            return sbs.timed_slice(fn, seconds)
        return run

    first = float(train()) / (STEPS * SEQUENCES)
    infer()
    sbs.serve({'infer': timed(infer), 'train': timed(train)},
              {'version': torch.__version__, 'loss': f'{first:.4f}',
               'openblas': 'set' if set_blas_threads else 'absent'})


if __name__ == '__main__':
    sys.exit(main())
