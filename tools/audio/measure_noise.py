#!/usr/bin/python3
"""Noise suppression on the microphone path, measured as intelligibility.

Clean speech (the shared vector files and codec2-examples recordings, 8 kHz)
is mixed with noise at 0, 5 and 10 dB SNR: white, pink, and babble (other
recordings summed). Each mixture is brought to 48 kHz, sent through the
engine's capture path in DMR mode, the AMBE+2 encoder and decoder
(audio_mic_chain), and scored with STOI against the clean speech, with the
suppression off, with SpeexDSP and with WebRTC's module. Clean speech runs
the same way. Prints one table (mean STOI over the files) and the cost per
10 ms of each suppressor.

  tools/audio/measure_noise.py [--build DIR] [--shared DIR] [--files N]

Needs audio_mic_chain (configure with -DCORVIMESH_BENCH=ON and
libwebrtc-audio-processing-dev installed), python3-numpy, python3-scipy,
sox and codec2-examples.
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
CODEC2_RAW = "/usr/share/codec2/raw"
SPEECH = ["hts1a", "morig", "forig", "kristoff", "big_dog"]
# Voices that are none of the speech files above.
BABBLE = ["f2400", "m2400", "cross", "g3plx", "ve9qrp", "cq_ref"]
NOISES = ["white", "pink", "babble"]
SNRS = [0, 5, 10]
CLEANERS = ["off", "speex", "webrtc"]
# Speech enters at a usual microphone level: RMS 26 dB below full scale.
SPEECH_RMS = 32768 * 10 ** (-26 / 20)


def read_raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def write_raw(path, x):
    np.clip(np.round(x), -32768, 32767).astype("<i2").tofile(path)


def speech_path(name, shared):
    vec = os.path.join(shared, "vocoder", "vectors", name + ".raw")
    return vec if os.path.exists(vec) else os.path.join(CODEC2_RAW, name + ".raw")


def pink(n, rng):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    return np.fft.irfft(spectrum / np.sqrt(f), n)


def babble(n):
    total = np.zeros(n)
    for name in BABBLE:
        v = read_raw(os.path.join(CODEC2_RAW, name + ".raw"))
        v = v / (np.sqrt(np.mean(v ** 2)) + 1e-9)
        total += np.resize(v, n)  # repeated to the length needed
    return total


def noise(kind, n, rng):
    if kind == "white":
        return rng.standard_normal(n)
    if kind == "pink":
        return pink(n, rng)
    return babble(n)


def mix(clean, kind, snr_db, rng):
    nz = noise(kind, len(clean), rng)
    p_speech = np.mean(clean ** 2)
    p_noise = np.mean(nz ** 2)
    nz *= np.sqrt(p_speech / (p_noise * 10 ** (snr_db / 10)))
    return clean + nz


def to48k(raw8, raw48):
    subprocess.run(["sox", "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "8000", raw8,
                    "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "48000", raw48],
                   check=True, capture_output=True)


def chain(program, raw48, out8, cleaner):
    out = subprocess.run([program, raw48, out8, cleaner], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"cost_us_per_10ms=([-\d.]+)", out).group(1))


def stoi(stoi_py, ref, deg):
    out = subprocess.run(["/usr/bin/python3", stoi_py, ref, deg, "--json"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["stoi"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--shared", default="/work/shared")
    ap.add_argument("--files", type=int, default=len(SPEECH))
    ap.add_argument("--cleaners", default=",".join(CLEANERS),
                    help="comma-separated: off, speex, webrtc or speex:ns/agc/level/maxgain")
    ap.add_argument("--snr", default=",".join(map(str, SNRS)))
    args = ap.parse_args()
    cleaners = args.cleaners.split(",")
    snrs = [int(s) for s in args.snr.split(",") if s]
    program = os.path.join(args.build, "bench", "audio", "audio_mic_chain")
    stoi_py = os.path.join(args.shared, "tools", "stoi.py")
    rng = np.random.default_rng(20261215)
    conditions = [("clean", None)] + [(k, s) for k in NOISES for s in snrs]
    scores = {(c, s, cl): [] for c, s in conditions for cl in cleaners}
    costs = {cl: [] for cl in cleaners}
    with tempfile.TemporaryDirectory() as work:
        for name in SPEECH[:args.files]:
            clean_path = speech_path(name, args.shared)
            clean = read_raw(clean_path)
            clean *= SPEECH_RMS / np.sqrt(np.mean(clean ** 2))
            for kind, snr in conditions:
                x = clean if kind == "clean" else mix(clean, kind, snr, rng)
                raw8 = os.path.join(work, "in8.raw")
                raw48 = os.path.join(work, "in48.raw")
                write_raw(raw8, x)
                to48k(raw8, raw48)
                for cl in cleaners:
                    out8 = os.path.join(work, "out8.raw")
                    costs[cl].append(chain(program, raw48, out8, cl))
                    scores[(kind, snr, cl)].append(stoi(stoi_py, clean_path, out8))
            print(f"{name}: done", file=sys.stderr)
    print("| input | " + " | ".join(f"STOI, suppression {c}" for c in cleaners) + " |")
    print("|---|" + "---|" * len(cleaners))
    for kind, snr in conditions:
        label = "clean speech" if kind == "clean" else f"{kind} noise, {snr} dB SNR"
        cells = [f"{np.mean(scores[(kind, snr, cl)]):.3f}" for cl in cleaners]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    for cl in [c for c in cleaners if c != "off"]:
        print(f"{cl}: {np.median(costs[cl]):.1f} us per 10 ms (median over runs)")
    print(f"files: {', '.join(SPEECH[:args.files])}")


if __name__ == "__main__":
    main()
