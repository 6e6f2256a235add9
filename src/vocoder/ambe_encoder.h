// The AMBE+2 encoder handle: 160 samples of 8 kHz speech in, one 9-byte
// DMR voice frame out, over the opendmr library.
//
//   auto enc = vocoder::Encoder::New();
//   if (!enc) return Fail(Wrap(Tx("session.ambeEncoder"), enc.error()));
//   Result<AmbeFrame> frame = enc->Encode(block);
//
// Ownership: the handle owns its library encoder and releases it once, in
// Close or the destructor. Threads: one task at a time; Close must not run
// while an Encode on the same handle is under way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "vocoder/errors.h"

struct opendmr_encoder;

namespace corvimesh::vocoder {

inline const Error kErrNewEncoder{Tx("vocoder.noEncoder")};

class Encoder {
 public:
  using Frame = std::array<uint8_t, 9>;
  using Block = std::array<int16_t, 160>;

  // A new encoder at +6 dB, or kErrNewEncoder.
  [[nodiscard]] static Result<Encoder> New();

  Encoder() = default;
  Encoder(Encoder&& other) noexcept = default;
  Encoder& operator=(Encoder&& other) noexcept = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() = default;

  // One frame, or kErrCodec when the library refuses (the handle is closed).
  [[nodiscard]] Result<Frame> Encode(Block samples);
  // Fresh analysis state at the stored gain.
  void Reset();
  // Input gain in dB, limited to -20..+20 (the default is +6).
  void SetGain(int gain_db);
  // Releases the library encoder; a second call does nothing.
  void Close();

 private:
  struct Deleter {
    void operator()(opendmr_encoder* p) const noexcept;
  };
  explicit Encoder(opendmr_encoder* ptr) : ptr_(ptr) {}

  std::unique_ptr<opendmr_encoder, Deleter> ptr_;
};

}  // namespace corvimesh::vocoder
