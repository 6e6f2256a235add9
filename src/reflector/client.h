// The reflector client: logs in to one reflector over the control
// connection (upgraded to TLS when the server asks), opens the matching
// audio channel and follows the server's notices until the connection ends.
//
//   auto c = reflector::Client::New(cfg, [](const Event& e) { ... });
//   c->Start();                 // returns at once; progress comes as events
//   c->SendAudio(opusPacket);   // dropped until an audio channel exists
//   while (auto pkt = c->Audio.Pop(stop)) { ... }   // received Opus packets
//   c->Close();                 // no event is reported once this returns
//
// The log-in, as a protocol-3 server drives it. Each phase is named after
// what the client expects next; a message moves it forward, never back
// (but a new audio channel is awaited again), and is handled in any phase,
// since servers differ in order, except where a rule below says otherwise:
//
//   phase                    on                  the client             then
//   kExpectHello             (connected)         sends ProtoVer 3.0
//                            ProtoVerDowngrade   answers at its version kExpectHello
//                            CAInfo              CABundleRequest        kExpectCaBundle
//   kExpectCaBundle          CABundle            checks it (ca_trust.h),
//                                                StartEncryptionRequest kExpectStartEncryption
//   kExpectStartEncryption   StartEncryption     TLS handshake, chain   kExpectAuth
//                                                checked against the bundle
//   kExpectAuth              AuthChallenge       AuthResponse           kExpectAuthOk
//                            ClientCsrRequest    ClientCsr
//   kExpectAuthOk            AuthOk                                     kExpectServerInfo
//   kExpectServerInfo        ServerInfo          NodeInfo, opens the    kExpectAudio
//                                                audio channel
//   kExpectAudio             StartUdpEncryption  the channel registers
//                            audio confirmed     SelectTG, "conectat"   kLoggedIn
//   kLoggedIn                TalkerStart/Stop, NodeJoined/Left, RequestQsy: reported
//                            (TalkerStart/Stop of our own callsign only logged)
//
// Rules: StartEncryption before a CA bundle, an Error message, a ServerInfo
// without a client id or without Opus end the attempt; a ClientCert for our
// request before AuthOk ends it too, since the reflector expects the client
// to come back with it. Until ServerInfo each step has stepTimeout to get an
// answer (the TLS handshake included); from then on the connection counts as
// lost when nothing arrived for rxTimeout (the reflector sends a heartbeat
// every 10 s and drops a client silent for 15 s).
//
// Attempts: one against cfg.Host; when its audio channel stays silent, one
// more against cfg.LocalHost if set; when the reflector issues a
// certificate for our request, one more that presents it. Otherwise the
// client never reconnects by itself: it ends with exactly one kEventFailed
// (unless Close came first) whose Retry tells the owner whether and when to
// try again with a new client.
//
// Thread notes: every public operation may be called from any task. Events
// come from the client's own tasks, never under its locks. Close (and the
// destructor) waits for those tasks, so it must not be called from inside the
// events callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/link_event.h"
#include "base/retry.h"
#include "reflector/audio_channel.h"
#include "reflector/ca_trust.h"
#include "reflector/conn.h"
#include "reflector/credentials.h"
#include "reflector/plain_udp_channel.h"
#include "reflector/encrypted_udp_channel.h"
#include "reflector/wire.h"

namespace corvimesh::reflector {

struct Config {
  std::string Host;  // host name or IP address; IPv6 without brackets
  int Port = 0;      // the same number serves TCP and UDP
  std::string Callsign;  // sent upper-cased: reflectors match callsigns that way
  std::string AuthKey;  // user data: never logged
  std::uint32_t StartTG = 0;  // 0 selects none
  std::string LocalHost;      // second address of the same reflector; empty for none
  std::string Email;          // put in a certificate request when not empty
  // The station's key and certificates; null: a key of this client's own,
  // forgotten with it.
  std::shared_ptr<Credentials> Keys;
  // The reflector's kept CA digest; null: any bundle is taken, nothing kept.
  std::shared_ptr<CaTrust> Trust;
};

// Identities of the failures that are not retried soon; wrapped by the
// errors that carry the details. Everything else is Retry::Backoff().
inline const Error kErrServerMessage{Tx("reflector.serverError")};
inline const Error kErrAccessDenied{Tx("reflector.accessDenied")};
inline const Error kErrCertificateRefused{Tx("reflector.certificateRefused")};
inline const Error kErrNoCommonCodec{Tx("reflector.noCommonCodec")};
inline const Error kErrNoAuthKey{Tx("reflector.noAuthKey")};
Retry retryFor(const Error& e);

// The encrypted audio channel did not confirm two-way traffic in time.
inline const Error kErrNoAudioPath{Tx("reflector.noAudioPath")};

inline constexpr std::chrono::milliseconds kDialTimeout{10000};
inline constexpr std::chrono::milliseconds kControlHeartbeatPeriod{9000};
inline constexpr std::chrono::milliseconds kControlRxTimeout{15000};
inline constexpr std::chrono::milliseconds kLoginStepTimeout{10000};
// Longer than the reflector's 15 s between its own UDP heartbeats: when its
// answer to our register is lost, its next heartbeat still confirms.
inline constexpr std::chrono::milliseconds kUdpSetupTimeout{20000};

// Every address of a host name, in the order to try them.
using ResolveFn = std::function<Result<std::vector<SockAddr>>(std::string_view host, int port)>;

// The program uses the defaults; tests shorten them.
struct Options {
  std::chrono::milliseconds dial = kDialTimeout;
  std::chrono::milliseconds heartbeat = kControlHeartbeatPeriod;
  std::chrono::milliseconds rxTimeout = kControlRxTimeout;
  std::chrono::milliseconds stepTimeout = kLoginStepTimeout;
  std::chrono::milliseconds udpSetup = kUdpSetupTimeout;
  UdpOptions udp;
  PlainUdpOptions plain;
  ResolveFn resolve;  // empty: the system's resolver
};

class Client {
 public:
  static std::unique_ptr<Client> New(Config cfg, OnEvent events, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the log-in task; returns at once. Call once.
  void Start();
  // Hands one Opus packet to the audio channel; dropped when there is none.
  void SendAudio(ByteView packet);
  // The end-of-transmission marker on the audio channel, if any.
  void Flush();
  // Selects a talkgroup on the control connection; a write error is ignored.
  void SelectTalkgroup(std::uint32_t tg);
  // Ends everything; idempotent. Nothing is reported once it returns.
  void Close();
  // Logged in with a working audio channel: from kEventConnected until the
  // attempt ends (its kEventFailed follows) or Close.
  bool LoggedIn() const;

  // Received Opus packets (capacity 64); the audio channel drops packets
  // when it is full. Never closed by the client.
  AudioQueue Audio{64};

  Client(Config cfg, OnEvent events, Options opts);

 private:
  enum class Phase {
    kExpectHello,
    kExpectCaBundle,
    kExpectStartEncryption,
    kExpectAuth,
    kExpectAuthOk,
    kExpectServerInfo,
    kExpectAudio,
    kLoggedIn,
  };
  struct Attempt;

  // The attempts, one after another; the last failure is reported.
  void run();
  // Dials `host` and logs in; ends only with an error.
  Error attempt(const std::string& host);
  Error loop(Attempt& a);
  // One handler per message.
  [[nodiscard]] Status on(Attempt& a, const msg::Heartbeat& m);
  [[nodiscard]] Status on(Attempt& a, const msg::ProtoVerDowngrade& m);
  [[nodiscard]] Status on(Attempt& a, const msg::AuthChallenge& m);
  [[nodiscard]] Status on(Attempt& a, const msg::AuthOk& m);
  [[nodiscard]] Status on(Attempt& a, const msg::Error& m);
  [[nodiscard]] Status on(Attempt& a, const msg::CaInfo& m);
  [[nodiscard]] Status on(Attempt& a, const msg::CaBundle& m);
  [[nodiscard]] Status on(Attempt& a, const msg::StartEncryption& m);
  [[nodiscard]] Status on(Attempt& a, const msg::ClientCsrRequest& m);
  [[nodiscard]] Status on(Attempt& a, const msg::ClientCert& m);
  [[nodiscard]] Status on(Attempt& a, const msg::ServerInfo& m);
  [[nodiscard]] Status on(Attempt& a, const msg::StartUdpEncryption& m);
  [[nodiscard]] Status on(Attempt& a, const msg::TalkerStart& m);
  [[nodiscard]] Status on(Attempt& a, const msg::TalkerStop& m);
  [[nodiscard]] Status on(Attempt& a, const msg::NodeJoined& m);
  [[nodiscard]] Status on(Attempt& a, const msg::NodeLeft& m);
  [[nodiscard]] Status on(Attempt& a, const msg::RequestQsy& m);
  [[nodiscard]] Status on(Attempt& a, const msg::Other& m);
  [[nodiscard]] Status openAudio(Attempt& a, const msg::ServerInfo& info);
  // Audio path ready: the start talkgroup, if any, then kEventConnected.
  void loggedIn();

  // The log-in moves on to `p`, unless it is further already.
  void advance(Phase p);
  Phase phase();
  // Ends the attempt for `why` unless something ended it first.
  void abort(Error why);
  // Error set by abort, if any.
  std::optional<Error> aborted();
  // Something arrived on the control connection: the silence limit restarts.
  void heard();
  // The attempt's clock: the silence limit and the audio channel's deadline.
  void watch(std::stop_token stop);
  void heartbeat(std::stop_token stop);
  [[nodiscard]] Status writeFrame(ByteView payload);
  // `label` names the message in the log ("ProtoVer 3.0"); empty: no line.
  [[nodiscard]] Status send(ByteView payload, const UserText& label);
  void emit(EventKind kind, const UserText& text);
  // A log-in step with how long it may take.
  void step(const UserText& text, std::chrono::milliseconds limit);
  void note(const UserText& text);
  // "← name" in the log: a message that came.
  void noteReceived(const UserText& what);
  void report(const Event& e);
  // Takes conn and udp out of the fields and closes them.
  void dropAttempt();

  const Config cfg_;
  const OnEvent events_;
  const Options opts_;
  const std::shared_ptr<Credentials> keys_;
  Waker closeWake_;  // interrupts a dial in progress

  std::mutex writeMu_;  // serialises frame writes; taken before mu_
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<ControlConn> conn_;
  std::shared_ptr<AudioChannel> udp_;
  bool closed_ = false;
  std::uint16_t clientID_ = 0;
  Phase phase_ = Phase::kExpectHello;  // of the current attempt
  std::chrono::steady_clock::time_point lastHeard_;
  std::chrono::steady_clock::time_point audioDeadline_;  // in kExpectAudio
  std::optional<Error> abort_;
  bool up_ = false;  // see LoggedIn

  std::jthread runTask_;
};

}  // namespace corvimesh::reflector
