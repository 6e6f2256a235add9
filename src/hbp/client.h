// Client: one login, as a repeater, to one DMR master over UDP.
//
//   auto c = hbp::Dial("master.example:62031", id, password, config);
//   if (!c) return Fail(c.error());
//   // poll (*c)->State() for progress; (*c)->Done() fires when it has ended
//   while (auto v = (*c)->Voice().PopFor(100ms)) play(*v);
//   (*c)->SendVoice(record);   // refused until State() is kStateRunning
//   (*c)->Close();             // signs off if logged in; returns when ended
//
// Dial returns at once; the client's own receive task logs in, pings every
// pingInterval while logged in, and ends when the master refuses (MSTNAK),
// announces closing (MSTCL), falls silent for longer than ackTimeout, or a
// read, login or ping fails. It never reconnects: a new login needs a new
// Dial. Every diagnostic line starts "hbp[<id>]: ", and every datagram sent
// is hex-dumped among them.
//
// Thread safety: every public operation may be called from any task.
// Ownership: the caller owns the client; destroying it closes it.
#pragma once

#include <array>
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
#include "base/signal.h"
#include "hbp/messages.h"
#include "base/udp_socket.h"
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

// Read deadline of each receive: bounds how late a stop, a ping or the
// silence check is noticed.
inline constexpr std::chrono::milliseconds kPollInterval{1000};
// Minimum spacing of pings while logged in.
inline constexpr std::chrono::milliseconds kPingInterval{10000};
// The master counts as silent after this long without any datagram.
inline constexpr std::chrono::milliseconds kAckTimeout{60000};

inline constexpr std::size_t kVoiceQueueCapacity = 64;
inline constexpr std::size_t kReceiveBufferSize = 2048;

inline const Error kErrNotAuthenticated{"hbp: sesiunea nu e inca autentificata"};

// The program uses the defaults; tests shorten the timings.
struct ClientOptions {
  std::chrono::milliseconds pollInterval = hbp::kPollInterval;
  std::chrono::milliseconds pingInterval = hbp::kPingInterval;
  std::chrono::milliseconds ackTimeout = hbp::kAckTimeout;
  // Receives each diagnostic line (without date; LogStderr adds it). Called
  // from the receive task and from senders, possibly at the same time.
  std::function<void(std::string_view)> log;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  hbp::State State() const;

  // Fires once the receive task has ended and the socket is closed.
  const Signal& Done() const { return done_; }

  // Received voice, parsed, capacity kVoiceQueueCapacity; when full, new
  // records are dropped. Never closed: a reader that must stop waits on
  // Done() as well. Lives as long as the client.
  BoundedQueue<hbp::Voice>& Voice() { return voice_; }

  // Sends the record's datagram once logged in; kErrNotAuthenticated before
  // that, or the write's error.
  [[nodiscard]] Status SendVoice(const hbp::Voice& v);

  // The first call sends "RPTCL" if logged in and stops the receive task;
  // every call returns once the client has ended (within about one
  // pollInterval).
  void Close();

  RepeaterId ID() const { return id_; }

  // The local address of the socket, "host:port".
  std::string LocalAddress() const { return conn_->LocalAddress(); }

 private:
  friend Result<std::unique_ptr<Client>> Dial(std::string_view, RepeaterId, std::string, Config, ClientOptions);

  Client(std::unique_ptr<UdpSocket> conn, RepeaterId id, std::string password, Config config, ClientOptions options);

  void loop();
  bool handlePacket(ByteView datagram);
  void handleAck(ByteView payload);
  void setState(hbp::State s);
  [[nodiscard]] Status send(ByteView datagram);
  void logf(std::string_view text) const;

  std::unique_ptr<UdpSocket> conn_;
  const RepeaterId id_;
  const std::string password_;
  const Config config_;
  const ClientOptions options_;
  std::array<std::uint8_t, kReceiveBufferSize> buf_{};  // receive task only

  mutable std::mutex mu_;  // guards state_ alone
  hbp::State state_ = kStateConnecting;

  BoundedQueue<hbp::Voice> voice_{kVoiceQueueCapacity};
  Signal stop_;
  Signal done_;
  std::once_flag once_;
  std::jthread task_;  // last: joined before the members it uses go away
};

// Resolves "host:port", opens the socket and starts the login; returns at
// once. Errors: "hbp: adresa \"...\" invalida: ..." or
// "hbp: conectare esuata: ...".
[[nodiscard]] Result<std::unique_ptr<Client>> Dial(std::string_view address, RepeaterId id, std::string password,
                                                   Config config, ClientOptions options = {});

}  // namespace corvimesh::hbp
