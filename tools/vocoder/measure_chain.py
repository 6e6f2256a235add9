#!/usr/bin/python3
"""Quality and cost of our AMBE+2 vocoder, alone and crossed with a reference.

For each speech file, the STOI of four chains against the original speech
(../shared/tools/stoi.py): our encoder into our decoder ("ours"), our frames
through the reference decoder (how others hear us), the reference encoder's
frames through our decoder (how we hear others) and the reference chain,
beside Codec2 at 2400 bit/s (Debian's c2enc/c2dec, when installed) for scale,
with the spectral distance, delay and level of our chain. Then the same
chains with random bit errors on the 72 channel bits, and the instructions
per encoded and per decoded frame under callgrind.

The reference encoder and decoder are outside commands, given by option or
by environment; the chains that need one are left out when it is not given.
They are called as

  ENCODER in.raw out.amb      (8 kHz s16le speech in, 9-byte frames out; the
                               encoder applies its own input gain)
  DECODER in.amb out.raw      (frames in, 8 kHz s16le speech out)

Sets: "measured" is the speech of codec2-examples other than the three vector
files (the .raw recordings and those found only as .wav), with the noisy mmt1
reported apart and the vector files shown above for comparison; "heldout" is
speech none of those hold, made here: espeak-ng voices in several languages,
pitches and speeds, and sox-processed variants of the vector files (pitch,
tempo, telephone band, echo). Changes are judged on both.

  tools/vocoder/measure_chain.py [--build DIR] [--shared DIR] [--set measured|heldout|all]
      [--ref-encoder CMD] [--ref-decoder CMD] [--ber 5,...] [--jobs N] [--no-callgrind]

Needs the measuring programs opendmr_encode_chain and opendmr_decode_file
(configure with -DCORVIMESH_BENCH=ON), python3-numpy, python3-scipy,
valgrind, sox, espeak-ng (held-out set) and Debian's codec2-examples.
"""
import argparse
import concurrent.futures
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODEC2_RAW = "/usr/share/codec2/raw"
CODEC2_WAV = "/usr/share/codec2/wav"
VECTORS = ["hts1a", "morig", "forig"]
# Speech recordings of codec2-examples other than the vector files; mmt1
# (speech in noise) is reported apart. Modem and tone files are left out.
OTHER_SPEECH = ["big_dog", "cq_ref", "cross", "f2400", "g3plx", "hts", "hts1", "hts2", "hts2a",
                "kristoff", "m2400", "ve9qrp_10s", "vk5qi"]
NOISY = "mmt1"
# Speech found only as .wav (other .wav files there repeat a .raw file or
# hold modem signals).
WAV_SPEECH = [(CODEC2_WAV, "all"), (CODEC2_WAV, "wia_16kHz"), (CODEC2_RAW, "speech_orig_16k")]

# Held-out speech: (name, espeak-ng voice, pitch 0..99, words per minute, text).
ESPEAK = [
    ("es_en_low", "en+m3", 15, 175, "The quick brown fox jumps over the lazy dog. Please call me back "
     "on the repeater at seven thirty, the weather is getting worse."),
    ("es_en_high", "en+f4", 85, 165, "She sells sea shells by the sea shore. Roger, your signal is five "
     "by nine, go ahead with the traffic."),
    ("es_ro", "ro", 40, 170, "Bună seara tuturor, aici stația din Cluj. Vă aud foarte bine, "
     "semnalul este clar și puternic."),
    ("es_de_fast", "de+m1", 25, 230, "Guten Abend, hier spricht die Station aus München. Die Verbindung "
     "ist heute ausgezeichnet, vielen Dank."),
    ("es_fr_high", "fr+f2", 75, 160, "Bonsoir à tous, ici la station de Lyon. Je vous reçois cinq sur "
     "cinq, à vous la parole."),
    ("es_es", "es+m2", 50, 185, "Buenas noches desde Madrid. La señal llega muy limpia esta noche, "
     "cambio y fuera."),
    ("es_it_low", "it+m4", 20, 150, "Buonasera a tutti, qui la stazione di Torino. Vi ricevo forte e "
     "chiaro, passo."),
    ("es_pl", "pl+f1", 60, 200, "Dobry wieczór, tu stacja z Krakowa. Słyszę was bardzo dobrze, "
     "zmiana."),
]
# sox variants of the vector files: (name, source, sox effects).
SOX = [
    ("sx_hts1a_low", "hts1a", ["pitch", "-500"]),
    ("sx_morig_high", "morig", ["pitch", "400"]),
    ("sx_forig_fast", "forig", ["tempo", "1.35"]),
    ("sx_morig_phone", "morig", ["sinc", "300-3000", "gain", "-6"]),
    ("sx_hts1a_echo", "hts1a", ["echo", "0.8", "0.7", "40", "0.3"]),
    ("sx_forig_quiet", "forig", ["gain", "-18"]),
]


def load_stoi(shared):
    spec = importlib.util.spec_from_file_location("stoi", os.path.join(shared, "tools", "stoi.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


STOI = None


def score(ref_path, deg_path):
    ref, _ = STOI.read_audio(ref_path, 8000)
    deg, _ = STOI.read_audio(deg_path, 8000)
    return STOI.evaluate(ref, deg, 8000)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def sox_to_raw(args, out):
    run(["sox", *args[:-1], "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "8000", out, *args[-1]])


def measured_set(shared, work):
    files = [(n, os.path.join(shared, "vocoder", "vectors", n + ".raw"), "vector") for n in VECTORS]
    files += [(n, os.path.join(CODEC2_RAW, n + ".raw"), "set") for n in OTHER_SPEECH]
    for folder, name in WAV_SPEECH:
        raw = os.path.join(work, name + ".raw")
        sox_to_raw([os.path.join(folder, name + ".wav"), []], raw)
        files.append((name, raw, "set"))
    files.append((NOISY, os.path.join(CODEC2_RAW, NOISY + ".raw"), "noisy"))
    return files


def heldout_set(shared, work):
    files = []
    for name, voice, pitch, speed, text in ESPEAK:
        wav = os.path.join(work, name + ".wav")
        run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w", wav, text])
        raw = os.path.join(work, name + ".raw")
        # espeak's level sits near full scale; bring it to a talker's.
        sox_to_raw([wav, ["gain", "-n", "-8"]], raw)
        files.append((name, raw, "heldout"))
    for name, source, effects in SOX:
        src = os.path.join(shared, "vocoder", "vectors", source + ".raw")
        raw = os.path.join(work, name + ".raw")
        sox_to_raw(["-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "8000", src, effects], raw)
        files.append((name, raw, "heldout"))
    return files


def pad(raw, out, frames):
    x = np.fromfile(raw, dtype="<i2")
    np.concatenate([x, np.zeros(160 * frames, dtype="<i2")]).tofile(out)


def flip_bits(amb, out, percent, seed):
    frames = np.fromfile(amb, dtype=np.uint8).reshape(-1, 9)
    bits = np.unpackbits(frames, axis=1)
    rng = np.random.default_rng(seed)
    bits ^= (rng.random(bits.shape) < percent / 100.0).astype(np.uint8)
    np.packbits(bits, axis=1).tofile(out)


class Chains:
    def __init__(self, args, work):
        self.work = work
        self.gain = args.gain
        self.encode_chain = os.path.join(args.build, "bench", "opendmr", "opendmr_encode_chain")
        self.decode_file = os.path.join(args.build, "bench", "opendmr", "opendmr_decode_file")
        self.ref_encoder = shlex.split(args.ref_encoder) if args.ref_encoder else None
        self.ref_decoder = shlex.split(args.ref_decoder) if args.ref_decoder else None
        self.codec2 = not args.no_codec2 and shutil.which("c2enc") is not None and shutil.which("c2dec") is not None
        self.ber = args.ber

    def names(self):
        names = ["ours"]
        if self.ref_decoder:
            names.append("ours>ref")
        if self.ref_encoder:
            names.append("ref>ours")
        if self.ref_encoder and self.ref_decoder:
            names.append("ref")
        return names

    def measure(self, name, raw):
        """All chains for one file: {chain: stoi result}, and {(chain, ber): stoi}."""
        base = os.path.join(self.work, name)
        out = {}
        ours_amb = base + ".ours.amb"
        run([self.encode_chain, raw, ours_amb, base + ".ours.raw", str(self.gain)])
        out["ours"] = score(raw, base + ".ours.raw")
        ref_amb = None
        if self.ref_encoder:
            # The reference lags by about three frames: silence after the
            # speech lets its tail out.
            padded = base + ".padded.raw"
            pad(raw, padded, 4)
            ref_amb = base + ".ref.amb"
            run([*self.ref_encoder, padded, ref_amb])
            run([self.decode_file, ref_amb, base + ".refours.raw"])
            out["ref>ours"] = score(raw, base + ".refours.raw")
        if self.ref_decoder:
            run([*self.ref_decoder, ours_amb, base + ".oursref.raw"])
            out["ours>ref"] = score(raw, base + ".oursref.raw")
            if ref_amb:
                run([*self.ref_decoder, ref_amb, base + ".refref.raw"])
                out["ref"] = score(raw, base + ".refref.raw")
        if self.codec2:
            run(["c2enc", "2400", raw, base + ".c2"])
            run(["c2dec", "2400", base + ".c2", base + ".c2.raw"])
            out["c2"] = score(raw, base + ".c2.raw")
        errs = {}
        seed = sum(name.encode())
        for ber in self.ber:
            sources = [("ours", ours_amb)] + ([("ref", ref_amb)] if ref_amb else [])
            for frames_of, amb in sources:
                damaged = f"{base}.{frames_of}.ber{ber}.amb"
                flip_bits(amb, damaged, ber, seed)
                run([self.decode_file, damaged, damaged + ".ours.raw"])
                errs[(frames_of + (">ours" if frames_of == "ref" else ""), ber)] = score(raw, damaged + ".ours.raw")["stoi"]
                if self.ref_decoder:
                    run([*self.ref_decoder, damaged, damaged + ".ref.raw"])
                    label = "ours>ref" if frames_of == "ours" else "ref"
                    errs[(label, ber)] = score(raw, damaged + ".ref.raw")["stoi"]
        return out, errs


def instructions(program, function, raw, workdir):
    out_file = os.path.join(workdir, function + ".callgrind")
    run(["valgrind", "--tool=callgrind", "--toggle-collect=" + function, "--callgrind-out-file=" + out_file,
         program, raw, os.path.join(workdir, "cg.amb"), os.path.join(workdir, "cg.raw"), "6"])
    with open(out_file) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    frames = (os.path.getsize(raw) // 2 + 159) // 160 + 2
    return total / frames


def init_worker(shared):
    global STOI
    STOI = load_stoi(shared)


def measure_one(chains, name, raw):
    return chains.measure(name, raw)


def print_table(title, files, results, chains, ber):
    names = chains.names() + (["c2"] if chains.codec2 else [])
    print(title)
    print(f"{'file':16} " + " ".join(f"{n:>8}" for n in names) + f" {'LSD dB':>7} {'delay ms':>8} {'level dB':>8}")
    groups = {}
    for name, _, kind in files:
        out, errs = results[name]
        o = out["ours"]
        cells = " ".join(f"{out[n]['stoi']:8.3f}" for n in names)
        note = "  (noisy, apart)" if kind == "noisy" else ("  (vector file)" if kind == "vector" else "")
        print(f"{name:16} {cells} {o['lsd_db']:7.2f} {o['delay_ms']:8.2f} {o['level_db']:8.2f}{note}")
        groups.setdefault(kind, []).append(name)
    for kind in ("set", "heldout"):
        if kind not in groups:
            continue
        members = groups[kind]
        means = " ".join(f"{np.mean([results[m][0][n]['stoi'] for m in members]):8.3f}" for n in names)
        lows = " ".join(f"{min(results[m][0][n]['stoi'] for m in members):8.3f}" for n in names)
        print(f"{'mean':16} {means}   over the {len(members)} {'measured' if kind == 'set' else 'held-out'} files")
        print(f"{'lowest':16} {lows}")
        for b in ber:
            labels = [n for n in chains.names() if (n, b) in results[members[0]][1]]
            cells = "  ".join(f"{n} {np.mean([results[m][1][(n, b)] for m in members]):.3f}" for n in labels)
            low = min(results[m][1][("ours", b)] for m in members)
            print(f"{'bit errors ' + str(b) + '%':16} {cells}  (mean; ours lowest {low:.3f})")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--shared", default=os.environ.get("CORVIMESH_SHARED", os.path.join(ROOT, "..", "shared")))
    parser.add_argument("--gain", type=int, default=6, help="our encoder's input gain in dB (the program's is 6)")
    parser.add_argument("--set", choices=["measured", "heldout", "all"], default="measured")
    parser.add_argument("--ref-encoder", default=os.environ.get("CORVIMESH_REF_AMBE_ENCODER"),
                        help="reference encoder command (or $CORVIMESH_REF_AMBE_ENCODER)")
    parser.add_argument("--ref-decoder", default=os.environ.get("CORVIMESH_REF_AMBE_DECODER"),
                        help="reference decoder command (or $CORVIMESH_REF_AMBE_DECODER)")
    parser.add_argument("--ber", default="5", help="bit error rates in percent, comma-separated ('' for none)")
    parser.add_argument("--files", default="", help="only these files, comma-separated")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--no-codec2", action="store_true")
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    args.ber = [float(b) if "." in b else int(b) for b in args.ber.split(",") if b]

    for path in (os.path.join(args.shared, "tools", "stoi.py"), os.path.join(args.shared, "vocoder", "vectors"),
                 CODEC2_RAW, os.path.join(args.build, "bench", "opendmr", "opendmr_encode_chain"),
                 os.path.join(args.build, "bench", "opendmr", "opendmr_decode_file")):
        if not os.path.exists(path):
            sys.exit(f"missing: {path}")

    for option, command in (("--ref-encoder", args.ref_encoder), ("--ref-decoder", args.ref_decoder)):
        if command and shutil.which(shlex.split(command)[0]) is None:
            sys.exit(f"{option}: no such program: {shlex.split(command)[0]}")

    with tempfile.TemporaryDirectory() as work:
        chains = Chains(args, work)
        sets = []
        if args.set in ("measured", "all"):
            sets.append(("measured set", measured_set(args.shared, work)))
        if args.set in ("heldout", "all"):
            sets.append(("held-out set", heldout_set(args.shared, work)))
        print(f"our gain {args.gain} dB; reference encoder: {args.ref_encoder or 'not given'}; "
              f"reference decoder: {args.ref_decoder or 'not given'}")
        print("chains: ours = our encoder > our decoder; ours>ref = our frames > reference decoder; "
              "ref>ours = reference frames > our decoder; ref = reference chain; c2 = Codec2 2400")
        print()
        with concurrent.futures.ProcessPoolExecutor(args.jobs, initializer=init_worker,
                                                    initargs=(args.shared,)) as pool:
            for title, files in sets:
                if args.files:
                    files = [f for f in files if f[0] in args.files.split(",")]
                if not files:
                    continue
                futures = {name: pool.submit(measure_one, chains, name, raw) for name, raw, _ in files}
                results = {name: f.result() for name, f in futures.items()}
                print_table(title, files, results, chains, args.ber)

        if not args.no_callgrind:
            raw = os.path.join(args.shared, "vocoder", "vectors", "hts1a.raw")
            enc = instructions(chains.encode_chain, "opendmr_encode", raw, work)
            dec = instructions(chains.encode_chain, "opendmr_decode", raw, work)
            print(f"instructions per frame (callgrind, hts1a): encode {enc / 1e6:.3f} M, decode {dec / 1e6:.3f} M")


if __name__ == "__main__":
    main()
