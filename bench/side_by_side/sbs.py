"""The reference side of the side-by-side benchmark.

torch   (Debian's python3 with python3-torch): builds the graph of one of our cfg files in PyTorch, writes
        random weights in our weights-file format, exports the graph to ONNX, writes the heads' inputs for one
        input, and times inference (batch 1) and, for a cfg given with --train, one training step.
engines (the benchmark's own virtual environment): times the ONNX graph in ONNX Runtime and OpenVINO.
table   merges the timings of every engine with ours and prints the table with the ratios.

Every engine runs in float32; the heads' inputs are the graph's outputs.
"""
import argparse
import json
import math
import os
import statistics
import sys
import time


def read_cfg(path):
    sections = []
    for raw in open(path):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        if line.startswith('['):
            sections.append({'type': line.strip('[]'), 'options': {}})
        else:
            key, value = line.split('=', 1)
            sections[-1]['options'][key.strip()] = value.strip()
    return sections


def timed(fn, seconds):
    """Median and best milliseconds of fn over about `seconds`, after two warm-up calls (3 to 200 calls)."""
    for _ in range(2):
        fn()
    times = []
    while len(times) < 3 or (sum(times) < seconds * 1000 and len(times) < 200):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return {'median_ms': statistics.median(times), 'min_ms': min(times)}


def input_shape(net, batch):
    return (batch, int(net.get('channels', 3)), int(net['height']), int(net['width']))


# ---- PyTorch ----

def build_torch(sections):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    def activation(name, x):
        if name == 'leaky':
            return F.leaky_relu(x, 0.1)
        if name == 'mish':
            # Written out so that every ONNX opset and converter takes it.
            return x * torch.tanh(F.softplus(x))
        if name == 'logistic':
            return torch.sigmoid(x)
        if name == 'linear':
            return x
        raise SystemExit(f'activation {name} is not in the benchmark graph builder')

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            net = sections[0]['options']
            channels = int(net.get('channels', 3))
            h, w = int(net['height']), int(net['width'])
            self.plan = []
            self.convs = nn.ModuleList()
            shapes = []
            for s in sections[1:]:
                o, kind = s['options'], s['type']
                index = len(shapes)

                def ref(v):
                    v = int(v)
                    return index + v if v < 0 else v
                if kind in ('convolutional', 'conv'):
                    n, size = int(o['filters']), int(o.get('size', 1))
                    stride, groups = int(o.get('stride', 1)), int(o.get('groups', 1))
                    pad = size // 2 if int(o.get('pad', 0)) else int(o.get('padding', 0))
                    bn = int(o.get('batch_normalize', 0))
                    conv = nn.Conv2d(channels, n, size, stride, pad, groups=groups, bias=not bn)
                    norm = nn.BatchNorm2d(n, eps=1e-5, momentum=0.1) if bn else None
                    self.convs.append(nn.ModuleList([conv] + ([norm] if norm else [])))
                    self.plan.append(('conv', len(self.convs) - 1, o.get('activation', 'logistic')))
                    h, w, channels = (h + 2 * pad - size) // stride + 1, (w + 2 * pad - size) // stride + 1, n
                elif kind in ('maxpool', 'max'):
                    stride = int(o.get('stride', 1))
                    size = int(o.get('size', stride))
                    pad = int(o.get('padding', size - 1))
                    self.plan.append(('maxpool', size, stride, pad // 2, pad - pad // 2))
                    h, w = (h + pad - size) // stride + 1, (w + pad - size) // stride + 1
                elif kind == 'route':
                    layers = [ref(v) for v in o['layers'].split(',')]
                    groups, gid = int(o.get('groups', 1)), int(o.get('group_id', 0))
                    parts = []
                    for i in layers:
                        c = shapes[i][0] // groups
                        parts.append((i, gid * c, c))
                    self.plan.append(('route', parts))
                    channels = sum(p[2] for p in parts)
                    h, w = shapes[layers[0]][1], shapes[layers[0]][2]
                elif kind == 'shortcut':
                    src = ref(o['from'])
                    if shapes[src] != (channels, h, w):
                        raise SystemExit('the benchmark graph builder takes shortcuts of equal shapes only')
                    self.plan.append(('shortcut', src, o.get('activation', 'linear')))
                elif kind == 'upsample':
                    stride = int(o.get('stride', 2))
                    self.plan.append(('upsample', stride))
                    h, w = h * stride, w * stride
                elif kind == 'vorn':
                    self.plan.append(('head',))
                else:
                    raise SystemExit(f'[{kind}] is not in the benchmark graph builder')
                shapes.append((channels, h, w))

        def forward(self, x):
            outputs, heads = [], []
            for step in self.plan:
                kind = step[0]
                if kind == 'conv':
                    mods = self.convs[step[1]]
                    y = mods[0](x)
                    if len(mods) > 1:
                        y = mods[1](y)
                    x = activation(step[2], y)
                elif kind == 'maxpool':
                    _, size, stride, left, right = step
                    if left != right:
                        x = F.pad(x, (left, right, left, right), value=float('-inf'))
                        x = F.max_pool2d(x, size, stride)
                    else:
                        x = F.max_pool2d(x, size, stride, left)
                elif kind == 'route':
                    parts = [outputs[i][:, a:a + c] for i, a, c in step[1]]
                    x = parts[0] if len(parts) == 1 else torch.cat(parts, 1)
                elif kind == 'shortcut':
                    x = activation(step[2], x + outputs[step[1]])
                elif kind == 'upsample':
                    x = F.interpolate(x, scale_factor=step[1], mode='nearest')
                elif kind == 'head':
                    heads.append(x)
                outputs.append(x)
            return tuple(heads)

    return Net()


def randomize_and_write_weights(model, path, seed):
    """Random parameters that keep the activations in a sane range, written in our weights-file order: per
    convolution the biases (with batch normalization: its biases, scales, rolling mean and rolling variance),
    then the filters, filter after filter."""
    import numpy as np
    import torch
    gen = torch.Generator().manual_seed(seed)
    with open(path + '.tmp', 'wb') as f:
        np.array([0, 2, 5], dtype=np.int32).tofile(f)
        np.array([0], dtype=np.uint64).tofile(f)
        with torch.no_grad():
            for mods in model.convs:
                conv = mods[0]
                fan_in = conv.weight[0].numel()
                conv.weight.copy_(torch.randn(conv.weight.shape, generator=gen) * math.sqrt(1.0 / fan_in))
                n = conv.out_channels
                uniform = lambda lo, hi: lo + (hi - lo) * torch.rand(n, generator=gen)
                if len(mods) > 1:
                    bn = mods[1]
                    bn.bias.copy_(uniform(-0.1, 0.1))
                    bn.weight.copy_(uniform(0.5, 1.0))
                    bn.running_mean.copy_(uniform(-0.1, 0.1))
                    bn.running_var.copy_(uniform(0.5, 1.5))
                    for t in (bn.bias, bn.weight, bn.running_mean, bn.running_var):
                        t.numpy().astype(np.float32).tofile(f)
                else:
                    conv.bias.copy_(uniform(-0.1, 0.1))
                    conv.bias.numpy().astype(np.float32).tofile(f)
                conv.weight.numpy().astype(np.float32).tofile(f)
    os.replace(path + '.tmp', path)


def run_torch(args):
    import numpy as np
    import torch
    torch.manual_seed(0)
    sections = read_cfg(args.cfg)
    net = sections[0]['options']
    model = build_torch(sections).float()
    randomize_and_write_weights(model, args.weights, 7)
    model.eval()
    shape = input_shape(net, 1)
    x = torch.rand(shape, generator=torch.Generator().manual_seed(3))
    np.asarray(x.numpy(), dtype=np.float32).tofile(args.input)
    with torch.inference_mode():
        heads = model(x)
        np.concatenate([h.numpy().ravel() for h in heads]).astype(np.float32).tofile(args.heads)
    torch.onnx.export(model, x, args.onnx + '.tmp', opset_version=13, input_names=['input'],
                      output_names=[f'head{i}' for i in range(len(heads))], do_constant_folding=True)
    os.replace(args.onnx + '.tmp', args.onnx)

    results = {'version': torch.__version__}
    for threads in args.threads:
        torch.set_num_threads(threads)
        with torch.inference_mode():
            results[f'infer_{threads}'] = timed(lambda: model(x), args.seconds)
    if args.train:
        batch = int(net.get('batch', 1)) // max(1, int(net.get('subdivisions', 1)))
        xb = torch.rand(input_shape(net, batch), generator=torch.Generator().manual_seed(4))
        model.train()
        rate = float(net.get('learning_rate', 0.001))
        opt = torch.optim.SGD(model.parameters(), lr=rate / batch, momentum=float(net.get('momentum', 0.9)),
                              weight_decay=float(net.get('decay', 0.0005)) * batch)

        def step():
            opt.zero_grad(set_to_none=False)
            loss = sum(0.5 * (h * h).sum() for h in model(xb))
            loss.backward()
            opt.step()
        for threads in args.threads:
            torch.set_num_threads(threads)
            results[f'train_{threads}'] = timed(step, args.seconds)
        results['train_batch'] = batch
    json.dump(results, open(args.out, 'w'), indent=1)


# ---- ONNX Runtime and OpenVINO ----

def run_engines(args):
    import numpy as np
    import onnxruntime as ort
    import openvino as ov
    results = {'onnxruntime_version': ort.__version__, 'openvino_version': ov.__version__}
    shape = tuple(args.shape)
    x = np.fromfile(args.input, dtype=np.float32).reshape(shape)
    expected = np.fromfile(args.heads, dtype=np.float32)
    for threads in args.threads:
        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        sess = ort.InferenceSession(args.onnx, so, providers=['CPUExecutionProvider'])
        feed = {'input': x}
        got = np.concatenate([h.ravel() for h in sess.run(None, feed)])
        results[f'onnxruntime_check_{threads}'] = relative_difference(got, expected)
        results[f'onnxruntime_{threads}'] = timed(lambda: sess.run(None, feed), args.seconds)

        core = ov.Core()
        compiled = core.compile_model(core.read_model(args.onnx), 'CPU', {
            'INFERENCE_NUM_THREADS': threads, 'PERFORMANCE_HINT': 'LATENCY', 'NUM_STREAMS': 1,
            'INFERENCE_PRECISION_HINT': 'f32'})
        request = compiled.create_infer_request()
        request.infer({0: x})
        got = np.concatenate([request.get_output_tensor(i).data.ravel() for i in range(len(compiled.outputs))])
        results[f'openvino_check_{threads}'] = relative_difference(got, expected)
        results[f'openvino_{threads}'] = timed(lambda: request.infer({0: x}), args.seconds)
    json.dump(results, open(args.out, 'w'), indent=1)


def relative_difference(got, expected):
    """Largest difference relative to the largest magnitude of the expected values."""
    import numpy as np
    if got.shape != expected.shape:
        return float('inf')
    return float(np.max(np.abs(got - expected)) / max(1e-30, float(np.max(np.abs(expected)))))


# ---- the table ----

def run_table(args):
    rows = []
    print(f'Processor: {args.cpu}')
    print()
    print('| detector | pass | threads | Quillax | PyTorch | ONNX Runtime | OpenVINO | Quillax / fastest |')
    print('|---|---|---|---|---|---|---|---|')
    versions = {}
    for name in args.names:
        ours = json.load(open(os.path.join(args.dir, f'{name}.ours.json')))
        torch_r = json.load(open(os.path.join(args.dir, f'{name}.torch.json')))
        eng = json.load(open(os.path.join(args.dir, f'{name}.engines.json')))
        versions = {'PyTorch': torch_r['version'], 'ONNX Runtime': eng['onnxruntime_version'],
                    'OpenVINO': eng['openvino_version']}
        for pass_name in ('infer', 'train'):
            for t in args.threads:
                key = f'{pass_name}_{t}'
                if key not in ours:
                    continue
                q = ours[key]['median_ms']
                refs = [torch_r.get(key, {}).get('median_ms')]
                if pass_name == 'infer':
                    refs += [eng[f'onnxruntime_{t}']['median_ms'], eng[f'openvino_{t}']['median_ms']]
                else:
                    refs += [None, None]
                fastest = min(r for r in refs if r is not None)
                cells = [f'{r:.1f} ms' if r is not None else '-' for r in refs]
                label = 'inference' if pass_name == 'infer' else f'training step, batch {torch_r["train_batch"]}'
                print(f'| {name} | {label} | {t} | {q:.1f} ms | ' + ' | '.join(cells) + f' | {q / fastest:.2f} |')
        check = ours.get('check')
        if check is not None:
            rows.append(f'{name}: heads of Quillax against PyTorch differ by {check:.2e} of the largest value; '
                        f'ONNX Runtime {eng["onnxruntime_check_1"]:.2e}, OpenVINO {eng["openvino_check_1"]:.2e}')
    print()
    print('Versions: ' + ', '.join(f'{k} {v}' for k, v in versions.items()) + '; medians, float32 everywhere.')
    for r in rows:
        print(r)


def compare(args):
    import numpy as np
    got = np.fromfile(args.got, dtype=np.float32)
    expected = np.fromfile(args.heads, dtype=np.float32)
    d = json.load(open(args.out))
    d['check'] = relative_difference(got, expected)
    json.dump(d, open(args.out, 'w'), indent=1)
    if d['check'] > args.tolerance:
        sys.exit(f'the heads differ from PyTorch by {d["check"]:.2e} of the largest value: not the same graph')


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest='command', required=True)
    t = sub.add_parser('torch')
    for a in ('cfg', 'weights', 'onnx', 'input', 'heads', 'out'):
        t.add_argument('--' + a, required=True)
    t.add_argument('--train', action='store_true')
    e = sub.add_parser('engines')
    for a in ('onnx', 'input', 'heads', 'out'):
        e.add_argument('--' + a, required=True)
    e.add_argument('--shape', type=int, nargs=4, required=True)
    for q in (t, e):
        q.add_argument('--threads', type=int, nargs='+', default=[1, 8])
        q.add_argument('--seconds', type=float, default=3)
    c = sub.add_parser('compare')
    for a in ('got', 'heads', 'out'):
        c.add_argument('--' + a, required=True)
    c.add_argument('--tolerance', type=float, default=1e-3)
    s = sub.add_parser('table')
    s.add_argument('--dir', required=True)
    s.add_argument('--names', nargs='+', required=True)
    s.add_argument('--threads', type=int, nargs='+', default=[1, 8])
    s.add_argument('--cpu', default='')
    args = p.parse_args()
    {'torch': run_torch, 'engines': run_engines, 'table': run_table, 'compare': compare}[args.command](args)


if __name__ == '__main__':
    main()
