#!/usr/bin/env python3
"""Checks that the include lines of src/ point down the folder order; prints each offending line and exits 1.

Usage: scripts/check_layers.py [source-root]   (the repository root; default: the parent of this script's folder)

Folder order, low to high (a file may include its own folder and any folder before it):

    core < math < gpu < image < layers < recurrent < heads < network < data < detector_library < apps < cli

- core includes nothing above it.
- math: its CPU modules never include gpu or anything higher. Its .cu files are the GPU twins, launched through
  the CUDA support module, so they stand at gpu's rank (they may include gpu/, never layers or network). gpu in
  turn uses the CPU math (cuda_compare's sums, the host back end's cuBLAS on our GEMM).
- gpu/host is the host back end: only src/gpu itself includes it (through gpu/gpu.h).
- image stands below layers: the convolution views its outputs and filters as images and the network tools
  normalise filter images; image itself needs only core.
- layers (and everything else below network) see the network and layer records through the public header
  quillax/network.h; nothing in src/network/ is public to them, and above all not the cfg readers
  (network/parser*.h). Inside network, too, only the readers themselves, the layer-kind table and the loader
  include network/parser*.h (known exceptions would be listed in ALLOWED, each with what removes it).
- data (batches, labels, loaders, augmentation) stands above network, which never needs it.
- Subfolders rank with their parent folder: the CPU convolution engine (math/conv) stands at math's rank, the
  convolutional layer (layers/convolutional) at layers', the host back end (gpu/host) at gpu's. A subfolder not
  listed in SUBFOLDERS is reported, so that a new one is given its place on purpose.
- Includes are written from src/ ("core/utils.h"); a bare name other than the public "quillax.h" is an error.
- The public headers in include/ include only other public headers.
"""
import pathlib
import re
import sys

ORDER = ["core", "math", "gpu", "image", "layers", "recurrent", "heads", "network", "data", "detector_library",
         "apps", "cli"]
RANK = {folder: i for i, folder in enumerate(ORDER)}
# Subfolders of the role folders; each ranks with its parent (the first part of its path).
SUBFOLDERS = {"math/conv", "layers/convolutional", "gpu/host"}
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".cu", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

# Within src/network the cfg readers (parser*) stand above the rest: the network record, its drivers, the weights
# file and the maintenance routines never include them; the readers build on those. Beside the readers, two
# modules build networks from cfg files and so stand with them: the layer-kind table (each row names its kind's
# section reader) and the network loader (load_network parses the cfg, then reads the weights).
READER_FILES = re.compile(r"^src/network/(parser[^/]*|layer_kinds\.cpp|network_load\.cpp)$")

# Known exceptions, each with the reason it is tolerated and what removes it: (including file, included header).
ALLOWED = set()
USED_EXCEPTIONS = set()


def effective_rank(folder, path):
    """The rank a file stands at: its folder's, except math's GPU twins, which stand at gpu's."""
    if folder == "math" and path.suffix in (".cu", ".cuh"):
        return RANK["gpu"]
    return RANK[folder]


def check_source(root, path, problems):
    rel = path.relative_to(root / "src")
    folder = rel.parts[0]
    if folder not in RANK:
        problems.append(f"src/{rel}: folder '{folder}' is not in the folder order of scripts/check_layers.py")
        return
    if len(rel.parts) > 2 and "/".join(rel.parts[:-1]) not in SUBFOLDERS:
        problems.append(f"src/{rel}: subfolder '{'/'.join(rel.parts[:-1])}' is not in SUBFOLDERS of "
                        "scripts/check_layers.py")
        return
    own = effective_rank(folder, path)
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        quote, header = match.groups()
        where = f"src/{rel}:{number}: {line.strip()}"
        top = header.split("/")[0]
        if (f"src/{rel}", header) in ALLOWED:
            USED_EXCEPTIONS.add((f"src/{rel}", header))
            continue
        if "/" not in header:
            if quote == '"' and header != "quillax.h":
                problems.append(f"{where}: includes are written from src/ (\"<folder>/{header}\")")
            continue
        if top == "quillax" or top not in RANK:
            continue  # public headers and system headers
        if header.startswith("gpu/host/") and folder != "gpu":
            problems.append(f"{where}: only src/gpu includes the host back end (gpu/host)")
        elif top == "network" and header.split("/")[1].startswith("parser") and RANK[folder] < RANK["network"]:
            problems.append(f"{where}: nothing below network includes the cfg readers (network/parser*.h)")
        elif (top == "network" and header.split("/")[1].startswith("parser") and folder == "network"
              and not READER_FILES.match(f"src/{rel}")):
            problems.append(f"{where}: inside network only the cfg readers (parser*), the layer-kind table and "
                            "network_load include network/parser*.h")
        elif top == "network" and RANK[folder] < RANK["network"]:
            problems.append(f"{where}: {folder} sees the network through quillax/network.h, not src/network/")
        elif RANK[top] > own:
            problems.append(f"{where}: {folder} must not include {top}, which stands above it "
                            f"({' < '.join(ORDER)})")


def check_public(root, path, problems):
    rel = path.relative_to(root)
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match and match.group(1) == '"' and not match.group(2).startswith("quillax"):
            problems.append(f"{rel}:{number}: {line.strip()}: public headers include only quillax/ headers")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            check_source(root, path, problems)
    for path in sorted((root / "include").rglob("*.h")):
        check_public(root, path, problems)
    for file, header in sorted(ALLOWED - USED_EXCEPTIONS):
        print(f"note: {file} no longer includes {header}: its entry in ALLOWED can go")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the folder order")
        return 1
    print("check_layers: every include points down the folder order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
