// The input is a stream of 9-byte frames fed to one decoder, so state
// carried between frames (prediction, phases, noise) is exercised too. The
// first byte picks when the decoder is reset and whether lost frames are
// repeated between the frames.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "opendmr/decoder.h"
#include "opendmr/opendmr.h"

using namespace corvimesh::opendmr;

namespace {

// Frames at the top gain indices legitimately reach about 1e6 in the float
// scale (16-bit full scale is about 32768 / 7, and clamps); a value far past
// that means the synthesis has run away.
constexpr float kSaneLimit = 1.0e9f;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  static SpeechDecoder speech;
  static opendmr_decoder* c_decoder = opendmr_decoder_create();
  speech.Reset();
  opendmr_decoder_reset(c_decoder);

  for (size_t i = 0; i + kFrameBytes <= size; i += kFrameBytes) {
    const uint8_t* frame = data + i;
    uint8_t d[kParamBits];
    const FecCounts counts = decode_ambe_frame(frame, d);
    if (counts.c0 < 0 || counts.c0 > 11 || counts.c1 < 0 || counts.c1 > 11) std::abort();

    float out[kBlockSamples];
    speech.DecodeBits(d, out);
    for (float v : out) {
      if (!std::isfinite(v) || std::fabs(v) > kSaneLimit) std::abort();
    }

    short pcm[kBlockSamples];
    int errors = -1;
    if (opendmr_decode(c_decoder, frame, pcm, &errors) != 1 || errors != 0) std::abort();

    // Packing what was extracted gives a frame that extracts the same way.
    uint8_t packed[kFrameBytes];
    uint8_t again[kParamBits];
    pack_ambe_frame(d, packed);
    const FecCounts clean = decode_ambe_frame(packed, again);
    if (clean.c0 != 0 || clean.c1 != 0) std::abort();
    for (int k = 0; k < kParamBits; ++k) {
      if (again[k] != d[k]) std::abort();
    }

    // A lost frame now and then: the repeat continues whatever state the
    // stream left, a muted or erased one included.
    if ((mode & 8) != 0 && (i / kFrameBytes) % 3 == 2 && opendmr_decode_repeat(c_decoder, pcm) != 1) std::abort();
    if ((mode & 7) == 0 && (i / kFrameBytes) % 5 == 4) opendmr_decoder_reset(c_decoder);
  }
  return 0;
}
