#!/usr/bin/env python3
"""Per-layer times of one detector, ours against OpenVINO's, side by side.

OpenVINO's times come from its own profiling counters (PERF_COUNT) on the ONNX file that run.sh exports into
<build-dir>/side_by_side; ours from `quillax_side_by_side layers` on the weights run.sh wrote beside it (the
median of each layer over the runs, on the same thread count). OpenVINO folds batch normalization and the
activation into the convolution and may merge other nodes, so a convolution is matched by its index among the
cfg's convolutions (the exported node names carry it: /convs.N/...), and every other node is summed by kind. Our
layers run as network_predict runs them: a shortcut joined to the convolution before it shows 0 ms (its sum is in
that convolution's time), as does a route whose next layer reads its input in place.

Usage (run with the virtual environment's python, which has OpenVINO):
  layers.py --cfg detect416_groups.cfg --onnx <build>/side_by_side/small.onnx \
            --weights <build>/side_by_side/small.weights --ours <build>/bench/quillax_side_by_side
  [--threads 1] [--runs 200]
"""
import argparse
import collections
import re
import statistics
import subprocess


def cfg_sections(path):
    kinds = []
    for line in open(path):
        line = line.split('#', 1)[0].strip()
        if line.startswith('['):
            kinds.append(line.strip('[]'))
    return kinds[1:]  # without [net]


def openvino_times(onnx, threads, runs):
    """Median real time in ms per executed node, in execution order: [(name, type, exec_type, ms)]."""
    import numpy as np
    import openvino as ov
    core = ov.Core()
    model = core.read_model(onnx)
    compiled = core.compile_model(model, 'CPU', {
        'PERF_COUNT': 'YES', 'INFERENCE_NUM_THREADS': threads, 'PERFORMANCE_HINT': 'LATENCY', 'NUM_STREAMS': 1,
        'INFERENCE_PRECISION_HINT': 'f32'})
    request = compiled.create_infer_request()
    shape = [int(d) for d in compiled.inputs[0].shape]
    x = np.random.default_rng(1).random(shape, dtype=np.float32)
    for _ in range(10):
        request.infer({0: x})
    samples = collections.OrderedDict()
    totals = []
    for _ in range(runs):
        request.infer({0: x})
        total = 0.0
        for info in request.get_profiling_info():
            if info.status != info.Status.EXECUTED:
                continue
            ms = info.real_time.total_seconds() * 1e3
            total += ms
            samples.setdefault((info.node_name, info.node_type, info.exec_type), []).append(ms)
        totals.append(total)
    rows = [(n, t, e, statistics.median(v)) for (n, t, e), v in samples.items()]
    return rows, statistics.median(totals)


def ours_times(program, cfg, weights, threads, runs, kinds):
    """Our per-layer medians in ms: {layer index: ms}, and the median whole pass."""
    out = subprocess.run([program, 'layers', cfg, weights, str(threads), str(runs)], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    layers, total = {}, None
    for line in out.splitlines():
        words = line.split()
        if len(words) == 4 and words[0] == 'layer':
            layers[int(words[1])] = float(words[3])
        elif len(words) == 2 and words[0] == 'total':
            total = float(words[1])
    if len(layers) != len(kinds) or total is None:
        raise SystemExit(f'{program} layers: {len(layers)} layers, the cfg has {len(kinds)}')
    return layers, total


def node_kind(node_type):
    t = node_type.lower()
    for k in ('convolution', 'pooling', 'concat', 'split', 'strided', 'slice', 'interpolate', 'reorder',
              'eltwise', 'input', 'output'):
        if k in t:
            return k
    return t


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--cfg', required=True)
    p.add_argument('--onnx', required=True)
    p.add_argument('--weights', required=True, help='the weights run.sh wrote for the ONNX graph')
    p.add_argument('--ours', required=True, help='the quillax_side_by_side program')
    p.add_argument('--threads', type=int, default=1)
    p.add_argument('--runs', type=int, default=200)
    p.add_argument('--nodes', action='store_true', help='also list every OpenVINO node')
    args = p.parse_args()

    kinds = cfg_sections(args.cfg)
    ours, ours_total = ours_times(args.ours, args.cfg, args.weights, args.threads, args.runs, kinds)
    rows, ov_total = openvino_times(args.onnx, args.threads, args.runs)

    conv_layer = [i for i, k in enumerate(kinds) if k in ('convolutional', 'conv')]
    ov_conv = collections.defaultdict(float)
    ov_other = collections.defaultdict(float)
    for name, ntype, exec_type, ms in rows:
        m = re.search(r'convs\.(\d+)', name)
        if m and 'onv' in ntype:
            ov_conv[conv_layer[int(m.group(1))]] += ms
        else:
            ov_other[node_kind(ntype)] += ms
    if args.nodes:
        for name, ntype, exec_type, ms in rows:
            print(f'  {ms:8.3f}  {ntype:16s} {exec_type:28s} {name}')

    print(f'{"layer":>5s} {"kind":14s} {"ours ms":>8s} {"OV ms":>8s} {"ours-OV":>8s}')
    ours_other = collections.defaultdict(float)
    for i, k in enumerate(kinds):
        if i in ov_conv or k in ('convolutional', 'conv'):
            ov = ov_conv.get(i, 0.0)
            print(f'{i:5d} {k:14s} {ours[i]:8.3f} {ov:8.3f} {ours[i] - ov:+8.3f}')
        else:
            ours_other[k] += ours[i]
    print('other layers, summed by kind:')
    for k, v in sorted(ours_other.items()):
        print(f'  ours {k:14s} {v:8.3f}')
    for k, v in sorted(ov_other.items()):
        print(f'  OV   {k:14s} {v:8.3f}')
    print(f'total: ours {ours_total:.3f} ms (sum of layer medians {sum(ours.values()):.3f}), '
          f'OV {ov_total:.3f} ms (median of node sums)')


if __name__ == '__main__':
    main()
