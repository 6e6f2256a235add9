// Noise suppression (and optional automatic gain) for the microphone, at 16 kHz, in
// 10 ms frames (half-rate vocoders turn room noise into warble).
//
//   auto cleaner = audio::NewMicCleaner();   // SpeexDSP's preprocessor
//   std::size_t n = cleaner->Process(in16k, out);
//
// Process takes any number of samples and gives back the frames completed
// so far, so output lags input by less than one frame, and not at all when
// the caller's blocks are whole frames (a 480-frame device period is one).
// All storage is made at construction: Process never allocates and may run
// in the sound callback. Not thread-safe; the engine's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvimesh::audio {

class MicCleaner {
 public:
  static constexpr int kRate = 16000;
  static constexpr std::size_t kFrame = 160;  // 10 ms

  virtual ~MicCleaner() = default;

  // Appends the cleaned samples of every frame `in` completes to `out`
  // (which must hold in.size() + kFrame - 1) and returns their count.
  std::size_t Process(std::span<const std::int16_t> in, std::span<std::int16_t> out);

  // Forgets the noise estimate and gain (a new device, a new transmission
  // after a long pause is not needed: both adapt within a second).
  virtual void Reset() = 0;

 protected:
  // Cleans one frame in place.
  virtual void CleanFrame(std::span<std::int16_t, kFrame> frame) = 0;

 private:
  std::array<std::int16_t, kFrame> pending_{};
  std::size_t pendingCount_ = 0;
};

// The defaults are what measured best through the AMBE+2 vocoder
// (tools/audio/measure_noise.py): -12 dB lost 0.003 STOI on clean speech and
// gained about 0.03 at 5 dB SNR of white or pink noise; deeper suppression
// cost more on clean speech. SpeexDSP's gain control cost 0.03 STOI on clean
// speech even at its gentlest, so it stays off and the user's microphone
// gain sets the level.
struct MicCleanerOptions {
  // How far noise is pushed down, dB (negative); 0 turns suppression off.
  int noiseSuppressDb = -12;
  bool agc = false;
  // The level the gain control brings speech to, as a sample magnitude.
  float agcLevel = 8000.0f;
  // The most the gain control may add, dB.
  int agcMaxGainDb = 20;
  // How fast the gain may rise and fall, dB per second.
  int agcIncrementDb = 12;
  int agcDecrementDb = -40;
};

// SpeexDSP's preprocessor: spectral noise suppression and, when asked, automatic gain
// control. Null only when the library cannot make its state.
std::unique_ptr<MicCleaner> NewMicCleaner(const MicCleanerOptions& options = {});

}  // namespace corvimesh::audio
