#!/usr/bin/python3
"""Quality and cost of our AMBE+2 chain (our encoder, then our decoder).

For each speech file: STOI, log-spectral distance, delay and level of the
decoded speech against the original (../shared/tools/stoi.py), beside the
STOI of Codec2 at 2400 bit/s on the same file (Debian's c2enc/c2dec, when
installed) for scale; then the instructions per encoded and per decoded
frame under callgrind.

The speech recordings are the .raw files of codec2-examples and the
recordings found only as .wav there (brought to 8 kHz 16-bit with sox).

  tools/vocoder/measure_chain.py [--build DIR] [--shared DIR] [--gain DB]

Needs the measuring program opendmr_encode_chain (configure with
-DCORVIMESH_BENCH=ON and build that target), python3-numpy, python3-scipy,
valgrind, sox and Debian's codec2-examples (codec2 for the Codec2 column).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODEC2_RAW = "/usr/share/codec2/raw"
CODEC2_WAV = "/usr/share/codec2/wav"
VECTORS = ["hts1a", "morig", "forig"]
# The reference chain's STOI on the vector files (../shared/tools/README.md).
VECTOR_REFERENCE = {"hts1a": 0.871, "morig": 0.907, "forig": 0.913}
# Speech recordings of codec2-examples other than the vector files; mmt1
# (speech in noise) is reported apart. Modem and tone files are left out.
OTHER_SPEECH = ["big_dog", "cq_ref", "cross", "f2400", "g3plx", "hts", "hts1", "hts2", "hts2a",
                "kristoff", "m2400", "ve9qrp_10s", "vk5qi"]
NOISY = ["mmt1"]
# Speech found only as .wav (other .wav files there repeat a .raw file or
# hold modem signals).
WAV_SPEECH = [(CODEC2_WAV, "all"), (CODEC2_WAV, "wia_16kHz"), (CODEC2_RAW, "speech_orig_16k")]


def run_chain(program, raw, gain, workdir):
    base = os.path.join(workdir, os.path.basename(raw))
    subprocess.run([program, raw, base + ".amb", base + ".dec.raw", str(gain)], check=True)
    return base + ".dec.raw"


def codec2_chain(raw, workdir):
    base = os.path.join(workdir, os.path.basename(raw))
    subprocess.run(["c2enc", "2400", raw, base + ".c2"], check=True, capture_output=True)
    subprocess.run(["c2dec", "2400", base + ".c2", base + ".c2.raw"], check=True, capture_output=True)
    return base + ".c2.raw"


def to_raw(wav, workdir):
    raw = os.path.join(workdir, os.path.basename(wav)[:-4] + ".raw")
    subprocess.run(["sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "8000", raw],
                   check=True, capture_output=True)
    return raw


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

    with_codec2 = shutil.which("c2enc") is not None and shutil.which("c2dec") is not None
    with tempfile.TemporaryDirectory() as work:
        def row(name, raw, ref=None, note=""):
            r = stoi(stoi_py, raw, run_chain(program, raw, args.gain, work))
            c2 = f"{stoi(stoi_py, raw, codec2_chain(raw, work))['stoi']:7.3f}" if with_codec2 else f"{'-':>7}"
            shown = f"{ref:6.3f}" if ref is not None else f"{'':6}"
            print(f"{name:16} {r['stoi']:6.3f} {shown} {c2} {r['lsd_db']:7.2f} {r['delay_ms']:9.2f} "
                  f"{r['level_db']:9.2f}{note}")
            return r["stoi"]

        print(f"gain {args.gain} dB; ref = the reference chain where known, c2 = Codec2 2400")
        print(f"{'file':16} {'STOI':>6} {'ref':>6} {'c2':>7} {'LSD dB':>7} {'delay ms':>9} {'level dB':>9}")
        for name in VECTORS:
            row(name, os.path.join(vectors, name + ".raw"), VECTOR_REFERENCE[name])
        print()
        scores = [row(name, os.path.join(CODEC2_RAW, name + ".raw")) for name in OTHER_SPEECH]
        row("mmt1", os.path.join(CODEC2_RAW, "mmt1.raw"), note="  (noisy, apart)")
        wav_scores = [row(name, to_raw(os.path.join(folder, name + ".wav"), work)) for folder, name in WAV_SPEECH]
        print(f"{'mean':16} {sum(scores) / len(scores):6.3f}   over the {len(scores)} .raw recordings"
              " (reference chain 0.826, Codec2 2400 0.842)")
        everything = scores + wav_scores
        print(f"{'mean':16} {sum(everything) / len(everything):6.3f}   over all {len(everything)} speech recordings")
        print(f"{'lowest':16} {min(everything):6.3f}")

        if not args.no_callgrind:
            raw = os.path.join(vectors, "hts1a.raw")
            enc = instructions(program, "opendmr_encode", raw, work)
            dec = instructions(program, "opendmr_decode", raw, work)
            print()
            print(f"instructions per frame (callgrind, hts1a): encode {enc / 1e6:.3f} M, decode {dec / 1e6:.3f} M")


if __name__ == "__main__":
    main()
