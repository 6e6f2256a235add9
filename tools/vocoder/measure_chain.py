#!/usr/bin/python3
"""Quality and cost of our AMBE+2 chain (our encoder, then our decoder).

For each speech file: STOI, log-spectral distance, delay and level of the
decoded speech against the original (../shared/tools/stoi.py), then the
instructions per encoded and per decoded frame under callgrind.

  tools/vocoder/measure_chain.py [--build DIR] [--shared DIR] [--gain DB]

Needs the measuring program opendmr_encode_chain (configure with
-DCORVIMESH_BENCH=ON and build that target), python3-numpy, python3-scipy,
valgrind, sox and Debian's codec2-examples.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODEC2_RAW = "/usr/share/codec2/raw"
VECTORS = ["hts1a", "morig", "forig"]
# The reference chain's STOI on the vector files (../shared/tools/README.md).
VECTOR_REFERENCE = {"hts1a": 0.871, "morig": 0.907, "forig": 0.913}
# Speech recordings of codec2-examples other than the vector files; mmt1
# (speech in noise) is reported apart. Modem and tone files are left out.
OTHER_SPEECH = ["big_dog", "cq_ref", "cross", "f2400", "g3plx", "hts", "hts1", "hts2", "hts2a",
                "kristoff", "m2400", "ve9qrp_10s", "vk5qi"]
NOISY = ["mmt1"]


def run_chain(program, raw, gain, workdir):
    base = os.path.join(workdir, os.path.basename(raw))
    subprocess.run([program, raw, base + ".amb", base + ".dec.raw", str(gain)], check=True)
    return base + ".dec.raw"


def stoi(stoi_py, ref, deg):
    out = subprocess.run([sys.executable, stoi_py, ref, deg, "--json"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def instructions(program, function, raw, workdir):
    out_file = os.path.join(workdir, function + ".callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=" + function,
                    "--callgrind-out-file=" + out_file, program, raw,
                    os.path.join(workdir, "cg.amb"), os.path.join(workdir, "cg.raw"), "6"],
                   check=True, capture_output=True)
    with open(out_file) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    frames = (os.path.getsize(raw) // 2 + 159) // 160 + 2
    return total / frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--shared", default=os.environ.get("CORVIMESH_SHARED", os.path.join(ROOT, "..", "shared")))
    parser.add_argument("--gain", type=int, default=6, help="encoder input gain in dB (the program's is 6)")
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()

    program = os.path.join(args.build, "bench", "opendmr", "opendmr_encode_chain")
    stoi_py = os.path.join(args.shared, "tools", "stoi.py")
    vectors = os.path.join(args.shared, "vocoder", "vectors")
    for path in (program, stoi_py, vectors, CODEC2_RAW):
        if not os.path.exists(path):
            sys.exit(f"missing: {path}")

    with tempfile.TemporaryDirectory() as work:
        def measure(name, raw):
            r = stoi(stoi_py, raw, run_chain(program, raw, args.gain, work))
            return r

        print(f"gain {args.gain} dB")
        print(f"{'file':12} {'STOI':>6} {'ref':>6} {'LSD dB':>7} {'delay ms':>9} {'level dB':>9}")
        for name in VECTORS:
            r = measure(name, os.path.join(vectors, name + ".raw"))
            print(f"{name:12} {r['stoi']:6.3f} {VECTOR_REFERENCE[name]:6.3f} {r['lsd_db']:7.2f} "
                  f"{r['delay_ms']:9.2f} {r['level_db']:9.2f}")
        print()
        scores = []
        for name in OTHER_SPEECH + NOISY:
            r = measure(name, os.path.join(CODEC2_RAW, name + ".raw"))
            if name not in NOISY:
                scores.append(r["stoi"])
            print(f"{name:12} {r['stoi']:6.3f} {'':6} {r['lsd_db']:7.2f} {r['delay_ms']:9.2f} {r['level_db']:9.2f}"
                  + ("  (noisy, apart)" if name in NOISY else ""))
        print(f"{'mean':12} {sum(scores) / len(scores):6.3f}   over {len(scores)} files"
              " (reference chain 0.826, Codec2 2400 0.842)")

        if not args.no_callgrind:
            raw = os.path.join(vectors, "hts1a.raw")
            enc = instructions(program, "opendmr_encode", raw, work)
            dec = instructions(program, "opendmr_decode", raw, work)
            print()
            print(f"instructions per frame (callgrind, hts1a): encode {enc / 1e6:.3f} M, decode {dec / 1e6:.3f} M")


if __name__ == "__main__":
    main()
