"""Drives the side-by-side benchmark in interleaved rounds and prints the table.

This guest's speed drifts by 10 to 30 % from minute to minute (other tenants, other builds), so engines timed one
after the other for seconds each compare different moments. Instead every engine process (sbs.py and
qx_time.cpp, one per engine and detector) stays alive and loaded, and the driver times them in ROUNDS rounds: in
each round every cell (detector, pass, thread count) times each of its engines for a short slice (SLICE seconds
after one untimed pass), the engines of a cell back to back, in an order that rotates from round to round (both
the order of the cells and the order of the engines within a cell), so that no engine always runs first, last or
after the same neighbour.

Each cell of the table is the median over the rounds of each round's median time. The median and not the minimum
of the round medians: the minimum picks, for each engine on its own, the round in which it happened to find the
machine quiet, so it rewards luck and compares the engines at different moments; the median drops a slow or a
lucky round on either side. The fastest reference is the engine of the lowest such time; the ratio "Quillax /
fastest" is taken per round (ours against that engine in the same round, timed seconds apart, which cancels the
drift between rounds) and the table gives its median over the rounds, with the range of the per-round ratios
beside it as the measure of what is left of the noise. Not against the quickest reference of each round: where two
references run close (ONNX Runtime and OpenVINO on the residual detector), the least of their noisy times picks
whichever one a round happened to favour and sits below both engines' own times (one run's 15 rounds: 0.91 that
way, 0.84 against OpenVINO, the faster of the two by 6 %), so the footer gives that figure only beside the table's.
"""
import argparse
import contextlib
import json
import os
import select
import statistics
import subprocess
import sys
import time

import sbs

ENGINES = ('ours', 'torch', 'onnxruntime', 'openvino')
TITLES = {'ours': 'Quillax', 'torch': 'PyTorch', 'onnxruntime': 'ONNX Runtime', 'openvino': 'OpenVINO'}


def processor_name():
    """The processor's model name, as lscpu prints it (the table names the machine it was measured on)."""
    try:
        with open('/proc/cpuinfo') as info:
            for line in info:
                if line.startswith('model name'):
                    return line.split(':', 1)[1].strip()
    except OSError:
        pass
    return 'unknown'


class WorkerError(Exception):
    pass


class Worker:
    """One engine process and its line protocol; whatever it writes to standard error goes to its log."""

    def __init__(self, name, argv, log, env=None):
        self.name, self.log = name, log
        with open(log, 'w') as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env)
        self.buffer = b''
        self.fields = None

    def fail(self, why):
        try:
            tail = open(self.log, errors='replace').read()[-3000:]
        except OSError:
            tail = ''
        raise WorkerError(f'{self.name}: {why}\n--- last lines of {self.log}:\n{tail}')

    def pump(self):
        """Reads what the process has written; False at the end of its output."""
        chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
        self.buffer += chunk
        return bool(chunk)

    def take(self, word):
        """The fields of the first complete line that starts with word, or None; other lines (the library's own
        reports) are passed over, an "error" line fails."""
        while b'\n' in self.buffer:
            raw, self.buffer = self.buffer.split(b'\n', 1)
            line = raw.decode(errors='replace').strip()
            if line.startswith('error '):
                self.fail(line)
            if line.split(' ', 1)[0] == word:
                return dict(kv.split('=', 1) for kv in line.split()[1:] if '=' in kv)
        return None

    def expect(self, word, timeout):
        deadline = time.monotonic() + timeout
        while True:
            fields = self.take(word)
            if fields is not None:
                return fields
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f'no "{word}" line within {timeout:.0f} s')
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready and not self.pump():
                self.fail(f'ended (exit status {self.proc.wait()}) before a "{word}" line')

    def send(self, text):
        try:
            self.proc.stdin.write((text + '\n').encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            self.fail('its standard input is closed')

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send('quit')
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (WorkerError, subprocess.TimeoutExpired, OSError):
                self.proc.kill()
                self.proc.wait()


def wait_ready(workers, timeout):
    """Waits for every worker's ready line at once, so that none blocks on a full pipe while another loads."""
    deadline = time.monotonic() + timeout
    pending = list(workers)
    while pending:
        for w in list(pending):
            fields = w.take('ready')
            if fields is not None:
                w.fields = fields
                pending.remove(w)
        if not pending:
            break
        left = deadline - time.monotonic()
        if left <= 0:
            pending[0].fail(f'not ready within {timeout:.0f} s')
        readable, _, _ = select.select([w.proc.stdout for w in pending], [], [], left)
        for w in pending:
            if w.proc.stdout in readable and not w.pump():
                w.fail(f'ended (exit status {w.proc.wait()}) while loading')


def load_average():
    return open('/proc/loadavg').read().split()[:3]


def processor_ticks():
    """The machine's processor time so far in clock ticks, (stolen, all): the first line of /proc/stat, whose eighth
    column counts the time a virtual machine's processors were ready to run but the host ran something else."""
    with open('/proc/stat') as stat:
        values = [int(v) for v in stat.readline().split()[1:9]]
    return values[7], sum(values)


def stolen_share(start, end):
    """The share of the processor time between two processor_ticks() that the host took."""
    return (end[0] - start[0]) / max(1, end[1] - start[1])


@contextlib.contextmanager
def engine_processes():
    """The engine processes of a run, a dict for the caller to fill with Workers: stopped in order when the block
    ends; a WorkerError ends the program with its message and exit status 1. Whatever ends the run, no engine
    process outlives it."""
    workers = {}
    try:
        yield workers
        for w in workers.values():
            w.stop()
    except WorkerError as e:
        print(f'failed: {e}', file=sys.stderr)
        sys.exit(1)
    finally:
        for w in workers.values():
            if w.proc.poll() is None:
                w.proc.kill()
                w.proc.wait()


def ours_environment():
    """Ours runs with nothing set in the environment (no OMP_WAIT_POLICY), as a user runs it."""
    return {k: v for k, v in os.environ.items() if k not in ('OMP_WAIT_POLICY', 'OMP_NUM_THREADS')}


def add_round_options(p, slice_seconds):
    """The options of the interleaved rounds, the same for every table; check_round_options checks them."""
    p.add_argument('--threads', type=int, nargs='+', required=True)
    p.add_argument('--rounds', type=int, default=5)
    p.add_argument('--slice', type=float, default=slice_seconds, help='seconds per engine and cell in each round')
    p.add_argument('--settle', type=float, default=0.05, help='pause between two slices, in seconds')


def check_round_options(p, args):
    if args.rounds < 1 or args.slice < 0 or min(args.threads) < 1:
        p.error('--rounds and --threads must be at least 1, --slice not negative')


def parse_table_args(p, slice_seconds):
    """The options of a table driver with a --work folder (rnn_rounds.py, conv_rounds.py): the rounds', the
    timeouts and the processor's name, parsed and checked; the work folder made."""
    add_round_options(p, slice_seconds)
    p.add_argument('--load-timeout', type=float, default=600)
    p.add_argument('--run-timeout', type=float, default=600)
    p.add_argument('--cpu', default=processor_name())
    args = p.parse_args()
    check_round_options(p, args)
    os.makedirs(args.work, exist_ok=True)
    return args


def write_json(path, data):
    """Writes data to path through a temporary name, so that an interrupted run leaves the last whole file."""
    with open(path + '.tmp', 'w') as f:
        json.dump(data, f, indent=1)
    os.replace(path + '.tmp', path)


def print_load(load_start, load_end, seconds, stolen):
    print(f'Load average (1, 5, 15 min): {" ".join(load_start)} at the start, {" ".join(load_end)} at the end; '
          f'{seconds:.0f} s of timing, {100 * stolen:.0f} % of the processor time taken by the host (steal); '
          f'a run that the host slowed shows it here, in the eight-thread rows first.')


def start_workers(args, detectors, workers):
    """Starts PyTorch first (it writes the weights, the ONNX graph, the input and the expected heads), then ours,
    ONNX Runtime and OpenVINO; fills workers[(detector, engine)] and returns each detector's shape and batch."""
    facts = {}
    for name, cfg, train in detectors:
        base = os.path.join(args.work, name)
        argv = [sys.executable, args.sbs, 'torch-serve', '--cfg', cfg, '--weights', base + '.weights',
                '--onnx', base + '.onnx', '--input', base + '.input', '--heads', base + '.heads']
        if train:
            argv += ['--train', '--train-input', base + '.train_input', '--truths', base + '.truths',
                     '--deltas', base + '.deltas']
        workers[(name, 'torch')] = Worker(f'PyTorch ({name})', argv, base + '.torch.log')
    print('loading PyTorch, writing the weights and the ONNX graphs', file=sys.stderr)
    wait_ready([workers[(n, 'torch')] for n, _, _ in detectors], args.load_timeout)

    ours_env = ours_environment()
    later = []
    for name, cfg, train in detectors:
        base = os.path.join(args.work, name)
        shape = sbs.input_shape(sbs.read_cfg(cfg)[0]['options'], 1)
        facts[name] = {'shape': shape, 'batch': int(workers[(name, 'torch')].fields.get('batch', 0))}
        # A file left by an earlier run must not pass the check for this one.
        for stale in ('.ours_heads', '.ours_deltas'):
            if os.path.exists(base + stale):
                os.remove(base + stale)
        argv = [args.ours, 'serve', cfg, base + '.weights', base + '.input', base + '.ours_heads']
        if train:
            argv += ['train', base + '.train_input', base + '.truths', base + '.ours_deltas']
        later.append(Worker(f'Quillax ({name})', argv, base + '.ours.log', ours_env))
        workers[(name, 'ours')] = later[-1]
        for engine, command in (('onnxruntime', 'ort-serve'), ('openvino', 'ov-serve')):
            argv = [args.venv_python, args.sbs, command, '--onnx', base + '.onnx', '--input', base + '.input',
                    '--heads', base + '.heads', '--shape', *map(str, shape), '--threads', *map(str, args.threads)]
            later.append(Worker(f'{TITLES[engine]} ({name})', argv, f'{base}.{engine}.log'))
            workers[(name, engine)] = later[-1]
    print('loading Quillax, ONNX Runtime and OpenVINO', file=sys.stderr)
    wait_ready(later, args.load_timeout)
    return facts


def read_pair(name, base, ours, theirs):
    import numpy as np
    try:
        return np.fromfile(base + ours, dtype=np.float32), np.fromfile(base + theirs, dtype=np.float32)
    except OSError as e:
        raise WorkerError(f'{name}: cannot compare {ours} with {theirs}: {e}') from e


def check_heads(args, detectors, facts):
    """Our heads' outputs (the activated detections) against PyTorch's: a difference means the two sides do not
    run the same graph. With training, the heads' gradients of the first step as well (the same loss): a slot whose
    overlap with a truth lies within rounding of ignore_thresh may be ignored on one side and not on the other, so
    the check is the share of gradient values that differ by more than --tolerance of the largest, which must stay
    below --loss-share."""
    import numpy as np
    for name, _, train in detectors:
        base = os.path.join(args.work, name)
        got, expected = read_pair(name, base, '.ours_heads', '.heads')
        facts[name]['check'] = sbs.relative_difference(got, expected)
        if not facts[name]['check'] <= args.tolerance:
            raise WorkerError(f'{name}: our heads differ from PyTorch by {facts[name]["check"]:.2e} of the largest '
                              'value: not the same graph')
        if not train:
            continue
        got, expected = read_pair(name, base, '.ours_deltas', '.deltas')
        if got.shape != expected.shape:
            raise WorkerError(f'{name}: {got.size} gradient values of ours against {expected.size} of PyTorch')
        off = np.abs(got - expected) > args.tolerance * max(1e-30, float(np.max(np.abs(expected))))
        facts[name]['loss_check'] = (float(np.mean(off)), sbs.relative_difference(got, expected))
        if not facts[name]['loss_check'][0] <= args.loss_share:
            raise WorkerError(f'{name}: {100 * facts[name]["loss_check"][0]:.3f} % of the heads\' gradients differ '
                              'from PyTorch\'s: not the same loss')


def cells_of(detectors, threads):
    cells = []
    for name, _, train in detectors:
        for pass_name in ('infer', 'train') if train else ('infer',):
            engines = ENGINES if pass_name == 'infer' else ('ours', 'torch')
            cells += [(name, pass_name, t, engines) for t in threads]
    return cells


def run_rounds(args, cells, workers):
    """times[cell index][engine] = one median per round."""
    times = [{e: [] for e in cell[3]} for cell in cells]
    for r in range(args.rounds):
        start = time.monotonic()
        shift = r * len(cells) // args.rounds
        for i in [(shift + k) % len(cells) for k in range(len(cells))]:
            name, pass_name, t, engines = cells[i]
            for e in [engines[(r + k) % len(engines)] for k in range(len(engines))]:
                # A moment for the previous engine's threads to stop spinning.
                time.sleep(args.settle)
                w = workers[(name, e)]
                w.send(f'run {pass_name} {t} {args.slice}')
                times[i][e].append(float(w.expect('result', args.run_timeout)['median_ms']))
        print(f'round {r + 1}/{args.rounds}: {time.monotonic() - start:.1f} s', file=sys.stderr)
    return times


def summarize(cells, times):
    rows = []
    for cell, t in zip(cells, times):
        refs = [e for e in cell[3] if e != 'ours']
        medians = {e: statistics.median(v) for e, v in t.items()}
        fastest = min(refs, key=lambda e: medians[e])
        ratios = [ours / t[fastest][r] for r, ours in enumerate(t['ours'])]
        quickest = [ours / min(t[e][r] for e in refs) for r, ours in enumerate(t['ours'])]
        rows.append({'detector': cell[0], 'pass': cell[1], 'threads': cell[2], 'median_ms': medians,
                     'rounds_ms': t, 'fastest': fastest, 'ratio': statistics.median(ratios), 'ratios': ratios,
                     'ratio_round_quickest': statistics.median(quickest)})
    return rows


def print_table(args, rows, facts, versions, load_start, load_end, seconds, stolen):
    print(f'Processor: {args.cpu}')
    print()
    print('| detector | pass | threads | Quillax | PyTorch | ONNX Runtime | OpenVINO | Quillax / fastest '
          '| per-round ratio, min-max |')
    print('|---|---|---|---|---|---|---|---|---|')
    for row in rows:
        cells = [f'{row["median_ms"][e]:.1f} ms' if e in row['median_ms'] else '-' for e in ENGINES]
        label = ('inference' if row['pass'] == 'infer'
                 else f'training step, batch {facts[row["detector"]]["batch"]}')
        print(f'| {row["detector"]} | {label} | {row["threads"]} | ' + ' | '.join(cells) +
              f' | {row["ratio"]:.2f} | {min(row["ratios"]):.2f}-{max(row["ratios"]):.2f} |')
    print()
    print('Versions: ' + ', '.join(f'{TITLES[e]} {v}' for e, v in versions.items()) + '; float32 everywhere.')
    print(f'Method: {args.rounds} interleaved rounds; in each, every engine is timed for about {args.slice} s per '
          'cell (at least 3 passes, unless they take over 10 slices and 5 s) after one untimed pass, in an order '
          "that rotates between rounds. Times: median over the rounds of each round's median (the minimum would "
          'reward whichever round an engine found quiet). Quillax / fastest: median over the rounds of the ratio '
          'to the fastest reference (the lowest of those times) in the same round; min-max: the range of those '
          'per-round ratios.')
    print('Against the quickest reference of each round instead (the least of several noisy times, below every '
          'engine\'s own where two run close): ' +
          ', '.join(f'{row["detector"]} {"inference" if row["pass"] == "infer" else "training"} {row["threads"]} '
                    f'{row["ratio_round_quickest"]:.2f}' for row in rows) + '.')
    print_load(load_start, load_end, seconds, stolen)
    for name, f in facts.items():
        print(f'{name}: heads against PyTorch differ by {f["check"]:.2e} of the largest value in Quillax, '
              f'{f["onnxruntime"]} in ONNX Runtime, {f["openvino"]} in OpenVINO.')
        if 'loss_check' in f:
            share, largest = f['loss_check']
            print(f'{name}: training with the heads\' own loss (12 random truths per picture); the heads\' '
                  f'gradients of the first step differ from PyTorch\'s in {100 * share:.3f} % of the values by '
                  f'more than {args.tolerance:g} of the largest (at most {largest:.2e} of it).')


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--ours', required=True, help='the quillax_side_by_side program')
    p.add_argument('--venv-python', required=True, help='the interpreter with ONNX Runtime and OpenVINO')
    p.add_argument('--work', required=True, help='folder for the weights, graphs, logs and results')
    p.add_argument('--detector', action='append', required=True, metavar='NAME:CFG[:train]')
    add_round_options(p, 0.5)
    p.add_argument('--tolerance', type=float, default=1e-3, help='largest difference of our heads from PyTorch')
    p.add_argument('--loss-share', type=float, default=1e-3,
                   help='largest share of the heads\' gradients that may differ from PyTorch\'s')
    p.add_argument('--load-timeout', type=float, default=900)
    p.add_argument('--run-timeout', type=float, default=600)
    p.add_argument('--cpu', default=processor_name())
    args = p.parse_args()
    check_round_options(p, args)
    args.sbs = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sbs.py')
    detectors = []
    for d in args.detector:
        parts = d.split(':')
        if len(parts) not in (2, 3) or (len(parts) == 3 and parts[2] not in ('', 'train')):
            p.error(f'--detector {d}: expected NAME:CFG or NAME:CFG:train')
        detectors.append((parts[0], parts[1], len(parts) == 3 and parts[2] == 'train'))

    with engine_processes() as workers:
        load_start = load_average()
        facts = start_workers(args, detectors, workers)
        check_heads(args, detectors, facts)
        versions = {}
        for (name, engine), w in workers.items():
            versions[engine] = w.fields.get('version', '?')
            if 'check' in w.fields:
                facts[name][engine] = w.fields['check']
        versions = {e: versions[e] for e in ENGINES if e != 'ours'}
        cells = cells_of(detectors, args.threads)
        start, ticks = time.monotonic(), processor_ticks()
        times = run_rounds(args, cells, workers)
        seconds, stolen = time.monotonic() - start, stolen_share(ticks, processor_ticks())
        load_end = load_average()
    rows = summarize(cells, times)
    write_json(os.path.join(args.work, 'rounds.json'),
               {'rows': rows, 'facts': facts, 'versions': versions, 'load_start': load_start,
                'load_end': load_end, 'seconds': seconds, 'stolen': stolen, 'rounds': args.rounds,
                'slice': args.slice})
    print_table(args, rows, facts, versions, load_start, load_end, seconds, stolen)


if __name__ == '__main__':
    main()
