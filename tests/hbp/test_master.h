// TestMaster: a DMR master on 127.0.0.1 for tests of anything that logs in
// with hbp::Client. It speaks the real protocol over a real UDP socket and
// keeps its peers as HBlink3 does: answers the login (checking the SHA-256
// digest against its password; a new RPTL starts a peer's log-in afresh),
// answers pings, forgets a peer that has not pinged for pingWindow and
// answers anything but RPTL from a peer it does not know with MSTNAK (and
// a sign-off with MSTNAK too),
// relays DMRD from one logged-in peer to the others at the length
// received, records every datagram it receives, and on demand sends
// MSTNAK, MSTCL, raw datagrams or a whole voice call of its own. It answers
// options (RPTO) with RPTACK as HBlink3 and FreeDMR do. With
// MasterOptions::freedmr set it routes voice as FreeDMR does instead
// (FreeDmrRouter: user-activated talkgroups with a timer, static talkgroups
// from the options, dial-a-talkgroup by private call with the server's
// announcement from 5000 on TG 9), and can send the server's ident.
//
//   auto m = hbp::test::TestMaster::Start({.password = "secret"});
//   ASSERT_TRUE(m);
//   auto c = hbp::Client::Dial((*m)->Address(), 1234567, "secret", cfg, fast);
//   ASSERT_TRUE((*m)->WaitLoggedIn(2s));
//   ASSERT_TRUE((*m)->SendCall(2620001, 91, 6));
//   auto again = hbp::test::TestMaster::Start({.port = (*m)->Port()});  // a restart, once *m is gone
//   auto fd = hbp::test::TestMaster::Start({.freedmr = FreeDmrRouter::Config{.uaTimer = 500ms}});
//
// Thread safety: every method may be called from any task while the
// master's own receive task runs. Destroying it stops that task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/socket_sys.h"
#include "hbp/ambe_frames.h"
#include "hbp/freedmr_router.h"
#include "hbp/voice.h"

namespace corvimesh::hbp::test {

// Login steps, for refusing one of them.
enum class LoginStep { kNone, kLogin, kAuth, kConfig };

struct MasterOptions {
  std::string password = "passw0rd";
  bool answerLogin = true;         // false: a master that never answers the login
  bool answerPings = true;         // MSTPONG for every RPTPING
  bool saltlessFirstAck = false;   // answer the first RPTL with a bare "RPTACK"
  LoginStep nakAt = LoginStep::kNone;  // answer this step with MSTNAK
  std::uint16_t port = 0;          // 0: any free port
  // A peer that has sent no RPTPING for this long is forgotten (HBlink3:
  // three of its 5-s ping periods; voice does not count).
  std::chrono::milliseconds pingWindow{15000};
  // Datagrams for which this returns true are lost on the way in: neither
  // recorded nor answered. Called under the master's lock.
  std::function<bool(const Bytes&)> drop = nullptr;
  bool answerOptions = true;  // RPTACK for every RPTO of a known peer
  // Route voice as FreeDMR does, with these timings; unset: relay it all.
  std::optional<FreeDmrRouter::Config> freedmr{};
};

// A MasterOptions::drop that loses the first datagram starting with `tag`.
std::function<bool(const Bytes&)> DropFirst(std::string tag);

struct Datagram {
  std::chrono::steady_clock::time_point at;
  Bytes data;
  bool HasTag(std::string_view tag) const;
};

// A datagram the master sent, and to which peer (repeater ID).
struct SentDatagram {
  std::chrono::steady_clock::time_point at;
  std::uint32_t peer = 0;
  Bytes data;
};

class TestMaster {
 public:
  // Binds 127.0.0.1 on a free port and starts answering.
  [[nodiscard]] static Result<std::unique_ptr<TestMaster>> Start(MasterOptions options = {});
  ~TestMaster();
  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  // "127.0.0.1:<port>", for hbp::Client::Dial.
  std::string Address() const;
  std::uint16_t Port() const { return port_; }

  // Everything received so far, oldest first (copies).
  std::vector<Datagram> Received() const;
  std::vector<Datagram> ReceivedWithTag(std::string_view tag) const;
  std::size_t Count(std::string_view tag) const;
  // DMRD datagrams received, parsed (unparseable ones are left out).
  std::vector<Voice> VoiceReceived() const;

  // Waits until `pred` (called under the master's lock with everything
  // received so far) holds, or `timeout` passes.
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred,
               std::chrono::milliseconds timeout) const;
  bool WaitForCount(std::string_view tag, std::size_t n, std::chrono::milliseconds timeout) const;
  // True once the configuration has been acknowledged.
  bool WaitLoggedIn(std::chrono::milliseconds timeout) const;
  bool LoggedIn() const;
  // Configurations acknowledged so far: one per completed log-in.
  int Logins() const;
  bool WaitLogins(int n, std::chrono::milliseconds timeout) const;
  // How many digests matched and how many did not.
  int GoodDigests() const;
  int BadDigests() const;

  // Sends to the client (the last address a datagram came from). Fails
  // before anything has been received.
  [[nodiscard]] Status Send(ByteView datagram);
  [[nodiscard]] Status SendNak();
  [[nodiscard]] Status SendClosing();
  // "RPTACK" + a new salt, remembered for checking the next digest.
  [[nodiscard]] Status SendSalt();

  // Options (RPTO texts) received from `peer`, oldest first.
  std::vector<std::string> OptionsFrom(std::uint32_t peer) const;
  // The voice datagrams sent to `peer`, parsed, oldest first.
  std::vector<Voice> VoiceSentTo(std::uint32_t peer) const;
  std::vector<SentDatagram> SentTo(std::uint32_t peer) const;
  // The FreeDMR routing's view of `peer` now (freedmr mode only).
  bool Hears(std::uint32_t peer, std::uint32_t tg) const;
  std::optional<std::uint32_t> Reflector(std::uint32_t peer) const;
  std::set<std::uint32_t> Statics(std::uint32_t peer) const;

  // freedmr mode: a call from another server to talkgroup `tg`, routed to
  // the peers that hear it; the server's ident (from 5000 to 16777215) to
  // every logged-in peer. Each call has a header, `bursts` voice bursts
  // and a terminator.
  [[nodiscard]] Status SendFromElsewhere(std::uint32_t src, std::uint32_t tg, int bursts);
  [[nodiscard]] Status SendIdent(int bursts = 3);

  // A call of the master's own, built with hbp::Transmitter: header,
  // `bursts` voice datagrams (frames from `ambe`), terminator, `gap`
  // apart. Returns the stream ID used.
  [[nodiscard]] Result<std::uint32_t> SendCall(std::uint32_t src, std::uint32_t dst, int bursts, Slot slot = kTs2,
                                               const AmbeTriple& ambe = {},
                                               std::chrono::milliseconds gap = std::chrono::milliseconds{0});

 private:
  TestMaster(MasterOptions options, sys::Socket fd, std::uint16_t port);
  enum class PeerState { kChallengeSent, kWaitingConfig, kLoggedIn };
  struct Peer {
    sockaddr_in addr{};
    PeerState state = PeerState::kChallengeSent;
    std::chrono::steady_clock::time_point lastPing;
    Bytes salt{};  // each peer's own, so that log-ins may overlap
  };

  void run(std::stop_token stop);
  void handle(const Bytes& d, const sockaddr_in& from);
  // The peer `id` if it is in `state` and writes from `from`.
  Peer* peerLocked(ByteView id, PeerState state, const sockaddr_in& from);
  void forgetSilentPeersLocked();
  void relayLocked(const Bytes& d, std::uint32_t fromID);
  void routeLocked(const Bytes& d, std::uint32_t fromID);
  void announceLocked();
  // One call of `bursts` voice bursts to a logged-in peer.
  Status callToLocked(std::uint32_t peer, std::uint32_t src, std::uint32_t dst, int bursts);
  Status sendToPeerLocked(ByteView datagram, std::uint32_t peer);
  Status sendToLocked(ByteView datagram, const sockaddr_in& to);
  Status sendLocked(ByteView datagram);
  // A new salt for the peer that wrote from `from`, remembered for its digest.
  Bytes newSaltLocked(const sockaddr_in& from);

  const MasterOptions options_;
  sys::Socket fd_ = sys::kNoSocket;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Datagram> received_;
  std::optional<sockaddr_in> peer_;
  std::map<std::uint32_t, Peer> peers_;
  std::optional<FreeDmrRouter> router_;
  std::map<std::uint32_t, std::vector<std::string>> optionsFrom_;
  std::vector<SentDatagram> sent_;
  bool loggedIn_ = false;
  int logins_ = 0;
  bool saltlessSent_ = false;
  int goodDigests_ = 0;
  int badDigests_ = 0;

  std::jthread task_;
};

// Collects diagnostic lines of a client (its ClientOptions::log) for tests.
class LogRecorder {
 public:
  std::function<void(std::string_view)> Sink();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view text) const;
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace corvimesh::hbp::test
