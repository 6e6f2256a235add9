// TestMaster: a DMR master on 127.0.0.1 for tests of anything that logs in
// with hbp::Client. It speaks the real protocol over a real UDP socket:
// answers the login (checking the SHA-256 digest against its password),
// answers pings, records every datagram it receives, and on demand sends
// MSTNAK, MSTCL, raw datagrams or a whole voice call of its own.
//
//   auto m = hbp::test::TestMaster::Start({.password = "secret"});
//   ASSERT_TRUE(m);
//   auto c = hbp::Dial((*m)->Address(), 1234567, "secret", cfg, fast);
//   ASSERT_TRUE((*m)->WaitLoggedIn(2s));
//   ASSERT_TRUE((*m)->SendCall(2620001, 91, 6));
//
// Thread safety: every method may be called from any task while the
// master's own receive task runs. Destroying it stops that task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "base/byte_order.h"
#include "base/error.h"
#include "hbp/ambe_frames.h"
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
};

struct Datagram {
  std::chrono::steady_clock::time_point at;
  Bytes data;
  bool HasTag(std::string_view tag) const;
};

class TestMaster {
 public:
  // Binds 127.0.0.1 on a free port and starts answering.
  [[nodiscard]] static Result<std::unique_ptr<TestMaster>> Start(MasterOptions options = {});
  ~TestMaster();
  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  // "127.0.0.1:<port>", for hbp::Dial.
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

  // A call of the master's own, built with hbp::Transmitter: header,
  // `bursts` voice datagrams (frames from `ambe`), terminator, `gap`
  // apart. Returns the stream ID used.
  [[nodiscard]] Result<std::uint32_t> SendCall(std::uint32_t src, std::uint32_t dst, int bursts, Slot slot = kTs2,
                                               const AmbeTriple& ambe = {},
                                               std::chrono::milliseconds gap = std::chrono::milliseconds{0});

 private:
  TestMaster(MasterOptions options, int fd, std::uint16_t port);
  void run(std::stop_token stop);
  void handle(const Bytes& d);
  Status sendLocked(ByteView datagram);
  Bytes newSaltLocked();

  const MasterOptions options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Datagram> received_;
  std::optional<sockaddr_in> peer_;
  Bytes salt_;
  bool loggedIn_ = false;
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
