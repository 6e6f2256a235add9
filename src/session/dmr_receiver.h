// The receive side of the DMR link: voice datagrams in, one call at a time
// out to the speaker through the playout buffer.
//
//   DmrReceiver rx(engine, decoder, [](const std::optional<DmrReceiver::Talker>& t) { ... });
//   rx.Start();
//   rx.OnVoice(voice, now);   // every DMRD datagram, as it arrives
//   rx.Poll(now);             // at least every kDmrReceivePoll: call time-outs
//   rx.Stop();                // before the decoder goes
//
// The first call heard holds the channel; datagrams of other calls (another
// stream, source, slot or talkgroup) are ignored until it ends with its
// terminator, or after kDmrCallTimeout without its frames, and a short hang
// time. Bursts are ordered by the DMRD sequence number, three AMBE frames
// each; what is buffered when a call ends still plays. A call is reported
// from its first voice burst that is not also its first datagram: one that
// brings no voice (a header and a terminator: another station keeping its
// subscription) is never shown and has no hang time, and a lone datagram (a
// stray) holds the channel only briefly and is never shown either.
//
// Threads: OnVoice and Poll come from one task (the link's receive task),
// which is also the one the talker callback is called on; the playing runs
// on a task of its own. The engine and the decoder must outlive the receiver.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "audio/engine_interface.h"
#include "hbp/voice.h"
#include "playout/call_gate.h"
#include "playout/player.h"
#include "base/seq_unwrap.h"
#include "vocoder/ambe_decoder.h"

namespace corvimesh::session {

inline constexpr std::chrono::milliseconds kDmrCallTimeout{1000};
inline constexpr std::chrono::milliseconds kDmrHangTime{300};
inline constexpr std::chrono::milliseconds kDmrReceivePoll{50};

class DmrReceiver {
 public:
  // Who talks to whom as the call's first voice burst says; nothing when it ends.
  struct Talker {
    std::uint32_t Source = 0;
    std::uint32_t Destination = 0;
    bool PrivateCall = false;
  };
  using OnTalker = std::function<void(const std::optional<Talker>&)>;

  DmrReceiver(audio::EngineInterface& engine, vocoder::Decoder& decoder, OnTalker onTalker,
              playout::BufferConfig buffer = {});
  DmrReceiver(const DmrReceiver&) = delete;
  DmrReceiver& operator=(const DmrReceiver&) = delete;

  void Start() { player_.Start(); }
  void Stop() { player_.Stop(); }

  // kNewCall: `v` started the call now heard; kPlay: it belongs to that
  // call (a terminator: it ended it); kIgnore: another call's.
  playout::CallGate::Verdict OnVoice(const hbp::Voice& v, playout::Clock::time_point now);
  void Poll(playout::Clock::time_point now);
  // The call being heard is over without its end (the link logged in
  // again): what it left plays, and the next datagram starts a call.
  // The talker's end is not reported; the caller does that.
  void Forget();

  playout::PlayerStats Stats() const { return player_.Stats(); }
  // One player period at `now`, for callers that do not Start the player
  // but keep a clock of their own (tests, fuzzing).
  playout::Player::Played Tick(playout::Clock::time_point now) { return player_.Tick(now); }
  bool Playing() const { return player_.Playing(); }

 private:
  // The call held has ended: its talker goes, if it was shown.
  void ended();

  const OnTalker onTalker_;
  playout::Player player_;
  playout::CallGate gate_;
  SeqUnwrapper<8> seq_;
  std::uint64_t callBase_ = 0;
  // The call held: reported yet, and who it is (from its first datagram).
  bool shown_ = false;
  Talker talker_;
};

}  // namespace corvimesh::session
