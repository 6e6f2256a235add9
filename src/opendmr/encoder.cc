#include "opendmr/encoder.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "opendmr/opendmr.h"

namespace corvimesh::opendmr {

float GainFactor(int gain_db) {
  float exponent = static_cast<float>(gain_db) / 20.0f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

SpeechEncoder::SpeechEncoder(float gain_factor) : gain_factor_(gain_factor) {}

Params SpeechEncoder::EncodeParams(const int16_t* samples, QuantizedTarget* aimed) {
  float scaled[kSpeechFrame];
  for (int i = 0; i < kSpeechFrame; ++i) scaled[i] = gain_factor_ * static_cast<float>(samples[i]);
  analyzer_.Analyze(scaled, model_);
  return quantizer_.Quantize(model_, aimed);
}

}  // namespace corvimesh::opendmr

namespace {

using corvimesh::opendmr::SpeechEncoder;

SpeechEncoder* NewWarmEncoder(int gain_db) {
  auto* engine = new (std::nothrow) SpeechEncoder(corvimesh::opendmr::GainFactor(gain_db));
  if (engine == nullptr) return nullptr;
  const int16_t silence[corvimesh::opendmr::kSpeechFrame] = {};
  for (int i = 0; i < corvimesh::opendmr::kWarmupFrames; ++i) (void)engine->EncodeParams(silence);
  return engine;
}

}  // namespace

struct opendmr_encoder {
  SpeechEncoder* engine;
  int32_t gain_db;
};

namespace corvimesh::opendmr {

int EncoderGainDb(const opendmr_encoder* encoder) { return encoder->gain_db; }

float EncoderGainFactor(const opendmr_encoder* encoder) {
  return encoder->engine != nullptr ? encoder->engine->gain_factor() : GainFactor(encoder->gain_db);
}

SpeechEncoder* EncoderEngine(opendmr_encoder* encoder) { return encoder->engine; }

}  // namespace corvimesh::opendmr

extern "C" {

opendmr_encoder* opendmr_encoder_create(void) {
  auto* encoder = new (std::nothrow) opendmr_encoder{nullptr, corvimesh::opendmr::kDefaultGainDb};
  if (encoder == nullptr) return nullptr;
  encoder->engine = NewWarmEncoder(encoder->gain_db);
  if (encoder->engine == nullptr) {
    delete encoder;
    return nullptr;
  }
  return encoder;
}

void opendmr_encoder_destroy(opendmr_encoder* encoder) {
  if (encoder == nullptr) return;
  delete encoder->engine;
  delete encoder;
}

void opendmr_encoder_reset(opendmr_encoder* encoder) {
  if (encoder == nullptr) return;
  delete encoder->engine;
  encoder->engine = NewWarmEncoder(encoder->gain_db);
}

void opendmr_encoder_set_gain(opendmr_encoder* encoder, int gain_db) {
  if (encoder == nullptr) return;
  encoder->gain_db = std::clamp(gain_db, corvimesh::opendmr::kMinGainDb, corvimesh::opendmr::kMaxGainDb);
  if (encoder->engine != nullptr) encoder->engine->set_gain_factor(corvimesh::opendmr::GainFactor(encoder->gain_db));
}

int opendmr_encode(opendmr_encoder* encoder, const short samples[160], unsigned char frame[9]) {
  if (encoder == nullptr || encoder->engine == nullptr || samples == nullptr || frame == nullptr) return 0;
  corvimesh::opendmr::Params b = encoder->engine->EncodeParams(samples);
  uint8_t d[corvimesh::opendmr::kParamBits];
  corvimesh::opendmr::SpreadParams(b, d);
  corvimesh::opendmr::pack_ambe_frame(d, frame);
  return 1;
}

}  // extern "C"
