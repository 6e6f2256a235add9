// A small reflector for tests: real TCP and UDP sockets on a loopback
// address, a CA and server certificate made at start, the log-in of
// protocol 3 (CAInfo, CABundle, StartEncryption with TLS, AuthChallenge
// checked by HMAC, AuthOk, ServerInfo, NodeInfo, StartUdpEncryption) or a
// downgrade to 2.x with the plain audio channel, and relaying of audio
// between its clients on the same talkgroup (with TalkerStart/TalkerStop
// notices). Like svxreflector it lays ServerInfo out as reserved u16, client
// id, node list and codec list, takes UDP only from the control
// connection's IP, answers only a client's first UDP datagram and sends its
// own UDP heartbeat every udpTick.
//
//   TestReflector srv({.authKey = "k"});
//   Config cfg{.Host = "127.0.0.1", .Port = srv.Port(), ...};
//   srv.WaitUntil([](auto& s) { return s.Clients().size() == 1; });
//
// Knobs turn it into the misbehaving servers the failure tests need. All
// operations are thread-safe; the destructor stops everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "reflector/conn.h"
#include "reflector/net.h"
#include "reflector/test_crypto.h"

namespace corvimesh::reflector::testing {

struct ServerOptions {
  std::string bindHost = "127.0.0.1";  // or "::1"
  int port = 0;                        // 0: pick one free for both TCP and UDP
  // UDP on a free port of its own (UdpPort()), so that a relay in front of
  // it can take the TCP port's number for UDP, where clients send.
  bool separateUdp = false;
  std::string authKey = "secret";
  std::string callsign;                // expected callsign; empty accepts any
  // Answer ProtoVer with ProtoVerDowngrade(major, minor) and skip TLS; with
  // downgradeOnlyMajor the frame carries the major number only.
  bool downgrade = false;
  std::uint16_t downgradeMajor = 2, downgradeMinor = 0;
  bool downgradeOnlyMajor = false;
  // Send StartEncryption at once, before any CA bundle.
  bool startEncryptionFirst = false;
  // What kMsgCaBundle carries; empty: the server's own CA.
  std::string caBundle;
  // The server's certificate, and those it issues, come from an
  // intermediate CA that it sends along; the bundle and the server's trust
  // hold only the root.
  bool intermediate = false;
  // Ask for a certificate request after the TLS upgrade (answered ClientCsr).
  // (Only when the client presented no certificate; one signed by the CA
  // logs the client in without the auth key, as on the real reflector.)
  bool askCsr = false;
  // A request the reflector already holds for the callsign. An arriving one
  // is compared with it as the real reflector does: a key of another type
  // drops the connection (OpenSSL 3 cannot compare them), anything else that
  // differs replaces the held request.
  std::string heldCsrPEM;
  // Sign an arriving request and send the certificate back; the client is
  // then expected to leave and come back with it.
  bool issueCert = false;
  // Never answer on UDP.
  bool udpSilent = false;
  // The first N register (or plain) datagrams of each client are lost on
  // the way in; the first N answers to them are lost on the way out.
  int loseRegistrations = 0;
  int loseUdpAnswers = 0;
  // Period of the server's own UDP heartbeat to each client it knows.
  std::chrono::milliseconds udpTick{15000};
  // What ServerInfo offers.
  std::vector<std::string> codecs{"OPUS"};
  // Sent with kMsgError instead of AuthOk; empty: none.
  std::string loginError;
  // Close the control connection right after the AuthResponse (before
  // AuthOk) or right after AuthOk.
  bool dropBeforeAuthOk = false;
  bool dropAfterAuthOk = false;
  // Period of the server's own Heartbeat frames once a client is in; they
  // are the "next control frame" that completes an encrypted log-in.
  std::chrono::milliseconds controlTick{100};
  // Accept the connection, read everything, answer nothing.
  bool mute = false;
};

class TestReflector {
 public:
  struct ClientRecord {
    std::uint16_t id = 0;
    std::string callsign;
    bool hmacOk = false;
    std::uint16_t kProtoMajor = 0, kProtoMinor = 0;  // the last ProtoVer received
    std::vector<Bytes> protoVerFrames;             // raw ProtoVer payloads, in order
    bool tls = false;
    bool encrypted = false;  // NodeInfo carried key and seed
    Bytes key, seed;
    std::string csrPEM;
    std::string certCN;  // of the CA-signed certificate the client presented
    bool udpConfirmed = false;  // a valid register (or plain) datagram arrived
    // When the server answered that datagram (an answer lost on the way
    // does not count).
    std::optional<std::chrono::steady_clock::time_point> udpAnsweredAt;
    std::vector<std::uint16_t> frameTypes;  // every control message type received, in order
    std::vector<std::uint32_t> selectedTGs;
    std::vector<Bytes> audio;  // Opus packets received from this client
    int flushes = 0;
    int udpHeartbeats = 0;
    bool connected = true;  // the control connection is open
    // A register came before NodeInfo gave its key; svxreflector fails to
    // open it and then drops the control connection, and so does this one.
    bool registerBeforeKey = false;
  };

  explicit TestReflector(ServerOptions opts = {});
  ~TestReflector();
  TestReflector(const TestReflector&) = delete;
  TestReflector& operator=(const TestReflector&) = delete;

  int Port() const { return port_; }
  int UdpPort() const { return udpPort_; }
  const std::string& CaPEM() const;
  // The PEM of a CA that did not sign the server's certificate.
  static std::string OtherCaPEM();

  // A snapshot of every client seen so far, in order of connection.
  std::vector<ClientRecord> Clients() const;
  // Waits until pred(*this) holds (checked on every change); false on time-out.
  bool WaitUntil(const std::function<bool(const TestReflector&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Sends a control payload (type included) to client `index`.
  void SendControl(std::size_t index, ByteView payload);
  // Writes raw bytes (no framing added) on client `index`'s control connection.
  void SendRaw(std::size_t index, ByteView bytes);
  // Sends an Opus packet to client `index` on its audio channel.
  void SendAudio(std::size_t index, ByteView opus);
  // Closes client `index`'s control connection.
  void Drop(std::size_t index);
  // The number of TCP connections accepted.
  int Accepted() const;
  // The number of UDP datagrams received, valid or not.
  int UdpReceived() const;
  // How often an arriving certificate request replaced the held one.
  int CsrReplaced() const;

 private:
  struct Conn;
  void acceptLoop(std::stop_token stop);
  void serve(std::shared_ptr<Conn> c);
  void udpLoop();
  void tickLoop(std::stop_token stop);
  void relay(const std::shared_ptr<Conn>& from, ByteView opus);
  void flushFrom(const std::shared_ptr<Conn>& from);
  void sendUdp(Conn& c, std::uint16_t type, ByteView body);
  bool writeFrame(Conn& c, ByteView payload);
  void changed();
  // False when the held request cannot be compared with `pem`.
  bool holdRequest(const std::string& pem);

  ServerOptions opts_;
  TestPki pki_;
  Fd listen_;
  Fd udpFd_;
  int port_ = 0;
  int udpPort_ = 0;
  Waker wake_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::uint16_t nextID_ = 1;
  int accepted_ = 0;
  int udpReceived_ = 0;
  std::string heldCsr_;
  int csrReplaced_ = 0;

  std::list<std::jthread> serveTasks_;  // guarded by mu_
  std::jthread acceptTask_, udpTask_, tickTask_;
};

// Two reflectors on one port number, `first` where its options say and
// `second` on its own bindHost (the other loopback). A port free on one
// address may be taken on the other, so a few are tried; both are null when
// none could be had.
struct ReflectorPair {
  std::unique_ptr<TestReflector> first, second;
};
ReflectorPair OnOnePort(ServerOptions first, ServerOptions second);

}  // namespace corvimesh::reflector::testing
