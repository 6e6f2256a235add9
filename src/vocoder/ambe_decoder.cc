#include "vocoder/ambe_decoder.h"

#include <utility>

#include "opendmr/opendmr.h"

namespace corvimesh::vocoder {

Decoder::Decoder(Decoder&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    Close();
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

Decoder::~Decoder() { Close(); }

Result<Decoder::Decoded> Decoder::Decode(Frame frame) {
  Decoded out;
  if (opendmr_decode(ptr_, frame.data(), out.samples.data(), &out.errors) != 1) return Fail(ErrCodec);
  return out;
}

void Decoder::Reset() { opendmr_decoder_reset(ptr_); }

void Decoder::Close() {
  if (ptr_ == nullptr) return;
  opendmr_decoder_destroy(ptr_);
  ptr_ = nullptr;
}

Result<Decoder> NewDecoder() {
  opendmr_decoder* ptr = opendmr_decoder_create();
  if (ptr == nullptr) return Fail(ErrNewDecoder);
  return Decoder(ptr);
}

}  // namespace corvimesh::vocoder
