#!/usr/bin/env python3
"""The deconvolution benchmark side by side with PyTorch's ConvTranspose2d, timed in interleaved rounds.

The guest's speed drifts by 10 to 30 % from minute to minute, so the two sides are not timed one after the other
for long: each round runs, for every thread count, our benchmark (BM_Deconvolutional of quillax_bench, the fastest
of 5 runs of each pass) and deconv_torch.py (the same), the order of the two swapping from round to round. Each
cell is the median over the rounds; the ratio ours / PyTorch is taken within each round (the two sides seconds
apart) and its median is printed with its range. The load average before and after is printed too.

Usage: bench/side_by_side/deconv_interleaved.py [--build build] [--rounds 5] [--threads 1 8]
(quillax_bench from a build configured with -DQX_BUILD_BENCH=ON; PyTorch under /usr/bin/python3)."""
import argparse
import json
import os
import pathlib
import statistics
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
PASSES = ("forward", "backward")


def ours(bench, threads, all_cores):
    """{pass: ms} of one run of our benchmark on `threads` threads (1 or every core: 0 in its filter)."""
    if threads not in (1, all_cores):
        raise SystemExit("our benchmark runs on 1 thread or on every core")
    arg = 0 if threads == all_cores else threads
    out = subprocess.run([str(bench), f"--benchmark_filter=BM_Deconvolutional/[01]/{arg}/",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        times["backward" if b["name"].startswith("BM_Deconvolutional/1/") else "forward"] = b["ms"]
    return times


def torch(threads):
    out = subprocess.run(["/usr/bin/python3", str(HERE / "deconv_torch.py"), "--threads", str(threads), "--json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])[str(threads)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(HERE.parent.parent / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count()])
    args = parser.parse_args()
    bench = pathlib.Path(args.build) / "bench" / "quillax_bench"
    all_cores = os.cpu_count()
    before = os.getloadavg()
    cells = {(t, p): {"ours": [], "torch": [], "ratio": []} for t in args.threads for p in PASSES}
    for r in range(args.rounds):
        for threads in args.threads:
            sides = [("ours", lambda: ours(bench, threads, all_cores)), ("torch", lambda: torch(threads))]
            if r % 2:
                sides.reverse()
            got = {name: run() for name, run in sides}
            for p in PASSES:
                cell = cells[(threads, p)]
                cell["ours"].append(got["ours"][p])
                cell["torch"].append(got["torch"][p])
                cell["ratio"].append(got["ours"][p] / got["torch"][p])
    after = os.getloadavg()
    print(f"load average before {before[0]:.2f} {before[1]:.2f} {before[2]:.2f}, "
          f"after {after[0]:.2f} {after[1]:.2f} {after[2]:.2f}; {args.rounds} rounds, medians")
    print("| threads | pass | ours (ms) | PyTorch (ms) | ratio | ratio range |")
    print("|---|---|---|---|---|---|")
    for (threads, p), cell in cells.items():
        print(f"| {threads} | {p} | {statistics.median(cell['ours']):.1f} | {statistics.median(cell['torch']):.1f} "
              f"| {statistics.median(cell['ratio']):.2f} | {min(cell['ratio']):.2f}-{max(cell['ratio']):.2f} |")


if __name__ == "__main__":
    main()
