"""Drives the recurrent side-by-side benchmark in interleaved rounds and prints the table: a 3-layer LSTM and a
3-layer GRU network (256 units, 64 time steps, 32 sequences of one-hot symbols out of 256; recurrent_net.h and
rnn_torch.py) in Quillax and in PyTorch, inference and training step, on each thread count.

The rounds are the detector table's (sbs_rounds.py: one process per engine and network, loaded once; in each
round every cell times both engines for a short slice, back to back, in an order that rotates between rounds).
A cell is the median over the rounds of each round's median; the ratio is taken within each round and the table
gives its median over the rounds and its range.
"""
import argparse
import os
import sys
import time

import sbs_rounds
from sbs_rounds import Worker

KINDS = ('lstm', 'gru')
TITLES = {'lstm': 'LSTM', 'gru': 'GRU'}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--ours', required=True, help='the quillax_rnn_side_by_side program')
    p.add_argument('--work', required=True, help='folder for the logs and results')
    args = sbs_rounds.parse_table_args(p, 1.0)
    here = os.path.dirname(os.path.abspath(__file__))

    ours_env = sbs_rounds.ours_environment()
    with sbs_rounds.engine_processes() as workers:
        load_start = sbs_rounds.load_average()
        for kind in KINDS:
            workers[(kind, 'torch')] = Worker(f'PyTorch ({kind})', [sys.executable, os.path.join(here, 'rnn_torch.py'),
                                              kind], os.path.join(args.work, f'{kind}.torch.log'))
            workers[(kind, 'ours')] = Worker(f'Quillax ({kind})', [args.ours, kind],
                                             os.path.join(args.work, f'{kind}.ours.log'), ours_env)
        print('loading both engines', file=sys.stderr)
        sbs_rounds.wait_ready(list(workers.values()), args.load_timeout)
        cells = [(kind, pass_name, t, ('ours', 'torch')) for kind in KINDS for pass_name in ('infer', 'train')
                 for t in args.threads]
        start, ticks = time.monotonic(), sbs_rounds.processor_ticks()
        times = sbs_rounds.run_rounds(args, cells, workers)
        seconds, stolen = time.monotonic() - start, sbs_rounds.stolen_share(ticks, sbs_rounds.processor_ticks())
        load_end = sbs_rounds.load_average()
    rows = sbs_rounds.summarize(cells, times)
    losses = {f'{kind} {e}': workers[(kind, e)].fields.get('loss', '?') for kind in KINDS for e in ('ours', 'torch')}
    version = workers[('lstm', 'torch')].fields.get('version', '?')
    sbs_rounds.write_json(os.path.join(args.work, 'rounds.json'),
                          {'rows': rows, 'losses': losses, 'torch': version, 'load_start': load_start,
                           'load_end': load_end, 'seconds': seconds, 'stolen': stolen, 'rounds': args.rounds,
                           'slice': args.slice})

    print(f'Processor: {args.cpu}')
    print()
    print('| network | pass | threads | Quillax | PyTorch | Quillax / PyTorch | per-round ratio, min-max |')
    print('|---|---|---|---|---|---|---|')
    for row in rows:
        label = 'inference' if row['pass'] == 'infer' else 'training step'
        ms = row['median_ms']
        print(f'| {TITLES[row["detector"]]} | {label} | {row["threads"]} | {ms["ours"]:.1f} ms | {ms["torch"]:.1f} ms '
              f'| {row["ratio"]:.2f} | {min(row["ratios"]):.2f}-{max(row["ratios"]):.2f} |')
    print()
    print(f'PyTorch {version}, float32 on both sides. First training step\'s loss per symbol: ' +
          ', '.join(f'{k} {v}' for k, v in losses.items()) + '.')
    print(f'Method: {args.rounds} interleaved rounds, about {args.slice} s per engine and cell in each, after one '
          'untimed pass. Times: median over the rounds of each round\'s median; ratio: median over the rounds of '
          'the per-round ratio; min-max: the range of those ratios.')
    sbs_rounds.print_load(load_start, load_end, seconds, stolen)


if __name__ == '__main__':
    main()
