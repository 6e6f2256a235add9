#include "vocoder/ambe_encoder.h"

#include "opendmr/opendmr.h"

namespace corvimesh::vocoder {

void Encoder::Deleter::operator()(opendmr_encoder* p) const noexcept { opendmr_encoder_destroy(p); }

Result<Encoder::Frame> Encoder::Encode(Block samples) {
  Frame frame{};
  if (opendmr_encode(ptr_.get(), samples.data(), frame.data()) != 1) return Fail(kErrCodec);
  return frame;
}

void Encoder::Reset() { opendmr_encoder_reset(ptr_.get()); }

void Encoder::SetGain(int gain_db) { opendmr_encoder_set_gain(ptr_.get(), gain_db); }

void Encoder::Close() { ptr_.reset(); }

Result<Encoder> Encoder::New() {
  opendmr_encoder* ptr = opendmr_encoder_create();
  if (ptr == nullptr) return Fail(kErrNewEncoder);
  return Encoder(ptr);
}

}  // namespace corvimesh::vocoder
