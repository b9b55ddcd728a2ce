#!/usr/bin/env python3
"""PyTorch's ConvTranspose2d on the shape of bench_deconvolutional.cpp (4 x 4, stride 2, 256 to 128 channels,
26 x 26 input, batch 8): forward and backward (input and weight gradients) on 1 thread and on every core, the
fastest of 5 runs each, in milliseconds. Run it beside
    build/bench/quillax_bench --benchmark_filter=BM_Deconvolutional
(or both interleaved: bench/side_by_side/deconv_interleaved.py) with the reference installed by
bench/side_by_side/setup.sh.

Usage: deconv_torch.py [--threads N ...] [--json]   (default: 1 and every core; --json: one line of
{"threads": {"forward": ms, "backward": ms}})"""
import argparse
import json
import os
import time

import torch

import sbs


def fastest(f, runs=5):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count()])
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    torch.manual_seed(0)
    layer = torch.nn.ConvTranspose2d(256, 128, 4, stride=2)
    x = torch.randn(8, 256, 26, 26, requires_grad=True)
    times = {}
    set_blas_threads = sbs.openblas_threads()
    for threads in args.threads:
        torch.set_num_threads(threads)
        if set_blas_threads is not None:  # else its "1 thread" multiplies on every core
            set_blas_threads(threads)
        with torch.no_grad():
            layer(x)  # untimed: the first call sets up the threads and the library's buffers
            forward = fastest(lambda: layer(x))
        out = layer(x)
        d = torch.randn_like(out)

        def backward():
            x.grad = None
            layer.weight.grad = None
            torch.autograd.grad(out, (x, layer.weight, layer.bias), d, retain_graph=True)

        times[threads] = {"forward": forward, "backward": fastest(backward)}
        if not args.json:
            print(f"threads {threads}: forward {forward:.2f} ms, backward {times[threads]['backward']:.2f} ms")
    if args.json:
        print(json.dumps(times))


if __name__ == "__main__":
    main()
