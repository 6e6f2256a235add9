#include "vocoder/ambe_encoder.h"

#include <utility>

#include "opendmr/opendmr.h"

namespace corvimesh::vocoder {

Encoder::Encoder(Encoder&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    Close();
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

Encoder::~Encoder() { Close(); }

Result<Encoder::Frame> Encoder::Encode(Block samples) {
  Frame frame{};
  if (opendmr_encode(ptr_, samples.data(), frame.data()) != 1) return Fail(ErrCodec);
  return frame;
}

void Encoder::Reset() { opendmr_encoder_reset(ptr_); }

void Encoder::SetGain(int gain_db) { opendmr_encoder_set_gain(ptr_, gain_db); }

void Encoder::Close() {
  if (ptr_ == nullptr) return;
  opendmr_encoder_destroy(ptr_);
  ptr_ = nullptr;
}

Result<Encoder> NewEncoder() {
  opendmr_encoder* ptr = opendmr_encoder_create();
  if (ptr == nullptr) return Fail(ErrNewEncoder);
  return Encoder(ptr);
}

}  // namespace corvimesh::vocoder
