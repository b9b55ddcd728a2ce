"""The engines' side of the side-by-side benchmark: one long-lived process per engine and detector.

torch-serve (Debian's python3 with python3-torch): builds the graph of one of our cfg files in PyTorch, writes
            random weights in our weights-file format, exports the graph to ONNX, writes one input and the heads'
            inputs for it, then times inference (batch 1) and, with --train, one training step with the heads' own
            loss (vorn_loss) on random truth boxes; it writes that step's input, the boxes and the heads' gradients
            for the check that our step computes the same loss.
ort-serve   (the benchmark's own virtual environment): the ONNX graph in ONNX Runtime, one session per thread count.
ov-serve    (the same environment): the ONNX graph in OpenVINO, one compiled model per thread count.

Each process loads and warms up once, prints "ready key=value ...", then answers every line
"run infer|train THREADS SECONDS" of its standard input with one line "result median_ms=... min_ms=... passes=..."
(or "error <why>") until "quit" or the end of its input; sbs_rounds.py drives them, and our own side is
qx_time.cpp with the same protocol (serve_protocol.h). A measurement runs one untimed pass (caches and thread
pools come back from whatever ran before), then timed passes until SECONDS are spent, at least 3 (unless they
take more than 10 times SECONDS and at least 5 s) and at most 200.
Every engine runs in float32. Inference ends, as ours does, with the heads' activation (the logistic on every
entry of an anchor's slot but the box's width and height): those activated heads are the exported graph's outputs.
Training takes the heads' inputs, which its loss activates itself.
"""
import argparse
import copy
import ctypes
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


def openblas_threads():
    """The thread-count setter of the OpenBLAS this process has loaded, or None: Debian's PyTorch multiplies on
    OpenBLAS (pthreads build), whose thread count torch.set_num_threads does not reach."""
    for line in open('/proc/self/maps'):
        path = line.split()[-1]
        if 'openblas' in path and '.so' in os.path.basename(path):
            setter = getattr(ctypes.CDLL(path), 'openblas_set_num_threads', None)
            if setter is not None:
                return setter
    return None


def timed_slice(fn, seconds):
    """Median and best milliseconds of fn over about `seconds`, after one untimed call: 3 to 200 timed calls, but
    fewer than 3 once they take longer than 10 slices (at least 5 s), so that an engine slowed a hundredfold by an
    overloaded machine does not hold the run for minutes."""
    fn()
    times = []
    cap_ms = max(10 * seconds, 5) * 1000
    while not enough(len(times), sum(times), seconds * 1000, cap_ms):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return {'median_ms': statistics.median(times), 'min_ms': min(times), 'passes': len(times)}


# Only the protocol lines reach standard output: set_protocol_apart() moves everything else that the process
# writes there (the libraries' reports, at the C level too) to standard error.
PROTOCOL = sys.stdout


def set_protocol_apart():
    """Keeps standard output for the protocol's lines, written through PROTOCOL; whatever else is written there
    goes to standard error."""
    global PROTOCOL
    PROTOCOL = os.fdopen(os.dup(1), 'w', buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr


def enough(passes, spent_ms, slice_ms, cap_ms):
    """The rule of every engine's timer (serve_protocol.h has the same for ours)."""
    return (passes >= 200 or (passes >= 3 and spent_ms >= slice_ms)
            or (passes >= 1 and spent_ms >= cap_ms))


def serve(passes, ready):
    """The line protocol. passes maps a pass name to fn(threads, seconds) -> timing; ready holds the fields of the
    ready line."""
    out = PROTOCOL
    out.write('ready ' + ' '.join(f'{k}={v}' for k, v in ready.items()) + '\n')
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words == ['quit']:
            break
        try:
            command, pass_name, threads, seconds = words[0], words[1], int(words[2]), float(words[3])
            if command != 'run' or pass_name not in passes or threads < 1 or seconds < 0:
                raise ValueError
        except (ValueError, IndexError):
            out.write(f'error cannot do "{line.strip()}": expected run {"|".join(passes)} THREADS SECONDS\n')
            continue
        t = passes[pass_name](threads, seconds)
        out.write(f'result median_ms={t["median_ms"]:.4f} min_ms={t["min_ms"]:.4f} passes={t["passes"]}\n')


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
            self.heads = []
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
                    self.heads.append(head_options(o, len(shapes)))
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

def detections(model):
    """The inference graph: the model's heads as a detector's [vorn] layers give them, each head's input with the
    logistic on every entry of an anchor's slot (x, y, objectness, classes) but the box's width and height (2, 3),
    which stay raw. The choice of entries is one constant mask per head, applied with `where`."""
    import torch
    from torch import nn

    class Detections(nn.Module):
        def __init__(self):
            super().__init__()
            self.model = model
            for k, head in enumerate(model.heads):
                entries = 5 + head['classes']
                keep_raw = torch.tensor([e % entries in (2, 3) for e in range(len(head['mask']) * entries)])
                self.register_buffer(f'raw{k}', keep_raw.view(1, -1, 1, 1))

        def forward(self, x):
            return tuple(torch.where(getattr(self, f'raw{k}'), h, torch.sigmoid(h))
                         for k, h in enumerate(self.model(x)))
    return Detections().eval()


def head_options(o, index):
    """What the loss needs of a [vorn] section, with the library's defaults. The port covers the options the
    benchmark cfgs use: any other is refused rather than computed differently."""
    supported = {'mask', 'anchors', 'classes', 'num', 'ignore_thresh', 'truth_thresh', 'iou_normalizer',
                 'obj_normalizer', 'cls_normalizer', 'max'}
    extra = sorted(set(o) - supported)
    if extra:
        raise SystemExit(f'[vorn] at {index}: the benchmark loss does not take {", ".join(extra)}')
    anchors = [float(v) for v in o['anchors'].split(',')]
    total = int(o.get('num', 1))
    mask = [int(v) for v in o['mask'].split(',')] if 'mask' in o else list(range(total))
    if float(o.get('truth_thresh', 1)) < 1:
        raise SystemExit(f'[vorn] at {index}: the benchmark loss takes truth_thresh = 1 only')
    return {'mask': mask, 'anchors': [(anchors[2 * k], anchors[2 * k + 1]) for k in range(total)],
            'classes': int(o.get('classes', 20)), 'ignore_thresh': float(o.get('ignore_thresh', 0.5)),
            'iou_normalizer': float(o.get('iou_normalizer', 0.75)),
            'obj_normalizer': float(o.get('obj_normalizer', 1)), 'cls_normalizer': float(o.get('cls_normalizer', 1))}


def random_truths(batch, per_image, classes, seed):
    """Truth boxes (batch, per_image, 5): x, y, w, h, class; centres in [0.05, 0.95], sides in [0.02, 0.6] (the
    law of bench_step::random_truths in training_step_timing.h)."""
    import torch
    g = torch.Generator().manual_seed(seed)
    centre = 0.05 + 0.9 * torch.rand(batch, per_image, 2, generator=g)
    side = 0.02 + 0.58 * torch.rand(batch, per_image, 2, generator=g)
    cls = torch.randint(0, classes, (batch, per_image, 1), generator=g).float()
    return torch.cat([centre, side, cls], 2)


def overlap(a, b):
    """Intersection over union of boxes (x, y, w, h) in the last dimension, broadcast."""
    import torch
    w = (torch.min(a[..., 0] + a[..., 2] / 2, b[..., 0] + b[..., 2] / 2)
         - torch.max(a[..., 0] - a[..., 2] / 2, b[..., 0] - b[..., 2] / 2)).clamp(min=0)
    h = (torch.min(a[..., 1] + a[..., 3] / 2, b[..., 1] + b[..., 3] / 2)
         - torch.max(a[..., 1] - a[..., 3] / 2, b[..., 1] - b[..., 3] / 2)).clamp(min=0)
    inter = w * h
    union = a[..., 2] * a[..., 3] + b[..., 2] * b[..., 3] - inter
    return torch.where(union > 0, inter / union, torch.zeros_like(union))


def vorn_loss(x, head, truths, net_w, net_h):
    """The anchor-based head's training loss (squared-error boxes, the library's default) in torch, written so
    that its gradient with respect to the head's input x (batch, n * (5 + classes), h, w) is minus the delta our
    [vorn] layer computes:
    - every slot's objectness is pushed to 0 (logistic cross-entropy, gradient sigmoid - 0) unless its predicted
      box overlaps a truth by more than ignore_thresh while one of its class outputs passes 0.25;
    - each truth is learnt by the slot of the anchor whose shape fits it best (if that anchor is the head's), at
      the cell of its centre: objectness to 1, its class to 1 and the others to 0 (logistic cross-entropy), x and
      y towards the centre's place in the cell (cross-entropy on the logistic, gradient sigmoid - target), w and
      h towards the log of the size over the anchor (squared error), both weighted by (2 - w h) iou_normalizer;
      two truths on one slot add their box terms and share the slot's class targets.
    The targets and masks are computed without gradient, as ours are."""
    import torch
    import torch.nn.functional as F
    batch, _, gh, gw = x.shape
    n, classes = len(head['mask']), head['classes']
    z = x.view(batch, n, 5 + classes, gh, gw)
    with torch.no_grad():
        s = torch.sigmoid(z)
        anchors = torch.tensor([head['anchors'][k] for k in head['mask']])
        cols = torch.arange(gw).view(1, 1, 1, gw).float()
        rows = torch.arange(gh).view(1, 1, gh, 1).float()
        pred = torch.stack([(cols + s[:, :, 0]) / gw, (rows + s[:, :, 1]) / gh,
                            torch.exp(z[:, :, 2]) * anchors[:, 0].view(1, n, 1, 1) / net_w,
                            torch.exp(z[:, :, 3]) * anchors[:, 1].view(1, n, 1, 1) / net_h], -1)
        # A picture's truths end at the first with x = 0.
        valid = torch.cumprod((truths[:, :, 0] != 0).int(), 1).bool()
        ious = overlap(pred.unsqueeze(4), truths[:, None, None, None, :, :4])
        ious = torch.where(valid[:, None, None, None, :], ious, torch.zeros_like(ious))
        class_seen = (s[:, :, 5:] > 0.25).any(2)
        ignore = class_seen & (ious.max(4).values > head['ignore_thresh'])
        obj_weight = (~ignore).float()
        obj_target = torch.zeros(batch, n, gh, gw)
        cls_target = torch.zeros(batch, n, classes, gh, gw)
        cls_weight = torch.zeros(batch, n, gh, gw)
        box_a = torch.zeros(batch, n, 4, gh, gw)  # sum of the weights of the slot's box terms
        box_b = torch.zeros(batch, n, 4, gh, gw)  # sum of weight x target
        all_anchors = torch.tensor(head['anchors'])
        b_idx, t_idx = valid.nonzero(as_tuple=True)
        t = truths[b_idx, t_idx]
        shapes = torch.stack([torch.zeros_like(t[:, 0]), torch.zeros_like(t[:, 0]), t[:, 2], t[:, 3]], 1)
        anchor_boxes = torch.cat([torch.zeros(len(all_anchors), 2), all_anchors / torch.tensor([net_w, net_h])], 1)
        best = overlap(shapes[:, None, :], anchor_boxes[None, :, :]).argmax(1)
        slot_of = torch.full((len(all_anchors),), -1, dtype=torch.long)
        for slot, k in reversed(list(enumerate(head['mask']))):
            slot_of[k] = slot
        slot = slot_of[best]
        mine = slot >= 0
        b_idx, t, slot, best = b_idx[mine], t[mine], slot[mine], best[mine]
        i = (t[:, 0] * gw).clamp(0, gw - 1).long()
        j = (t[:, 1] * gh).clamp(0, gh - 1).long()
        weight = (2 - t[:, 2] * t[:, 3]) * head['iou_normalizer']
        targets = torch.stack([t[:, 0] * gw - i, t[:, 1] * gh - j,
                               torch.log(t[:, 2] * net_w / all_anchors[best, 0]),
                               torch.log(t[:, 3] * net_h / all_anchors[best, 1])], 1)
        for k in range(4):
            kk = torch.full_like(slot, k)
            box_a.index_put_((b_idx, slot, kk, j, i), weight, accumulate=True)
            box_b.index_put_((b_idx, slot, kk, j, i), weight * targets[:, k], accumulate=True)
        obj_target[b_idx, slot, j, i] = 1
        obj_weight[b_idx, slot, j, i] = 1
        cls_weight[b_idx, slot, j, i] = 1
        cls_target[b_idx, slot, t[:, 4].long(), j, i] = 1

    def logistic_xent(logit, target):
        return F.softplus(logit) - target * logit
    loss = head['obj_normalizer'] * (obj_weight * logistic_xent(z[:, :, 4], obj_target)).sum()
    loss = loss + (cls_weight.unsqueeze(2) * logistic_xent(z[:, :, 5:], cls_target)).sum()
    loss = loss + (box_a[:, :, :2] * F.softplus(z[:, :, :2]) - box_b[:, :, :2] * z[:, :, :2]).sum()
    loss = loss + (0.5 * box_a[:, :, 2:4] * z[:, :, 2:4] ** 2 - box_b[:, :, 2:4] * z[:, :, 2:4]).sum()
    return loss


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


def torch_serve(args):
    import numpy as np
    import torch
    torch.manual_seed(0)
    sections = read_cfg(args.cfg)
    net = sections[0]['options']
    model = build_torch(sections).float()
    randomize_and_write_weights(model, args.weights, 7)
    model.eval()
    detector = detections(model)
    x = torch.rand(input_shape(net, 1), generator=torch.Generator().manual_seed(3))
    write_floats(args.input, x.numpy())
    with torch.inference_mode():
        heads = detector(x)
        write_floats(args.heads, np.concatenate([h.numpy().ravel() for h in heads]))
    torch.onnx.export(detector, x, args.onnx + '.tmp', opset_version=13, input_names=['input'],
                      output_names=[f'head{i}' for i in range(len(heads))], do_constant_folding=True)
    os.replace(args.onnx + '.tmp', args.onnx)

    def infer(threads, seconds):
        torch.set_num_threads(threads)
        with torch.inference_mode():
            return timed_slice(lambda: detector(x), seconds)
    passes = {'infer': infer}
    ready = {'version': torch.__version__, 'batch': 0}
    if args.train:
        # A copy of its own: the updates must not reach the weights that inference runs with.
        trained = copy.deepcopy(model).train()
        batch = int(net.get('batch', 1)) // max(1, int(net.get('subdivisions', 1)))
        xb = torch.rand(input_shape(net, batch), generator=torch.Generator().manual_seed(4))
        truths = random_truths(batch, 12, trained.heads[0]['classes'], 5)
        net_w, net_h = int(net['width']), int(net['height'])

        def loss_of(heads):
            return sum(vorn_loss(h, spec, truths, net_w, net_h) for h, spec in zip(heads, trained.heads))
        write_floats(args.train_input, xb.numpy())
        write_floats(args.truths, truths.numpy())
        # The first step's gradients at the heads, before any update, negated as our deltas are.
        heads = trained(xb)
        grads = torch.autograd.grad(loss_of(heads), heads)
        write_floats(args.deltas, np.concatenate([-g.numpy().ravel() for g in grads]))
        rate = float(net.get('learning_rate', 0.001))
        opt = torch.optim.SGD(trained.parameters(), lr=rate / batch, momentum=float(net.get('momentum', 0.9)),
                              weight_decay=float(net.get('decay', 0.0005)) * batch)

        def step():
            opt.zero_grad(set_to_none=False)
            loss_of(trained(xb)).backward()
            opt.step()

        def train(threads, seconds):
            torch.set_num_threads(threads)
            return timed_slice(step, seconds)
        passes['train'] = train
        ready['batch'] = batch
    serve(passes, ready)


def write_floats(path, array):
    import numpy as np
    np.asarray(array, dtype=np.float32).tofile(path + '.tmp')
    os.replace(path + '.tmp', path)


# ---- ONNX Runtime and OpenVINO ----

def engine_serve(args, make):
    """Serves the engine that make(threads) builds, as fn() -> the graph's outputs, one per thread count; its
    check is the largest difference from PyTorch's heads over the thread counts."""
    import numpy as np
    x = np.fromfile(args.input, dtype=np.float32).reshape(tuple(args.shape))
    expected = np.fromfile(args.heads, dtype=np.float32)
    runs, check = {}, 0.0
    for threads in args.threads:
        fn = make(threads, x)
        got = np.concatenate([np.asarray(h).ravel() for h in fn()])
        check = max(check, relative_difference(got, expected))
        runs[threads] = fn

    def infer(threads, seconds):
        if threads not in runs:
            runs[threads] = make(threads, x)
        return timed_slice(runs[threads], seconds)
    return infer, check


def ort_serve(args):
    import onnxruntime as ort

    def make(threads, x):
        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        sess = ort.InferenceSession(args.onnx, so, providers=['CPUExecutionProvider'])
        feed = {'input': x}
        return lambda: sess.run(None, feed)
    infer, check = engine_serve(args, make)
    serve({'infer': infer}, {'version': ort.__version__, 'check': f'{check:.3e}'})


def ov_serve(args):
    import openvino as ov
    core = ov.Core()

    def make(threads, x):
        compiled = core.compile_model(core.read_model(args.onnx), 'CPU', {
            'INFERENCE_NUM_THREADS': threads, 'PERFORMANCE_HINT': 'LATENCY', 'NUM_STREAMS': 1,
            'INFERENCE_PRECISION_HINT': 'f32'})
        request = compiled.create_infer_request()
        outputs = len(compiled.outputs)

        def run():
            request.infer({0: x})
            return [request.get_output_tensor(i).data for i in range(outputs)]
        return run
    infer, check = engine_serve(args, make)
    serve({'infer': infer}, {'version': ov.__version__, 'check': f'{check:.3e}'})


def relative_difference(got, expected):
    """Largest difference relative to the largest magnitude of the expected values."""
    import numpy as np
    if got.shape != expected.shape:
        return float('inf')
    return float(np.max(np.abs(got - expected)) / max(1e-30, float(np.max(np.abs(expected)))))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest='command', required=True)
    t = sub.add_parser('torch-serve')
    for a in ('cfg', 'weights', 'onnx', 'input', 'heads'):
        t.add_argument('--' + a, required=True)
    t.add_argument('--train', action='store_true')
    for a in ('train-input', 'truths', 'deltas'):
        t.add_argument('--' + a, help='with --train: written for the check of our training step')
    for name in ('ort-serve', 'ov-serve'):
        e = sub.add_parser(name)
        for a in ('onnx', 'input', 'heads'):
            e.add_argument('--' + a, required=True)
        e.add_argument('--shape', type=int, nargs=4, required=True)
        e.add_argument('--threads', type=int, nargs='+', default=[1])
    args = p.parse_args()
    if args.command == 'torch-serve' and args.train and not (args.train_input and args.truths and args.deltas):
        p.error('--train needs --train-input, --truths and --deltas')
    set_protocol_apart()
    {'torch-serve': torch_serve, 'ort-serve': ort_serve, 'ov-serve': ov_serve}[args.command](args)


if __name__ == '__main__':
    main()
