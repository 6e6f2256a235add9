// Opus handles for reflector audio: mono 16-bit speech at the given rate
// (the reflector link uses 16 kHz and 20 ms frames of 320 samples), the
// encoder tuned once for speech over a lossy network.
//
//   auto enc = vocoder::OpusEncoder::New(16000);
//   if (!enc) return Fail(enc.error());
//   Result<std::vector<std::uint8_t>> packet = enc->Encode(block);
//   Result<std::vector<std::int16_t>> pcm = dec->Decode(packet, 320);
//
// Ownership: each handle owns its libopus state and releases it exactly once,
// in Close or the destructor; moved-from and closed handles hold nothing and
// refuse with kErrOpus. Threads: one task per handle; Close must not run while
// the same handle is inside Encode or Decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "vocoder/errors.h"

struct OpusEncoder;
struct OpusDecoder;

namespace corvimesh::vocoder {

// The most a packet may take.
inline constexpr std::size_t kMaxOpusPacket = 1024;

class OpusEncoder {
 public:
  // Mono, voice over IP, 24000 bit/s, voice signal, in-band FEC for 10 %
  // expected loss. kErrOpus when libopus refuses the rate.
  [[nodiscard]] static Result<OpusEncoder> New(int sampleRate);

  OpusEncoder() = default;
  OpusEncoder(OpusEncoder&& other) noexcept = default;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept = default;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder() = default;

  // One Opus frame of samples (320 for 20 ms at 16 kHz) into one packet;
  // kErrOpus when libopus refuses, for instance a count that is no Opus frame
  // length at the rate, or an empty list.
  [[nodiscard]] Result<std::vector<std::uint8_t>> Encode(std::span<const std::int16_t> samples);
  // Forgets the speech encoded so far (its look-ahead and history), as for
  // a new stream; the settings stay.
  void ResetState();
  void Close();

  int sampleRate() const { return sampleRate_; }

 private:
  struct Deleter {
    void operator()(::OpusEncoder* p) const noexcept;
  };

  std::unique_ptr<::OpusEncoder, Deleter> enc_;
  int sampleRate_ = 0;
};

class OpusDecoder {
 public:
  // Mono. kErrOpus when libopus refuses the rate.
  [[nodiscard]] static Result<OpusDecoder> New(int sampleRate);

  OpusDecoder() = default;
  OpusDecoder(OpusDecoder&& other) noexcept = default;
  OpusDecoder& operator=(OpusDecoder&& other) noexcept = default;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;
  ~OpusDecoder() = default;

  // The samples of one packet, at most frameSamples of them; an empty packet
  // gives frameSamples samples of loss concealment. In-band FEC data is not
  // used here (see DecodeFec). kErrOpus when libopus refuses the packet or
  // it holds more than frameSamples, or when frameSamples is not positive.
  [[nodiscard]] Result<std::vector<std::int16_t>> Decode(std::span<const std::uint8_t> packet, int frameSamples);
  // A lost packet rebuilt from the in-band FEC data of the packet after it,
  // `next`: frameSamples samples. Where `next` carries none, libopus
  // conceals instead. Decode `next` itself afterwards as usual.
  [[nodiscard]] Result<std::vector<std::int16_t>> DecodeFec(std::span<const std::uint8_t> next, int frameSamples);
  // Forgets the stream's state, for a new talker.
  void ResetState();
  void Close();

  int sampleRate() const { return sampleRate_; }

 private:
  struct Deleter {
    void operator()(::OpusDecoder* p) const noexcept;
  };

  std::unique_ptr<::OpusDecoder, Deleter> dec_;
  int sampleRate_ = 0;
};

// The samples a packet decodes to at `sampleRate` (all its frames), read
// from its table of contents; kErrOpus for a packet libopus cannot parse.
[[nodiscard]] Result<int> OpusPacketSamples(std::span<const std::uint8_t> packet, int sampleRate);
// The samples of one of its frames: the most its in-band FEC data can
// rebuild of the packet before it.
[[nodiscard]] Result<int> OpusFrameSamples(std::span<const std::uint8_t> packet, int sampleRate);

}  // namespace corvimesh::vocoder
