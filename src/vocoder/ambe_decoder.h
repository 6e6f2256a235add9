// The AMBE+2 decoder handle: one 9-byte DMR voice frame in, 160 samples of
// 8 kHz speech out, over the opendmr library.
//
//   auto dec = vocoder::Decoder::New();
//   if (!dec) return Fail(Wrap(Tx("session.ambeDecoder"), dec.error()));
//   Result<Decoder::Decoded> out = dec->Decode(frame);
//
// Ownership: the handle owns its library decoder and releases it once, in
// Close or the destructor. Threads: one task at a time; Close must not run
// while a Decode on the same handle is under way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "vocoder/errors.h"

struct opendmr_decoder;

namespace corvimesh::vocoder {

inline const Error kErrNewDecoder{Tx("vocoder.noDecoder")};

class Decoder {
 public:
  // A new decoder, or kErrNewDecoder.
  [[nodiscard]] static Result<Decoder> New();

  using Frame = std::array<uint8_t, 9>;
  using Block = std::array<int16_t, 160>;

  struct Decoded {
    Block samples{};
    int errors = 0;  // always 0
  };

  Decoder() = default;
  Decoder(Decoder&& other) noexcept = default;
  Decoder& operator=(Decoder&& other) noexcept = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() = default;

  // 160 samples and the error count, or kErrCodec when the library refuses
  // (the handle is closed). A frame too damaged to correct repeats the last
  // speech; a few in a row mute it.
  [[nodiscard]] Result<Decoded> Decode(Frame frame);
  // The last frame's speech once more, joined on smoothly: for a lost frame.
  // kErrCodec when the handle is closed.
  [[nodiscard]] Result<Block> Repeat();
  // Forgets the speech state, for a new talker.
  void Reset();
  // Releases the library decoder; a second call does nothing.
  void Close();

 private:
  struct Deleter {
    void operator()(opendmr_decoder* p) const noexcept;
  };
  explicit Decoder(opendmr_decoder* ptr) : ptr_(ptr) {}

  std::unique_ptr<opendmr_decoder, Deleter> ptr_;
};

}  // namespace corvimesh::vocoder
