#include "audio/processor.h"

#include <algorithm>
#include <cmath>

namespace corvimesh::audio {

Processor::Processor() : micDown48to16_(newDecimator3()), spkUp16to48_(newInterpolator3()) {}

namespace {

float DbToFactor(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

void ApplyGain(std::span<std::int16_t> samples, float gain) {
  if (gain == 1.0f) return;
  for (auto& s : samples) s = clamp16(static_cast<float>(s) * gain);
}

}  // namespace

void Processor::SetMicGainDb(double db) { micGain_ = DbToFactor(db); }

void Processor::SetVolumeDb(double db) { volume_ = DbToFactor(db); }

void Processor::SetMode(Mode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  capture_.clear();
  playback_.clear();
}

bool Processor::TakeCapture(std::span<std::int16_t> out) {
  if (capture_.size() < out.size()) return false;
  capture_.take(out);
  return true;
}

void Processor::PushPlayback(std::span<const std::int16_t> samples) { playback_.push(samples); }

void Processor::onData(std::span<const std::int16_t> in, std::span<std::int16_t> out, std::size_t frames) {
  if (mode_ != kModeIdle && !in.empty()) captureSide(in);
  playbackSide(out, frames);
}

void Processor::captureSide(std::span<const std::int16_t> in) {
  // The gain is applied after the ÷3 filter, where there are a third as many
  // samples; the level is what the gain makes of the input (before clipping).
  inLevel_ = std::min(1.0, rms(in) * micGain_);
  for (std::size_t pos = 0; pos < in.size(); pos += kChunk) {
    const auto piece = in.subspan(pos, std::min(kChunk, in.size() - pos));
    std::span<std::int16_t> at16(at16_.data(), micDown48to16_.process(piece, at16_));
    ApplyGain(at16, micGain_);
    std::span<const std::int16_t> link = at16;
    if (cleaner_) link = {cleaned_.data(), cleaner_->Process(at16, cleaned_)};
    if (mode_ == kModeDmr) link = {at8_.data(), micDown16to8_.Process(link, at8_)};
    capture_.push(link);
  }
}

void Processor::playbackSide(std::span<std::int16_t> out, std::size_t frames) {
  std::size_t needed = 0;
  std::size_t perPiece = 0;  // link samples whose 48 kHz result fills at most one piece
  if (mode_ == kModeNetwork) {
    needed = frames / 3;
    perPiece = kChunk / 3;
  } else if (mode_ == kModeDmr) {
    needed = frames / 6;
    perPiece = kChunk / 6;
  }
  std::size_t left = std::min(needed, playback_.size());
  const std::size_t writable = std::min(frames, out.size());
  std::size_t pos = 0;  // speaker samples made so far
  double sum = 0;
  while (left > 0) {
    const std::size_t n = std::min(left, perPiece);
    left -= n;
    std::span<std::int16_t> link;
    if (mode_ == kModeDmr) {
      playback_.take(std::span(at8_).first(n));
      ApplyGain(std::span(at8_).first(n), volume_);
      spkUp8to16_.Process(std::span(at8_).first(n), at16_);
      link = std::span(at16_).first(2 * n);
    } else {
      playback_.take(std::span(at16_).first(n));
      link = std::span(at16_).first(n);
      ApplyGain(link, volume_);
    }
    const auto speaker = std::span(at48_).first(3 * link.size());
    spkUp16to48_.process(link, speaker);
    sum = addSquares(sum, speaker);
    if (pos < writable) std::ranges::copy(speaker.first(std::min(speaker.size(), writable - pos)), out.begin() + pos);
    pos += speaker.size();
  }
  // A short queue is made up with silence at the end; nothing is repeated.
  if (pos < writable) std::ranges::fill(out.subspan(pos, writable - pos), std::int16_t{0});
  outLevel_ = frames == 0 ? 0 : std::sqrt(sum / static_cast<double>(frames));
}

}  // namespace corvimesh::audio
