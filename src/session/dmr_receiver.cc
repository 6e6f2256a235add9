#include "session/dmr_receiver.h"

#include <array>
#include <memory>

#include "playout/ambe_voice.h"

namespace corvimesh::session {
namespace {

constexpr std::uint64_t kFramesPerBurst = 3;
constexpr std::uint64_t kCallSpan = std::uint64_t{1} << 32;

playout::CallKey KeyOf(const hbp::Voice& v) {
  return {.stream = v.StreamID, .source = v.Src, .destination = v.Dst, .slot = static_cast<std::uint32_t>(v.Slot)};
}

}  // namespace

DmrReceiver::DmrReceiver(audio::EngineInterface& engine, vocoder::Decoder& decoder, OnTalker onTalker,
                         playout::BufferConfig buffer)
    : onTalker_(std::move(onTalker)),
      player_(engine, std::make_unique<playout::AmbeVoice>(decoder), buffer),
      gate_(playout::GateConfig{kDmrCallTimeout, kDmrHangTime}) {}

void DmrReceiver::Poll(playout::Clock::time_point now) {
  // A call whose terminator was lost: its talker goes, what it left plays.
  if (gate_.Expire(now)) {
    player_.End();
    ended();
  }
}

void DmrReceiver::Forget() {
  gate_.Reset();
  player_.End();
  shown_ = false;
}

void DmrReceiver::ended() {
  // A call that brought no voice (a station renewing its subscription)
  // holds the channel for no hang time: the next one may follow at once.
  if (shown_) {
    onTalker_(std::nullopt);
  } else {
    gate_.Reset();
  }
  shown_ = false;
}

playout::CallGate::Verdict DmrReceiver::OnVoice(const hbp::Voice& v, playout::Clock::time_point now) {
  Poll(now);
  const playout::CallKey key = KeyOf(v);
  if (v.IsEnd()) {
    if (!gate_.End(key, now)) return playout::CallGate::Verdict::kIgnore;
    player_.End();
    ended();
    return playout::CallGate::Verdict::kPlay;
  }
  const auto verdict = gate_.Offer(key, now);
  switch (verdict) {
    case playout::CallGate::Verdict::kIgnore:
      return verdict;
    case playout::CallGate::Verdict::kNewCall:
      // The gate's hang time outlasts the deepest buffer, so the last call
      // has played out by now; this only makes sure no frame of it is left.
      player_.Clear();
      seq_.Reset();
      // Each call counts above the last, so a straggler of the last one is
      // never taken for a frame of this one.
      callBase_ += kCallSpan;
      shown_ = false;
      talker_ = {v.Src, v.Dst, v.CallType == hbp::kPrivateCall};
      break;
    case playout::CallGate::Verdict::kPlay:
      break;
  }
  // The header takes a sequence number too: it anchors the count.
  const std::uint64_t seq = seq_.Unwrap(v.Seq);
  if (!v.IsVoiceContent()) return verdict;
  // Not from the call's very first datagram: a lone one (a stray) names
  // nobody and never reaches the last-heard list.
  if (!shown_ && gate_.Confirmed()) {
    shown_ = true;
    onTalker_(talker_);
  }
  const hbp::AmbeTriple frames = v.AmbeFrames();
  std::array<playout::Payload, kFramesPerBurst> payloads;
  for (std::size_t i = 0; i < kFramesPerBurst; ++i) payloads[i].assign(frames[i].begin(), frames[i].end());
  player_.Put(callBase_ + seq * kFramesPerBurst, payloads, now);
  return verdict;
}

}  // namespace corvimesh::session
