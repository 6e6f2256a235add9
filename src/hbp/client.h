// Client: one login, as a repeater, to one DMR master over UDP, kept alive
// the way repeaters and hotspots keep theirs.
//
//   auto c = hbp::Client::Dial("master.example:62031", id, password, config);
//   if (!c) return Fail(c.error());
//   // poll (*c)->State() and (*c)->Logins() for progress; (*c)->Done()
//   // fires when it has ended, (*c)->Ending() then says why
//   while (auto v = (*c)->Voice().PopFor(100ms)) play(*v);
//   (*c)->SendVoice(record);   // refused unless State() is kStateRunning
//   (*c)->Close();             // signs off if logged in; returns when ended
//
// Dial returns at once; the client's own receive task logs in and pings
// every pingInterval while logged in. A log-in step left unanswered for
// loginRetry starts the log-in again from "RPTL" (a master takes a new RPTL
// from a known peer as a fresh start, and would refuse a repeated later
// step). Once logged in, a master that refuses us (MSTNAK: it restarted or
// dropped us), announces closing (MSTCL), misses maxMissedPongs pongs in a
// row, or a socket error (the network or the master went away for a
// moment) makes the client log in again by itself. It ends when a log-in
// is refused (MSTNAK in answer to one of its steps: wrong password, unknown
// ID), when a log-in is not complete within loginTimeout, when the master's
// address refuses the first log-in's datagrams (nothing listens there:
// waiting would not help; a log-in again goes on, the master may be
// restarting), or on Close.
// Repeater options (SetOptions) follow the rules of OptionsExchange: after
// every log-in and on change, acknowledged by an "RPTACK" while logged in,
// sent again every loginRetry while unanswered, kOptionsTries times in all.
// Every diagnostic line starts "hbp[<id>]: "; every datagram sent is
// hex-dumped among them only when asked (hexDump, from CORVIMESH_HEXDUMP).
//
// Thread safety: every public operation may be called from any task.
// Ownership: the caller owns the client; destroying it closes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/signal.h"
#include "base/udp_socket.h"
#include "hbp/messages.h"
#include "hbp/options_exchange.h"
#include "hbp/voice.h"

namespace corvimesh::hbp {

// Login progress. The client never enters kStateClosed itself: its end is
// seen through Done(), and State() keeps the value it had.
enum State : int {
  kStateConnecting = 0,
  kStateWaitingAck = 1,
  kStateWaitingAuth = 2,
  kStateWaitingConfig = 3,
  kStateRunning = 4,
  kStateClosed = 5,
};

// "connecting", "waiting-ack", ...; "unknown" for any other value.
std::string_view String(State s);

// Read deadline of each receive: bounds how late a stop, a ping or a
// re-send is noticed.
inline constexpr std::chrono::milliseconds kPollInterval{1000};
// Spacing of pings while logged in. Masters drop a peer that has not
// pinged for three of these (HBlink: 15 s), so one lost ping must not be
// enough.
inline constexpr std::chrono::milliseconds kPingInterval{5000};
// A log-in step unanswered for this long is tried again from the start.
inline constexpr std::chrono::milliseconds kLoginRetry{5000};
// A log-in not complete after this long ends the client: the master is
// gone, and the session's back-off takes over.
inline constexpr std::chrono::milliseconds kLoginTimeout{15000};
// Pings in a row without a pong before the client logs in again.
inline constexpr int kMaxMissedPongs = 3;
// Times the options of one log-in are sent without an answer.
inline constexpr int kOptionsTries = 3;

inline constexpr std::size_t kVoiceQueueCapacity = 64;
inline constexpr std::size_t kReceiveBufferSize = 2048;

inline const Error kErrNotAuthenticated{Tx("hbp.notLoggedIn")};

// The program uses the defaults; tests shorten the timings.
struct ClientOptions {
  std::chrono::milliseconds pollInterval = hbp::kPollInterval;
  std::chrono::milliseconds pingInterval = hbp::kPingInterval;
  std::chrono::milliseconds loginRetry = hbp::kLoginRetry;
  std::chrono::milliseconds loginTimeout = hbp::kLoginTimeout;
  int maxMissedPongs = hbp::kMaxMissedPongs;
  // Each sent datagram is logged with its hex dump: 35 KB per 6 s call, too
  // much for a desktop's journal unless a developer asks for it.
  bool hexDump = HexDumpAsked();
  // Receives each diagnostic line (without date; LogStderr adds it). Called
  // from the receive task and from senders, possibly at the same time.
  std::function<void(std::string_view)> log;
};

// Why a client ended, for the user.
struct Ending {
  // Never when the master refused the log-in: trying again would be refused again.
  Retry retry;
  std::string reason;  // in Romanian
  // The reason as a catalogue text, when it is one (to render in the
  // language shown); empty: reason, as it is.
  UserText said{};
};

class Client {
 public:
  // Resolves "host:port", opens the socket and starts the login; returns at
  // once. Errors: "hbp: adresa \"...\" invalida: ..." or
  // "hbp: conectare esuata: ...".
  [[nodiscard]] static Result<std::unique_ptr<Client>> Dial(std::string_view address, RepeaterId id,
                                                            std::string password, Config config,
                                                            ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  hbp::State State() const;
  // Log-ins completed so far: a change means a new log-in, even one that
  // came and went between two looks at State().
  std::uint64_t Logins() const;
  // Why the client is logging in again (empty before any trouble); Relogin
  // in Romanian, for diagnostics.
  UserText ReloginText() const;
  std::string Relogin() const;
  // Why the client ended; meaningful once Done() has fired (empty reason
  // after Close).
  hbp::Ending Ending() const;

  // Fires once the receive task has ended and the socket is closed.
  const Signal& Done() const { return done_; }

  // Received voice, parsed, capacity kVoiceQueueCapacity; when full, new
  // records are dropped. Never closed: a reader that must stop waits on
  // Done() as well. Lives as long as the client.
  BoundedQueue<hbp::Voice>& Voice() { return voice_; }

  // Sends the record's datagram once logged in; kErrNotAuthenticated before
  // that, or the write's error.
  [[nodiscard]] Status SendVoice(const hbp::Voice& v);

  // The options text ("RPTO") for this and every later log-in; sent by the
  // receive task within a pollInterval when logged in. "" sends nothing,
  // unless options went out during this log-in: then an empty "RPTO" makes
  // the master drop them. The text goes out as given (see CheckOptions).
  void SetOptions(std::string text) { optionsExchange_.Set(std::move(text)); }
  hbp::OptionsState OptionsState() const { return optionsExchange_.State(); }

  // The first call sends "RPTCL" if logged in and stops the receive task;
  // every call returns once the client has ended (within about one
  // pollInterval).
  void Close();

  RepeaterId ID() const { return id_; }

  // The local address of the socket, "host:port".
  std::string LocalAddress() const { return conn_->LocalAddress(); }

 private:
  Client(std::unique_ptr<UdpSocket> conn, std::string address, RepeaterId id, std::string password, Config config,
         ClientOptions options);

  using Clock = std::chrono::steady_clock;

  void loop();
  // False when the client must end.
  bool handlePacket(ByteView datagram);
  void handleAck(ByteView payload);
  void startLogin();
  void relogin(UserText why);
  // Sends the options when they changed or were not answered in time.
  void sendOptions(Clock::time_point now);
  // Ends the loop with this reason.
  void end(Retry retry, std::string reason);
  void end(Retry retry, UserText said);
  // "adresa … refuză conexiunea", for this client's address.
  UserText refusedText() const;
  // Why a log-in again for a socket error, for the user.
  UserText networkTrouble(const Error& e) const;
  // A datagram to the master's address was refused (e is kErrPeerRefused).
  void noteRefusal(const Error& e);
  // Ends the client when the first log-in's datagrams were refused.
  bool refusedFirstLogin();
  void setState(hbp::State s);
  // Refused once Close has begun; sendLocked needs sendMu_ held.
  [[nodiscard]] Status send(ByteView datagram);
  [[nodiscard]] Status sendLocked(ByteView datagram);
  void logf(std::string_view text) const;

  std::unique_ptr<UdpSocket> conn_;
  const std::string address_;  // as dialled, for the user
  const RepeaterId id_;
  const std::string password_;
  const Config config_;
  const ClientOptions options_;
  // Receive task only.
  std::array<std::uint8_t, kReceiveBufferSize> buf_{};
  Clock::time_point loginStart_, loginSent_, lastPing_;
  int missedPongs_ = 0;
  bool refused_ = false;  // the address refused the log-in's last datagrams
  OptionsExchange optionsExchange_{options_.loginRetry, kOptionsTries};

  mutable std::mutex mu_;  // guards the four below
  hbp::State state_ = kStateConnecting;
  std::uint64_t logins_ = 0;
  UserText relogin_;
  hbp::Ending ending_;

  BoundedQueue<hbp::Voice> voice_{kVoiceQueueCapacity};
  std::atomic<bool> closing_{false};
  // Orders the sign-off against every other send: nothing leaves after it.
  std::mutex sendMu_;
  Signal stop_;
  Signal done_;
  std::once_flag once_;
  std::jthread task_;  // last: joined before the members it uses go away
};

}  // namespace corvimesh::hbp
