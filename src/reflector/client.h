// The reflector client: logs in to one reflector over the control
// connection (upgraded to TLS when the server asks), opens the matching
// audio channel and follows the server's notices until the connection ends.
//
//   auto c = reflector::Client::New(cfg, [](const reflector::Event& e) { ... });
//   c->Start();                 // returns at once; progress comes as events
//   c->SendAudio(opusPacket);   // dropped until an audio channel exists
//   while (auto pkt = c->Audio.Pop(stop)) { ... }   // received Opus packets
//   c->Close();                 // no event is reported once this returns
//
// One attempt runs against cfg.Host; when its audio channel stays silent,
// one more runs against cfg.LocalHost if set; when the reflector issues a
// certificate for our request, one more presents it (the reflector expects
// the client to come back with it). Otherwise the client never reconnects by
// itself: every attempt ends with exactly one kStatusFailed event (unless
// Close came first) whose Retry tells the owner whether and when to try
// again with a new client.
//
// The connection counts as lost when nothing at all arrived on the control
// connection for rxTimeout (the reflector sends a heartbeat every 10 s and
// drops a client silent for 15 s), and each log-in step, TLS handshake
// included, has stepTimeout to get an answer.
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

enum Status : int {
  kStatusConnecting = 0,  // log-in progress, and the kind of plain log remarks
  kStatusConnected = 1,   // logged in with working audio, and the kind of talker remarks
  kStatusFailed = 2,      // the attempt failed or the connection ended; Text says why
  kStatusClosed = 3,      // the server closed the connection; treat like kStatusFailed
  kStatusTalker = 4,      // the talker changed: Text is its callsign, empty when nobody talks
};

struct Event {
  reflector::Status Status = kStatusConnecting;
  std::string Text;  // status line; empty for a pure log remark
  std::string Log;   // when not empty the event is only this log line
  corvimesh::Retry Retry = corvimesh::Retry::Backoff();  // kStatusFailed only
};

// Identities of the failures that are not retried soon; wrapped by the
// errors that carry the details. Everything else is Retry::Backoff().
inline const Error kErrServerMessage{"eroare de la server"};
inline const Error kErrAccessDenied{"acces refuzat"};
inline const Error kErrCertificateRefused{"certificat refuzat"};
inline const Error kErrNoCommonCodec{"niciun codec comun"};
Retry retryFor(const Error& e);

using EventFn = std::function<void(const Event&)>;

// The encrypted audio channel did not confirm two-way traffic in time.
inline const Error kErrNoAudioPath{"canalul audio nu răspunde"};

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
  static std::unique_ptr<Client> New(Config cfg, EventFn events, Options opts = {});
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

  // Received Opus packets (capacity 64); the audio channel drops packets
  // when it is full. Never closed by the client.
  AudioQueue Audio{64};

  Client(Config cfg, EventFn events, Options opts);

 private:
  struct Attempt;

  void run(const std::string& host, const std::string& fallback);
  Error session(const std::string& host);
  Error loop(Attempt& a);
  [[nodiscard]] corvimesh::Status handle(Attempt& a, ByteView payload);
  // Trust on first use: refuses a bundle whose digest differs from the kept one.
  [[nodiscard]] corvimesh::Status checkCa(Attempt& a);
  [[nodiscard]] corvimesh::Status startTLS(Attempt& a);
  [[nodiscard]] corvimesh::Status takeCertificate(Attempt& a, const std::string& pem);
  [[nodiscard]] corvimesh::Status openAudio(Attempt& a, const Incoming& info);
  // Audio path ready: the start talkgroup, if any, then kStatusConnected.
  void loggedIn();
  // Ends the attempt for `why` unless something ended it first.
  void abort(Error why);
  // Error set by abort, if any.
  std::optional<Error> aborted();
  // Something arrived on the control connection: the silence limit restarts.
  void heard(std::chrono::milliseconds limit);
  // Checks the silence limit and the audio channel's confirmation.
  void watch(std::stop_token stop);
  [[nodiscard]] corvimesh::Status writeFrame(ByteView payload);
  [[nodiscard]] corvimesh::Status send(ByteView payload, const std::string& label);
  void emit(reflector::Status s, const std::string& text);
  void note(const std::string& text);
  void report(Event e);
  void heartbeat(std::stop_token stop);
  // Takes conn and udp out of the fields and closes them.
  void dropAttempt();

  const Config cfg_;
  const EventFn events_;
  const Options opts_;
  const std::shared_ptr<Credentials> keys_;
  bool certRetried_ = false;  // run task only
  Waker closeWake_;  // interrupts a dial in progress

  std::mutex writeMu_;  // serialises frame writes; taken before mu_
  std::mutex mu_;       // guards the fields below
  std::shared_ptr<ControlConn> conn_;
  std::shared_ptr<AudioChannel> udp_;
  bool closed_ = false;
  std::uint16_t clientID_ = 0;
  std::chrono::steady_clock::time_point lastHeard_;
  std::chrono::milliseconds silenceLimit_{0};
  bool awaitingAudio_ = false;  // udp_ waits for its confirmation
  std::chrono::steady_clock::time_point audioDeadline_;
  std::optional<Error> abort_;

  std::jthread runTask_;
};

}  // namespace corvimesh::reflector
