#include "vocoder/opus_codec.h"

#include <opus.h>

#include <limits>

namespace corvimesh::vocoder {
namespace {

// One control request each; a refused setting leaves libopus's default, so
// the results are not looked at.
void setBitrate(::OpusEncoder* enc, opus_int32 bitsPerSecond) {
  (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitsPerSecond));
}
void setSignal(::OpusEncoder* enc, opus_int32 signal) { (void)opus_encoder_ctl(enc, OPUS_SET_SIGNAL(signal)); }
void setInbandFEC(::OpusEncoder* enc, opus_int32 on) { (void)opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(on)); }
void setPacketLoss(::OpusEncoder* enc, opus_int32 percent) {
  (void)opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(percent));
}

}  // namespace

Result<OpusEncoder> OpusEncoder::New(int sampleRate) {
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || enc == nullptr) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return Fail(kErrOpus);
  }
  setBitrate(enc, 24000);
  setSignal(enc, OPUS_SIGNAL_VOICE);
  setInbandFEC(enc, 1);
  setPacketLoss(enc, 10);
  OpusEncoder e;
  e.enc_.reset(enc);
  e.sampleRate_ = sampleRate;
  return e;
}

void OpusEncoder::Deleter::operator()(::OpusEncoder* p) const noexcept { opus_encoder_destroy(p); }

void OpusEncoder::Close() { enc_.reset(); }

void OpusEncoder::ResetState() {
  if (enc_ != nullptr) opus_encoder_ctl(enc_.get(), OPUS_RESET_STATE);
}

Result<std::vector<std::uint8_t>> OpusEncoder::Encode(std::span<const std::int16_t> samples) {
  if (enc_ == nullptr || samples.empty()) return Fail(kErrOpus);
  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  const opus_int32 n = opus_encode(enc_.get(), samples.data(), static_cast<int>(samples.size()), packet.data(),
                                   static_cast<opus_int32>(packet.size()));
  if (n < 0) return Fail(kErrOpus);
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

Result<OpusDecoder> OpusDecoder::New(int sampleRate) {
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(sampleRate, 1, &err);
  if (err != OPUS_OK || dec == nullptr) {
    if (dec != nullptr) opus_decoder_destroy(dec);
    return Fail(kErrOpus);
  }
  OpusDecoder d;
  d.dec_.reset(dec);
  d.sampleRate_ = sampleRate;
  return d;
}

void OpusDecoder::Deleter::operator()(::OpusDecoder* p) const noexcept { opus_decoder_destroy(p); }

void OpusDecoder::Close() { dec_.reset(); }

Result<std::vector<std::int16_t>> OpusDecoder::Decode(std::span<const std::uint8_t> packet, int frameSamples) {
  if (dec_ == nullptr || frameSamples <= 0 || packet.size() > std::numeric_limits<opus_int32>::max()) {
    return Fail(kErrOpus);
  }
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frameSamples));
  // No data at all asks libopus for concealment of a lost packet.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const int n = opus_decode(dec_.get(), data, static_cast<opus_int32>(packet.size()), pcm.data(), frameSamples, 0);
  if (n < 0) return Fail(kErrOpus);
  pcm.resize(static_cast<std::size_t>(n));
  return pcm;
}

Result<std::vector<std::int16_t>> OpusDecoder::DecodeFec(std::span<const std::uint8_t> next, int frameSamples) {
  if (dec_ == nullptr || frameSamples <= 0 || next.empty() ||
      next.size() > std::numeric_limits<opus_int32>::max()) {
    return Fail(kErrOpus);
  }
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frameSamples));
  const int n = opus_decode(dec_.get(), next.data(), static_cast<opus_int32>(next.size()), pcm.data(), frameSamples, 1);
  if (n != frameSamples) return Fail(kErrOpus);
  return pcm;
}

Result<int> OpusPacketSamples(std::span<const std::uint8_t> packet, int sampleRate) {
  if (packet.empty() || packet.size() > std::numeric_limits<opus_int32>::max()) return Fail(kErrOpus);
  const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), sampleRate);
  if (n <= 0) return Fail(kErrOpus);
  return n;
}

Result<int> OpusFrameSamples(std::span<const std::uint8_t> packet, int sampleRate) {
  if (packet.empty()) return Fail(kErrOpus);
  const int n = opus_packet_get_samples_per_frame(packet.data(), sampleRate);
  if (n <= 0) return Fail(kErrOpus);
  return n;
}

void OpusDecoder::ResetState() {
  if (dec_ != nullptr) opus_decoder_ctl(dec_.get(), OPUS_RESET_STATE);
}

}  // namespace corvimesh::vocoder
