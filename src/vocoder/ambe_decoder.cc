#include "vocoder/ambe_decoder.h"

#include "opendmr/opendmr.h"

namespace corvimesh::vocoder {

void Decoder::Deleter::operator()(opendmr_decoder* p) const noexcept { opendmr_decoder_destroy(p); }

Result<Decoder::Decoded> Decoder::Decode(Frame frame) {
  Decoded out;
  if (opendmr_decode(ptr_.get(), frame.data(), out.samples.data(), &out.errors) != 1) return Fail(kErrCodec);
  return out;
}

Result<Decoder::Block> Decoder::Repeat() {
  Block out{};
  if (opendmr_decode_repeat(ptr_.get(), out.data()) != 1) return Fail(kErrCodec);
  return out;
}

void Decoder::Reset() { opendmr_decoder_reset(ptr_.get()); }

void Decoder::Close() { ptr_.reset(); }

Result<Decoder> Decoder::New() {
  opendmr_decoder* ptr = opendmr_decoder_create();
  if (ptr == nullptr) return Fail(kErrNewDecoder);
  return Decoder(ptr);
}

}  // namespace corvimesh::vocoder
