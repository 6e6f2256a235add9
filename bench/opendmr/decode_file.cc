// Decodes an .amb file (9-byte frames) to 8 kHz s16le as opendmr_decode
// plays it, and also writes the float-scale output (before the x7 gain and
// the limiter) as s16le to a second file, for level and quality
// measurements.
#include <cstdio>
#include <vector>

#include "opendmr/decoder.h"
#include "opendmr/opendmr.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s in.amb out.raw [out_float_scale.raw]\n", argv[0]);
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  FILE* raw = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;
  if (!in || !out) return 1;
  corvimesh::opendmr::SpeechDecoder dec;
  unsigned char frame[9];
  while (std::fread(frame, 1, 9, in) == 9) {
    float f[160];
    dec.DecodeFrame(frame, f);
    short s[160], r[160];
    dec.ToPcm(f, s);
    for (int n = 0; n < 160; ++n) {
      float v = f[n];
      r[n] = corvimesh::opendmr::clamp16(v < 0 ? v - 0.5f : v + 0.5f);
    }
    std::fwrite(s, 2, 160, out);
    if (raw) std::fwrite(r, 2, 160, raw);
  }
  std::fclose(in);
  std::fclose(out);
  if (raw) std::fclose(raw);
  return 0;
}
