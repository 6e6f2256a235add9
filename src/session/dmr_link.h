// The DMR link: one login to a DMR master as a small repeater, the talkgroup
// it listens to, the calls it plays and the calls it sends.
//
//   auto link = session::NewDmrLink(engine, onEvent);
//   if (auto s = (*link)->connect(login); !s) ...   // a DmrLogin (dmr_profile.h)
//   // onEvent: "aștept răspunsul masterului (cel mult 15 s)" ... "logat la master"; talkers
//   (*link)->startTransmit();   // push-to-talk on: speech from the capture queue
//   (*link)->startTransmit({.PrivateTo = 91});  // a private call instead
//   (*link)->stopTransmit();    // off: the call ends with its terminator
//   (*link)->close();           // signs off; returns when every task has ended
//
// The link owns one hbp::Client, one AMBE encoder and one decoder, and runs a
// watch task (login progress, talkgroup subscription), a receive task (voice
// into the playout buffer of a DmrReceiver, whose own task plays it into the
// engine's playback queue) and, while push-to-talk is on, a
// transmit task (capture queue to voice datagrams). Every call and
// subscription goes on time slot 2, colour code 1: group calls and
// subscriptions to the selected talkgroup, private calls to their number.
// The log-in is reported step by step in the user's words, each with the
// time left before it is given up ("autentificare (cel mult 15 s)"). When
// the client logs in again by itself (master restarted, pings lost), the
// link reports connecting with the reason, then the steps, then connected,
// and renews the subscription to the talkgroup selected last; a call being
// sent ends with the lost log-in (the next press starts a new one). When the
// client ends, the failed event carries its reason and its Retry (Never
// when the master refused the log-in).
//
// Keeping the talkgroup. Masters of the FreeDMR family drop a hotspot from a
// talkgroup some minutes (their timer) after its last call there; hearing
// calls does not count, and BrandMeister drops a dynamic subscription 15
// minutes after the last key-up. So:
// - with the profile's options making the talkgroup static ("keep as
//   static": TS2=<tg>, sent again on every pick) and the master having
//   acknowledged them, nothing more is needed: statics never time out;
// - otherwise the link renews the subscription (a header and a terminator,
//   all the other listeners ever see of it) once kDmrRenewInterval has gone
//   by since its last key-up on the talkgroup, when the channel has been
//   quiet for kDmrRenewQuiet and nothing is being sent.
// Received private calls are played only when they are for us (our DMR ID
// or repeater ID); a call from 5000 or to 16777215 is the server's voice.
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
// Renewing a subscription: public FreeDMR-style masters drop one 10 minutes
// after the last key-up (checked once a minute), BrandMeister after 15. A
// renewal every 4 minutes stays inside the shortest of them even when one
// renewal is lost; at the other listeners it costs a header and a terminator
// (about 60 ms) fifteen times an hour. Shorter server timers call for the
// static talkgroup, not for more renewals.
inline constexpr std::chrono::milliseconds kDmrRenewInterval{std::chrono::minutes(4)};
// A renewal waits for this much silence on the channel, past the masters'
// hang time after a call (5 s), so that it never cuts into a conversation.
inline constexpr std::chrono::milliseconds kDmrRenewQuiet{std::chrono::seconds(6)};
// The server's voice: announcements come from this ID, the ident goes to all.
inline constexpr std::uint32_t kDmrServerId = 5000;
inline constexpr std::uint32_t kDmrAllCall = 16777215;
// The talkgroup FreeDMR-style masters carry a dialled talkgroup on.
inline constexpr std::uint32_t kDmrDialTalkgroup = 9;

// The repeater configuration announced at login: fixed values except the
// callsign.
hbp::Config dmrRepeaterConfig(const std::string& callsign);

// The program uses the defaults; tests shorten the timings.
struct DmrLinkOptions {
  hbp::ClientOptions client{};
  std::chrono::milliseconds renewInterval = kDmrRenewInterval;
  std::chrono::milliseconds renewQuiet = kDmrRenewQuiet;
};

[[nodiscard]] Result<std::unique_ptr<DmrLink>> NewDmrLinkWithOptions(audio::EngineInterface& engine,
                                                                     OnEvent onEvent, DmrLinkOptions options);
// The same with the default renewal timings.
[[nodiscard]] Result<std::unique_ptr<DmrLink>> NewDmrLinkWithOptions(audio::EngineInterface& engine,
                                                                     OnEvent onEvent,
                                                                     hbp::ClientOptions options);

}  // namespace corvimesh::session
