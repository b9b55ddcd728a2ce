"""Drives the per-layer training side-by-side benchmark in interleaved rounds and prints its table: one
convolutional layer with batch normalization and leaky (ours: qx_conv_time.cpp; PyTorch: conv_torch.py, Conv2d +
BatchNorm2d + LeakyReLU), its training forward and its backward (the normalization's, weight and input gradients),
over the shapes of the detector backbones people train, on each thread count.

The rounds are the detector table's (sbs_rounds.py): one process per engine, loaded once; in each round every
cell (shape, pass, thread count) times both engines for a short slice, back to back, in an order that rotates
between rounds. A time is the median over the rounds of each round's median; a ratio (ours / PyTorch) is taken
within each round, and the table gives the median of those ratios over the rounds and, for the backward, their
range.
"""
import argparse
import os
import statistics
import sys
import time

import sbs_rounds
from sbs_rounds import Worker

# C, N, HW, SIZE, STRIDE, BATCH: the 3x3 and 1x1 layers of small detector backbones, stride 1 and 2, 16 to 512
# channels (uneven ones after routes), maps of 13x13 to 208x208, batches of 8 and 16.
SHAPES = (
    (16, 32, 208, 3, 2, 8), (16, 16, 104, 3, 1, 8), (32, 32, 104, 3, 1, 8), (16, 16, 208, 3, 1, 8),
    (32, 64, 104, 3, 2, 8), (64, 64, 52, 3, 1, 8), (64, 64, 52, 3, 1, 16), (64, 128, 52, 3, 2, 8),
    (128, 128, 26, 3, 1, 8), (128, 128, 26, 3, 1, 16), (192, 128, 26, 3, 1, 8), (128, 256, 26, 3, 2, 8),
    (128, 256, 13, 3, 1, 8), (256, 256, 13, 3, 1, 16), (256, 512, 13, 3, 1, 8),
    (64, 32, 104, 1, 1, 8), (128, 64, 52, 1, 1, 16), (256, 128, 26, 1, 1, 8), (512, 256, 13, 1, 1, 16),
)


def label(shape):
    c, n, hw, size, stride, batch = shape
    out = (hw + 2 * (size // 2) - size) // stride + 1
    where = f'{hw}x{hw}' if stride == 1 else f'{hw} -> {out}'
    return f'{size}x{size} {c} -> {n}{", stride 2" if stride == 2 else ""} on {where}', batch


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--ours', required=True, help='the quillax_conv_side_by_side program')
    p.add_argument('--work', required=True, help='folder for the logs and results')
    p.add_argument('--only', type=int, nargs='*', help='the indexes of the shapes to time (default: all)')
    args = sbs_rounds.parse_table_args(p, 0.5)
    here = os.path.dirname(os.path.abspath(__file__))
    shapes = [SHAPES[i] for i in args.only] if args.only else list(SHAPES)
    spelled = [','.join(map(str, s)) for s in shapes]

    with sbs_rounds.engine_processes() as workers:
        load_start = sbs_rounds.load_average()
        torch_worker = Worker('PyTorch', [sys.executable, os.path.join(here, 'conv_torch.py'), *spelled],
                              os.path.join(args.work, 'torch.log'))
        ours_worker = Worker('Quillax', [args.ours, *spelled], os.path.join(args.work, 'ours.log'),
                             sbs_rounds.ours_environment())
        sbs_rounds.wait_ready([torch_worker, ours_worker], args.load_timeout)
        # One process per engine serves every shape: the cells name the shape in the pass.
        for i in range(len(shapes)):
            workers[(i, 'torch')], workers[(i, 'ours')] = torch_worker, ours_worker
        cells = [(i, f'{kind}:{i}', t, ('ours', 'torch')) for i in range(len(shapes)) for t in args.threads
                 for kind in ('fwd', 'bwd')]
        start, ticks = time.monotonic(), sbs_rounds.processor_ticks()
        times = sbs_rounds.run_rounds(args, cells, workers)
        seconds, stolen = time.monotonic() - start, sbs_rounds.stolen_share(ticks, sbs_rounds.processor_ticks())
        load_end = sbs_rounds.load_average()
        version = torch_worker.fields.get('version', '?')
        blas = torch_worker.fields.get('openblas', '?')
        # engine_processes stops each worker once per key: drop the repeats first.
        for i in range(1, len(shapes)):
            del workers[(i, 'torch')], workers[(i, 'ours')]
    by = {(cell[0], cell[1].split(':')[0], cell[2]): t for cell, t in zip(cells, times)}
    rows = []
    for i, shape in enumerate(shapes):
        for t in args.threads:
            fwd, back = by[(i, 'fwd', t)], by[(i, 'bwd', t)]
            ratios = [o / q for o, q in zip(back['ours'], back['torch'])]
            pass_ratios = [(fo + bo) / (fq + bq) for fo, bo, fq, bq in
                           zip(fwd['ours'], back['ours'], fwd['torch'], back['torch'])]
            rows.append({'shape': shape, 'threads': t, 'fwd_ms': fwd, 'backward_ms': back,
                         'median': {k: {e: statistics.median(v[e]) for e in v} for k, v in
                                    (('fwd', fwd), ('backward', back))},
                         'backward_ratio': statistics.median(ratios), 'backward_ratios': ratios,
                         'pass_ratio': statistics.median(pass_ratios)})
    sbs_rounds.write_json(os.path.join(args.work, 'rounds.json'),
                          {'rows': rows, 'torch': version, 'load_start': load_start, 'load_end': load_end,
                           'seconds': seconds, 'stolen': stolen, 'rounds': args.rounds, 'slice': args.slice})

    print(f'Processor: {args.cpu}')
    print()
    print('| layer (batch norm, leaky) | batch | threads | forward, ours / PyTorch | backward, ours / PyTorch '
          '| backward ratio | per-round range | forward + backward ratio |')
    print('|---|---|---|---|---|---|---|---|')
    for row in rows:
        what, batch = label(row['shape'])
        m = row['median']
        print(f'| {what} | {batch} | {row["threads"]} | {m["fwd"]["ours"]:.1f} / {m["fwd"]["torch"]:.1f} ms '
              f'| {m["backward"]["ours"]:.1f} / {m["backward"]["torch"]:.1f} ms | {row["backward_ratio"]:.2f} '
              f'| {min(row["backward_ratios"]):.2f}-{max(row["backward_ratios"]):.2f} | {row["pass_ratio"]:.2f} |')
    print()
    print(f'PyTorch {version} (OpenBLAS thread count {blas} with it), float32 on both sides.')
    print(f'Method: {args.rounds} interleaved rounds, about {args.slice} s per engine and cell in each, after one '
          'untimed pass. Forward: the training forward; backward: the backward from one such forward, again and '
          'again. Times: median over the rounds; ratios: median over the rounds of the per-round ratio; range: the '
          'least and largest per-round backward ratio.')
    sbs_rounds.print_load(load_start, load_end, seconds, stolen)


if __name__ == '__main__':
    main()
