// The DMR link: one login to a DMR master as a small repeater, the talkgroup
// it listens to, the calls it plays and the calls it sends.
//
//   auto link = session::newDMRLink(engine, onEvent);
//   if (auto s = (*link)->connect("master:62031", "YO3XYZ", 2260001, 226000101, 9, "secret"); !s) ...
//   // onEvent: "aștept răspunsul masterului (cel mult 15 s)" ... "logat la master"; talkers
//   (*link)->startTransmit();   // push-to-talk on: speech from the capture queue
//   (*link)->stopTransmit();    // off: the call ends with its terminator
//   (*link)->close();           // signs off; returns when every task has ended
//
// The link owns one hbp::Client, one AMBE encoder and one decoder, and runs a
// watch task (login progress, talkgroup subscription), a receive task (voice
// into the playout buffer of a DmrReceiver, whose own task plays it into the
// engine's playback queue) and, while push-to-talk is on, a
// transmit task (capture queue to voice datagrams). Every call and
// subscription goes to the selected talkgroup on time slot 2, colour code 1.
// The log-in is reported step by step in the user's words, each with the
// time left before it is given up ("autentificare (cel mult 15 s)"). When
// the client logs in again by itself (master restarted, pings lost), the
// link reports connecting with the reason, then the steps, then connected,
// and renews the subscription to the talkgroup selected last; a call being
// sent ends with the lost log-in (the next press starts a new one). When the
// client ends, the failed event carries its reason and its Retry (Never
// when the master refused the log-in).
//
// Thread safety: every operation may be called from any task; the link
// never holds its own lock while reporting an event. The engine must outlive
// the link; destroying the link closes it.
#pragma once

#include <chrono>
#include <string>

#include "hbp/client.h"
#include "hbp/messages.h"
#include "session/link.h"

namespace corvimesh::session {

// How often the watch task looks at the client's login state.
inline constexpr std::chrono::milliseconds kDmrWatchInterval{100};
// Between the header and the terminator of a talkgroup subscription.
inline constexpr std::chrono::milliseconds kDmrSubscribeGap{60};
// The longest the transmit task waits for a captured block before it looks
// at its stop signal again.
inline constexpr std::chrono::milliseconds kDmrTransmitTick{20};
// The colour code of everything the link sends.
inline constexpr std::uint8_t kDmrColorCode = 1;

// The repeater configuration announced at login: fixed values except the
// callsign.
hbp::Config dmrRepeaterConfig(const std::string& callsign);

// A DMR link whose HBP client runs with `options` (tests shorten the
// timings; newDMRLink uses the defaults).
[[nodiscard]] Result<std::unique_ptr<DmrLink>> newDMRLinkWithOptions(audio::EngineInterface& engine,
                                                                     OnEvent onEvent,
                                                                     hbp::ClientOptions options);

}  // namespace corvimesh::session
