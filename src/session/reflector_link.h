// The reflector link: one reflector client, one Opus encoder and decoder at
// 16 kHz, and the audio between them and the engine (in kModeNetwork).
//
//   auto link = session::NewReflectorLink(engine, onEvent);
//   if (auto s = (*link)->connect(profile, 9); !s) ...   // codecs could not be made
//   // onEvent: "conectare la ..." ... "conectat"; remarks as kEventLog
//   (*link)->startTransmit();   // push-to-talk on: 20 ms blocks of speech go out
//   (*link)->stopTransmit();    // off: the channel is flushed (on every call)
//   (*link)->close();           // returns when every task has ended
//
// Received Opus packets (20, 40 or 60 ms each) go through a playout buffer,
// ordered by the audio channel's count, and a player task of their own
// decodes or conceals them into the playback queue; while push-to-talk is
// on, a transmit task (transmit_task.h) sends each 320-sample block as soon
// as the capture queue holds it, until the client's log-in ends (the next
// press starts a new transmission). The client's events reach the session
// unchanged: its failure with the client's Retry, talker notices as
// kEventTalker with the talker's callsign (empty when nobody talks).
//
// Thread safety: every operation may be called from any task; the link never
// holds its own lock while reporting an event, and reports nothing once
// close has returned. The engine must outlive the link; destroying the link
// closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "playout/jitter_buffer.h"
#include "reflector/client.h"
#include "session/link.h"
#include "vocoder/opus_codec.h"

namespace corvimesh::session {

// Rate of both codecs and of the engine's queues in kModeNetwork.
inline constexpr int kReflectorSampleRate = 16000;
// One 20 ms Opus frame at that rate.
inline constexpr std::size_t kOpusFrameSamples = 320;
// The longest packet a node sends: 60 ms.
inline constexpr std::size_t kOpusMaxFrameSamples = 3 * kOpusFrameSamples;
// How often the receive task looks at the clock when no packet comes.
inline constexpr std::chrono::milliseconds kReflectorReceivePoll{20};
// The talker's end comes over TCP and may overtake the call's last packets
// on a jittery path: once it has come, the call ends when no packet has come
// for this long.
inline constexpr std::chrono::milliseconds kReflectorEndGrace{150};
// The longest the transmit task waits for a captured frame before it looks
// at its stop signal again.
inline constexpr std::chrono::milliseconds kReflectorTransmitTick{20};

// The playout buffer's settings for reflector audio.
playout::BufferConfig ReflectorPlayout();

// What a reflector link is built with. The program uses the defaults; tests
// shorten the client's timings, and may make codec creation fail.
struct ReflectorLinkOptions {
  reflector::Options client;
  std::function<Result<vocoder::OpusEncoder>(int)> newEncoder = vocoder::OpusEncoder::New;
  std::function<Result<vocoder::OpusDecoder>(int)> newDecoder = vocoder::OpusDecoder::New;
  // The playout buffer of received speech.
  playout::BufferConfig playout = ReflectorPlayout();
  // The station's key and certificates; null: each client keeps a key of
  // its own in memory.
  std::shared_ptr<reflector::Credentials> credentials;
  // Where a profile's CA digest is kept; null: any bundle is taken.
  std::function<std::shared_ptr<reflector::CaTrust>(const store::Profile&)> caTrust;
};

[[nodiscard]] Result<std::unique_ptr<ReflectorLink>> NewReflectorLinkWithOptions(audio::EngineInterface& engine,
                                                                                 OnEvent onEvent,
                                                                                 ReflectorLinkOptions options);

}  // namespace corvimesh::session
