// Runs the transmit chain over a file for measurements: 8 kHz s16le speech
// in, our encoder's frames out (.amb, 9 bytes each), and what our decoder
// plays of them (s16le). The input is padded with silence to whole frames
// plus two frames, so the decoded file also holds the delayed tail.
//
//   opendmr_encode_chain in.raw out.amb out.raw [gain_db]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "opendmr/opendmr.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s in.raw out.amb out.raw [gain_db]\n", argv[0]);
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<short> speech;
  short sample;
  while (std::fread(&sample, sizeof sample, 1, in) == 1) speech.push_back(sample);
  std::fclose(in);

  opendmr_encoder* enc = opendmr_encoder_create();
  opendmr_decoder* dec = opendmr_decoder_create();
  if (enc == nullptr || dec == nullptr) return 1;
  if (argc > 4) opendmr_encoder_set_gain(enc, std::atoi(argv[4]));
  FILE* amb = std::fopen(argv[2], "wb");
  FILE* out = std::fopen(argv[3], "wb");
  if (amb == nullptr || out == nullptr) return 1;
  const size_t frames = (speech.size() + 159) / 160 + 2;
  speech.resize(frames * 160, 0);
  for (size_t f = 0; f < frames; ++f) {
    unsigned char frame[9];
    short pcm[160];
    if (opendmr_encode(enc, &speech[f * 160], frame) != 1) return 1;
    if (opendmr_decode(dec, frame, pcm, nullptr) != 1) return 1;
    std::fwrite(frame, 1, sizeof frame, amb);
    std::fwrite(pcm, sizeof pcm[0], 160, out);
  }
  std::fclose(amb);
  std::fclose(out);
  opendmr_encoder_destroy(enc);
  opendmr_decoder_destroy(dec);
  return 0;
}
