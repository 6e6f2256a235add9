#!/usr/bin/python3
"""Quality and cost of our AMBE+2 decoder on the reference frames.

For each vector file (../shared/vocoder/vectors/<name>.amb) our decode is
measured against the original speech (<name>.raw) with ../shared/tools/stoi.py
beside the reference decode of the same frames (<name>.dec.raw): STOI, STOI
with --frame 384, log-spectral distance, delay, and the output level against
the reference float output x 7 summed over the frames where neither clips
(the decoder's level rule: within 1 dB). Then the instructions per decoded
frame under callgrind.

  tools/vocoder/measure_decoder.py [--build DIR] [--shared DIR] [--no-callgrind]

Needs the measuring program opendmr_decode_file (configure with
-DCORVIMESH_BENCH=ON and build that target), python3-numpy, python3-scipy
and valgrind.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VECTORS = ["hts1a", "morig", "forig"]
BLOCK = 160


def stoi(stoi_py, ref, deg, *extra):
    out = subprocess.run([sys.executable, stoi_py, ref, deg, "--json", *extra], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def level_against_reference(ours_float_path, ref_float_path):
    """dB of 7 x our float output (before the output limiter) over 7 x the
    reference float output, summed over the blocks where neither reaches
    the 16-bit limit."""
    ours = 7.0 * np.fromfile(ours_float_path, dtype="<i2").astype(np.float64)
    ref = 7.0 * np.fromfile(ref_float_path, dtype="<i2").astype(np.float64)
    n = min(len(ours), len(ref)) // BLOCK * BLOCK
    ours = ours[:n].reshape(-1, BLOCK)
    ref = ref[:n].reshape(-1, BLOCK)
    keep = ~((np.abs(ours) >= 32767).any(axis=1) | (np.abs(ref) >= 32767).any(axis=1))
    return 10.0 * np.log10((ours[keep] ** 2).sum() / (ref[keep] ** 2).sum())


def instructions(program, amb, workdir):
    out_file = os.path.join(workdir, "decode.callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=*SpeechDecoder::DecodeBits*",
                    "--callgrind-out-file=" + out_file, program, amb, os.path.join(workdir, "cg.raw")],
                   check=True, capture_output=True)
    with open(out_file) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    return total / (os.path.getsize(amb) // 9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--shared", default=os.environ.get("CORVIMESH_SHARED", os.path.join(ROOT, "..", "shared")))
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()

    program = os.path.join(args.build, "bench", "opendmr", "opendmr_decode_file")
    stoi_py = os.path.join(args.shared, "tools", "stoi.py")
    vectors = os.path.join(args.shared, "vocoder", "vectors")
    for path in (program, stoi_py, vectors):
        if not os.path.exists(path):
            sys.exit(f"missing: {path}")

    with tempfile.TemporaryDirectory() as work:
        print(f"{'file':6} {'STOI':>6} {'ref':>6} {'S384':>6} {'ref':>6} {'LSD dB':>7} {'ref':>6} "
              f"{'delay ms':>8} {'ref':>6} {'level dB':>8}")
        rows = []
        for name in VECTORS:
            raw = os.path.join(vectors, name + ".raw")
            ref_dec = os.path.join(vectors, name + ".dec.raw")
            ours = os.path.join(work, name + ".raw")
            ours_float = os.path.join(work, name + ".float.raw")
            subprocess.run([program, os.path.join(vectors, name + ".amb"), ours, ours_float], check=True)
            o, r = stoi(stoi_py, raw, ours), stoi(stoi_py, raw, ref_dec)
            o384, r384 = stoi(stoi_py, raw, ours, "--frame", "384"), stoi(stoi_py, raw, ref_dec, "--frame", "384")
            level = level_against_reference(ours_float, ref_dec)
            rows.append((o["stoi"], r["stoi"], o384["stoi"], r384["stoi"], o["lsd_db"], r["lsd_db"],
                         o["delay_ms"], r["delay_ms"]))
            print(f"{name:6} {o['stoi']:6.3f} {r['stoi']:6.3f} {o384['stoi']:6.3f} {r384['stoi']:6.3f} "
                  f"{o['lsd_db']:7.2f} {r['lsd_db']:6.2f} {o['delay_ms']:8.2f} {r['delay_ms']:6.2f} {level:+8.2f}")
        mean = np.mean(np.array(rows), axis=0)
        print(f"{'mean':6} {mean[0]:6.3f} {mean[1]:6.3f} {mean[2]:6.3f} {mean[3]:6.3f} "
              f"{mean[4]:7.2f} {mean[5]:6.2f} {mean[6]:8.2f} {mean[7]:6.2f}")
        print("level: 7 x our float output over 7 x the reference's, blocks where neither clips (rule: within 1 dB;"
              " the output limiter then keeps hot frames under the 16-bit limit)")
        print("delay: chain delay found by stoi.py; ours minus ref is our synthesis delay against the reference's")

        if not args.no_callgrind:
            per_frame = instructions(program, os.path.join(vectors, "hts1a.amb"), work)
            print(f"\ninstructions per decoded frame (callgrind, hts1a): {per_frame / 1e6:.3f} M")


if __name__ == "__main__":
    main()
