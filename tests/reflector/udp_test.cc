#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reflector/cipher.h"
#include "reflector/plain_udp_channel.h"
#include "reflector/test_crypto.h"
#include "reflector/udp_peer.h"
#include "reflector/encrypted_udp_channel.h"

namespace corvimesh::reflector {
namespace {

using namespace std::chrono_literals;
using testing::GcmOpen;
using testing::GcmSeal;
using testing::UdpPeer;

const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const Bytes kSeed = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
constexpr std::uint16_t kID = 0x1234;

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes nonce(std::uint16_t id, std::uint32_t counter) {
  Bytes iv = kSeed;
  AppendU16(iv, id);
  AppendU32(iv, counter);
  return iv;
}

Bytes be32(std::uint32_t v) {
  Bytes b;
  AppendU32(b, v);
  return b;
}

// What the reflector sends: clear counter, tag, ciphertext under the nonce with id 0.
Bytes serverDatagram(std::uint32_t counter, ByteView plaintext, ByteView key = kKey) {
  auto s = GcmSeal(key, nonce(0, counter), be32(counter), plaintext);
  return concat({be32(counter), s.tag, s.ciphertext});
}

Bytes audioPlaintext(ByteView opus) {
  // Sized at once: growing it makes MinGW's g++ 12 see a read past the
  // header that is not there.
  Bytes pt(4 + opus.size());
  PutU16(pt, kUdpAudio);
  PutU16(std::span(pt).subspan(2), static_cast<std::uint16_t>(opus.size()));
  std::copy(opus.begin(), opus.end(), pt.begin() + 4);
  return pt;
}

// Opens what the client sent, with the test's own AES-GCM: returns the
// counter and the plaintext, checking the clear 4-byte counter, the 8-byte
// tag before the ciphertext and the nonce seed | id | counter.
std::optional<std::pair<std::uint32_t, Bytes>> openClient(const Bytes& d) {
  if (d.size() < 12) return std::nullopt;
  const std::uint32_t counter = GetU32(d);
  auto pt = GcmOpen(kKey, nonce(kID, counter), ByteView(d).first(4), ByteView(d).subspan(12), ByteView(d).subspan(4, 8));
  if (!pt) return std::nullopt;
  return std::pair{counter, *pt};
}

TEST(CipherTest, DatagramLayoutAndAuthentication) {
  const Bytes pt = {0x00, 0x65, 0x00, 0x01, 0x42};
  auto d = encryptDatagram(kKey, nonce(kID, 7), be32(7), pt);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 4u + 8u + pt.size());
  auto opened = openClient(*d);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 7u);
  EXPECT_EQ(opened->second, pt);

  EXPECT_FALSE(encryptDatagram(Bytes(15, 1), nonce(kID, 1), be32(1), pt));

  // Received datagrams use id 0 in the nonce.
  const Bytes in = serverDatagram(9, pt);
  auto r = decryptDatagram(kKey, kSeed, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->counter, 9u);
  EXPECT_EQ(r->plaintext, pt);

  for (std::size_t bit = 0; bit < in.size() * 8; bit += 5) {
    Bytes bad = in;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(decryptDatagram(kKey, kSeed, bad)) << "bit " << bit;
  }
  EXPECT_FALSE(decryptDatagram(Bytes(16, 9), kSeed, in));
  EXPECT_FALSE(decryptDatagram(kKey, Bytes(6, 0), in));
  EXPECT_FALSE(decryptDatagram(kKey, kSeed, ByteView(in).first(11)));

  auto empty = decryptDatagram(kKey, kSeed, serverDatagram(3, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plaintext.empty());
}

TEST(CipherTest, AudioPlaintexts) {
  EXPECT_EQ(audioFromPlaintext(Bytes{0x00, 0x65, 0x00, 0x02, 7, 8}), (Bytes{7, 8}));
  EXPECT_EQ(audioFromPlaintext(Bytes{0x00, 0x65, 0x00, 0x00}), Bytes{});
  EXPECT_FALSE(audioFromPlaintext(Bytes{0x00, 0x65, 0x00, 0x03, 7, 8}));
  EXPECT_FALSE(audioFromPlaintext(Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_FALSE(audioFromPlaintext(Bytes{0x00, 0x65, 0x00}));
}

struct EncryptedChannel : ::testing::Test {
  AudioQueue audio{64};
  std::vector<std::string> notes;
  std::mutex notesMu;
  UdpPeer peer;
  std::shared_ptr<EncryptedUdpChannel> s;

  void Open(UdpOptions opts = {.registerRetry = 50ms, .heartbeatPeriod = 10s}, bool registering = true) {
    auto r = EncryptedUdpChannel::Open(*resolve("127.0.0.1", peer.Port(), SOCK_DGRAM), kKey, kSeed, kID, audio,
                                       [this](const std::string& t) {
                                         std::lock_guard l(notesMu);
                                         notes.push_back(t);
                                       },
                                       opts);
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
    if (registering) s->startRegistering();
  }
  // Takes the register datagram and answers it, which confirms the channel.
  void Confirm() {
    ASSERT_TRUE(peer.Receive());
    peer.Reply(serverDatagram(1, payloadU16(kUdpHeartbeat)));
    ASSERT_TRUE(s->established().WaitFor(3s));
    peer.Drain();
  }
  void TearDown() override {
    if (s) s->close();
  }
};

TEST_F(EncryptedChannel, RegistersThenSendsCountedAudioAndFlush) {
  Open({.registerRetry = 50ms, .heartbeatPeriod = 10s}, false);
  // Nothing before the server holds the key.
  EXPECT_FALSE(peer.Receive(200ms));
  s->startRegistering();
  s->startRegistering();
  // The register datagram: clear counter 0 and our id, tag, 2 encrypted bytes of 00 01.
  auto reg = peer.Receive();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->size(), 16u);
  EXPECT_EQ(Bytes(reg->begin(), reg->begin() + 6), (Bytes{0, 0, 0, 0, 0x12, 0x34}));
  auto regPt = GcmOpen(kKey, nonce(kID, 0), ByteView(*reg).first(6), ByteView(*reg).subspan(14),
                       ByteView(*reg).subspan(6, 8));
  ASSERT_TRUE(regPt);
  EXPECT_EQ(*regPt, (Bytes{0x00, 0x01}));
  // Repeated, identical, until confirmed.
  auto again = peer.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *reg);

  // Nothing leaves before the confirmation, and the counter does not move.
  s->sendAudio(Bytes{1, 2, 3});
  s->sendFlush();

  peer.Reply(serverDatagram(5, payloadU16(kUdpHeartbeat)));
  ASSERT_TRUE(s->established().WaitFor(3s));
  peer.Drain();

  const Bytes opus(60, 0x5A);
  s->sendAudio(opus);
  auto a = peer.Receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 4u + 8u + 4u + opus.size());
  auto opened = openClient(*a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 1u);
  EXPECT_EQ(opened->second, audioPlaintext(opus));

  s->sendFlush();
  auto f = peer.Receive();
  ASSERT_TRUE(f);
  auto flush = openClient(*f);
  ASSERT_TRUE(flush);
  EXPECT_EQ(flush->first, 2u);
  EXPECT_EQ(flush->second, payloadU16(kUdpFlushSamples));

  // No more register datagrams once confirmed.
  EXPECT_FALSE(peer.Receive(200ms));
  std::lock_guard l(notesMu);
  EXPECT_EQ(notes, std::vector<std::string>{"UDP: comunicare bidirecțională confirmată"});
}

TEST_F(EncryptedChannel, HeartbeatsFollowTheConfirmation) {
  // Long enough that the drain after confirmation cannot swallow the first heartbeat.
  Open({.registerRetry = 50ms, .heartbeatPeriod = 300ms});
  Confirm();
  std::vector<std::uint32_t> counters;
  for (int i = 0; i < 3; ++i) {
    auto d = peer.Receive();
    ASSERT_TRUE(d);
    auto o = openClient(*d);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->second, payloadU16(kUdpHeartbeat));
    counters.push_back(o->first);
  }
  EXPECT_EQ(counters, (std::vector<std::uint32_t>{1, 2, 3}));
}

// The reflector drops a counter below the one it expects: audio and
// heartbeats from different tasks must leave in counter order.
TEST_F(EncryptedChannel, CountersLeaveInIncreasingOrder) {
  Open({.registerRetry = 50ms, .heartbeatPeriod = 1ms});
  ASSERT_TRUE(peer.Receive());
  peer.Reply(serverDatagram(1, payloadU16(kUdpHeartbeat)));
  ASSERT_TRUE(s->established().WaitFor(3s));
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([this] {
        for (int i = 0; i < 100; ++i) s->sendAudio(Bytes{1, 2, 3});
      });
    }
  }
  s->close();
  std::uint32_t last = 0;
  int seen = 0;
  for (int n = 0; n < 100000; ++n) {
    auto d = peer.Receive(200ms);
    if (!d) break;
    if (GetU32(*d) == 0) continue;  // a register sent before the confirmation
    auto o = openClient(*d);
    ASSERT_TRUE(o);
    ASSERT_GT(o->first, last) << "after " << seen << " datagrams";
    last = o->first;
    ++seen;
  }
  EXPECT_GE(seen, 100);  // the peer's buffer may drop some; order is what counts
}

TEST_F(EncryptedChannel, SilentServerGetsRegistersAndNoLogLine) {
  Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Receive());
  EXPECT_FALSE(s->established().Fired());
  s->close();
  s->close();
  peer.Drain();
  EXPECT_FALSE(peer.Receive(200ms));
  std::lock_guard l(notesMu);
  EXPECT_TRUE(notes.empty());
}

TEST_F(EncryptedChannel, ReceivedAudioGoesToTheQueue) {
  Open();
  Confirm();  // counter 1
  // Each case's counter (0: the newest taken so far); a marker after it, one
  // above the newest, shows the case itself has been handled.
  struct Case {
    const char* name;
    std::uint32_t counter;
    Bytes plaintext;
    std::optional<Bytes> queued;
    Bytes key = kKey;
  } cases[] = {
      {"audio", 10, audioPlaintext(Bytes{1, 2, 3}), Bytes{1, 2, 3}},
      {"empty audio", 20, audioPlaintext({}), Bytes{}},
      {"length past the data", 30, Bytes{0x00, 0x65, 0x00, 0x09, 1}, std::nullopt},
      {"heartbeat", 40, payloadU16(kUdpHeartbeat), std::nullopt},
      {"other key", 50, audioPlaintext(Bytes{9}), std::nullopt, Bytes(16, 0x77)},
      {"same counter as the newest", 0, audioPlaintext(Bytes{4}), std::nullopt},
      {"older counter, already taken", 20, audioPlaintext(Bytes{4}), std::nullopt},
      {"reordered, never taken", 35, audioPlaintext(Bytes{6}), Bytes{6}},
      {"replay of the reordered one", 35, audioPlaintext(Bytes{6}), std::nullopt},
      {"newer after a gap", 900, audioPlaintext(Bytes{5}), Bytes{5}},
      {"older than the reorder window", 800, audioPlaintext(Bytes{7}), std::nullopt},
  };
  std::uint32_t newest = 1;
  for (const auto& c : cases) {
    const std::uint32_t counter = c.counter != 0 ? c.counter : newest;
    peer.Reply(serverDatagram(counter, c.plaintext, c.key));
    if (c.key == kKey) newest = std::max(newest, counter);
    peer.Reply(serverDatagram(++newest, audioPlaintext(Bytes{0xEE})));
    if (c.queued) {
      auto got = audio.PopFor(2s);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->packet, *c.queued) << c.name;
    }
    auto marker = audio.PopFor(2s);
    ASSERT_TRUE(marker) << c.name;
    EXPECT_EQ(marker->packet, Bytes{0xEE}) << c.name;
  }
  peer.Reply(Bytes(11, 0));  // too short to hold a counter and a tag
  peer.Reply(serverDatagram(++newest, audioPlaintext(Bytes{0xEE})));
  auto last = audio.PopFor(2s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->packet, Bytes{0xEE});
}

TEST_F(EncryptedChannel, FullQueueDropsNewPackets) {
  Open();
  Confirm();
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(audio.TryPush({0, Bytes{0}}));
  for (std::uint8_t i = 1; i <= 3; ++i) peer.Reply(serverDatagram(1 + i, audioPlaintext(Bytes{i})));
  for (int i = 0; i < 100 && audio.Size() < 64; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // time for the two that must be dropped
  ASSERT_EQ(audio.Size(), 64u);
  std::optional<Bytes> last;
  while (auto p = audio.TryPop()) last = p->packet;
  EXPECT_EQ(last, Bytes{1});
}

TEST_F(EncryptedChannel, RemoteFollowsOnlyNewerValidDatagrams) {
  Open();
  Confirm();  // counter 1 from `peer`
  UdpPeer other;
  auto sendFrom = [&](UdpPeer& p, const Bytes& d) {
    p.SendTo(d, [&] {
      auto a = resolve("127.0.0.1", s->LocalPort(), SOCK_DGRAM);
      return *a;
    }());
  };
  auto whoGets = [&]() -> int {
    s->sendFlush();
    if (peer.Receive(300ms)) return 1;
    if (other.Receive(300ms)) return 2;
    return 0;
  };

  sendFrom(other, Bytes(20, 0x01));  // invalid
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(whoGets(), 1);

  sendFrom(other, serverDatagram(1, payloadU16(kUdpHeartbeat)));  // valid but a replay of counter 1
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(whoGets(), 1);

  sendFrom(other, serverDatagram(2, payloadU16(kUdpHeartbeat)));  // valid and newer
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(whoGets(), 2);
}

TEST_F(EncryptedChannel, CloseStopsEverything) {
  Open();
  Confirm();
  s->close();
  s->close();
  s->sendAudio(Bytes{1});
  s->sendFlush();
  EXPECT_FALSE(peer.Receive(200ms));
}

struct PlainChannel : ::testing::Test {
  AudioQueue audio{64};
  UdpPeer peer;
  std::shared_ptr<PlainUdpChannel> s;

  // A repeat of the first heartbeat would disturb the sequence numbers the
  // tests count; HeartbeatRepeatsUntilAnswered sets its own.
  void Open(PlainUdpOptions opts = {.registerRetry = 1h}) {
    auto r = PlainUdpChannel::Open(*resolve("127.0.0.1", peer.Port(), SOCK_DGRAM), kID, audio, nullptr, opts);
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  SockAddr Local() const { return *resolve("127.0.0.1", s->LocalPort(), SOCK_DGRAM); }
  void TearDown() override {
    if (s) s->close();
  }
};

TEST_F(PlainChannel, DatagramsOnTheWire) {
  Open();
  auto hb = peer.Receive();
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, (Bytes{0x00, 0x01, 0x12, 0x34, 0x00, 0x00}));

  s->sendFlush();  // sequence 1
  ASSERT_TRUE(peer.Receive());
  const Bytes opus(60, 0x3C);
  s->sendAudio(opus);
  auto a = peer.Receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, concat({Bytes{0x00, 0x65, 0x12, 0x34, 0x00, 0x02, 0x00, 0x3C}, opus}));
  EXPECT_EQ(a->size(), 68u);

  s->sendFlush();
  EXPECT_EQ(peer.Receive(), (Bytes{0x00, 0x66, 0x12, 0x34, 0x00, 0x03}));
}

TEST_F(PlainChannel, SequenceWrapsAfter65536Datagrams) {
  Open();
  ASSERT_TRUE(peer.Receive());  // heartbeat, sequence 0
  // The peer's socket buffer overflows on the way; only the last one matters.
  for (int i = 1; i <= 65535; ++i) s->sendFlush();
  peer.Drain();
  s->sendFlush();
  EXPECT_EQ(peer.Receive(), (Bytes{0x00, 0x66, 0x12, 0x34, 0x00, 0x00}));
}

// The first heartbeat registers our port and only that one is answered:
// until an answer comes it repeats every registerRetry, then every
// heartbeatPeriod.
TEST_F(PlainChannel, HeartbeatRepeatsUntilAnswered) {
  Open({.registerRetry = 50ms, .heartbeatPeriod = 1h});
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    auto d = peer.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(GetU16(ByteView(*d).subspan(4)), seq);
  }
  EXPECT_FALSE(s->confirmed());
  peer.Reply(Bytes{0x00, 0x01, 0x12, 0x34, 0x00, 0x00});
  for (int i = 0; i < 200 && !s->confirmed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s->confirmed());
  std::this_thread::sleep_for(100ms);  // one already due may still leave
  peer.Drain();
  EXPECT_FALSE(peer.Receive(300ms));
}

TEST_F(PlainChannel, ReceivedDatagrams) {
  Open();
  ASSERT_TRUE(peer.Receive());
  const SockAddr local = Local();
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> queued;
  } cases[] = {
      {"audio", {0x00, 0x65, 0x12, 0x34, 0x00, 0x07, 0x00, 0x02, 9, 8}, Bytes{9, 8}},
      {"empty audio", {0x00, 0x65, 0x12, 0x34, 0x00, 0x07, 0x00, 0x00}, Bytes{}},
      {"7 bytes", {0x00, 0x65, 0x12, 0x34, 0x00, 0x07, 0x00}, std::nullopt},
      {"length past the data", {0x00, 0x65, 0x12, 0x34, 0x00, 0x07, 0x00, 0x05, 1}, std::nullopt},
      {"other client", {0x00, 0x65, 0x99, 0x99, 0x00, 0x07, 0x00, 0x01, 5}, std::nullopt},
      {"short", {0x00, 0x65, 0x12}, std::nullopt},
  };
  for (const auto& c : cases) {
    peer.SendTo(c.datagram, local);
    peer.SendTo(Bytes{0x00, 0x65, 0x12, 0x34, 0, 0, 0x00, 0x01, 0xEE}, local);
    if (c.queued) {
      auto got = audio.PopFor(2s);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->packet, *c.queued) << c.name;
    }
    auto marker = audio.PopFor(2s);
    ASSERT_TRUE(marker) << c.name;
    EXPECT_EQ(marker->packet, Bytes{0xEE}) << c.name;
  }
}

// The reflector's heartbeats and flush marks take sequence numbers too; the
// audio packets around them still count one apart, so no packet seems lost.
TEST_F(PlainChannel, DatagramsWithoutAudioDoNotCountAsPackets) {
  Open();
  ASSERT_TRUE(peer.Receive());
  const SockAddr local = Local();
  peer.SendTo(Bytes{0x00, 0x65, 0x12, 0x34, 0x00, 0x07, 0x00, 0x01, 1}, local);
  peer.SendTo(Bytes{0x00, 0x01, 0x12, 0x34, 0x00, 0x08}, local);  // heartbeat
  peer.SendTo(Bytes{0x00, 0x66, 0x12, 0x34, 0x00, 0x09}, local);  // flush
  peer.SendTo(Bytes{0x00, 0x65, 0x12, 0x34, 0x00, 0x0B, 0x00, 0x01, 3}, local);
  peer.SendTo(Bytes{0x00, 0x65, 0x12, 0x34, 0x00, 0x0A, 0x00, 0x01, 2}, local);  // overtaken
  std::vector<std::pair<std::uint64_t, Bytes>> got;
  for (int i = 0; i < 3; ++i) {
    auto a = audio.PopFor(2s);
    ASSERT_TRUE(a);
    got.emplace_back(a->seq, a->packet);
  }
  const std::uint64_t first = got[0].first;
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, Bytes>>{{first, Bytes{1}}, {first + 2, Bytes{3}}, {first + 1, Bytes{2}}}));
}

TEST_F(PlainChannel, RemoteFollowsTheReflectorsNewPortButNotOtherClients) {
  Open();
  ASSERT_TRUE(peer.Receive());
  UdpPeer other;  // same IP, another port
  other.SendTo(Bytes{0x00, 0x01, 0x99, 0x99, 0, 0}, Local());  // wrong client id
  std::this_thread::sleep_for(50ms);
  s->sendFlush();
  EXPECT_TRUE(peer.Receive());
  EXPECT_FALSE(other.Receive(200ms));

  other.SendTo(Bytes{0x00, 0x01, 0x12, 0x34, 0, 0}, Local());
  std::this_thread::sleep_for(50ms);
  s->sendFlush();
  EXPECT_TRUE(other.Receive());
  EXPECT_FALSE(peer.Receive(200ms));
}

TEST_F(PlainChannel, CloseStopsSending) {
  Open();
  ASSERT_TRUE(peer.Receive());
  s->close();
  s->close();
  s->sendAudio(Bytes{1});
  s->sendFlush();
  EXPECT_FALSE(peer.Receive(200ms));
}

}  // namespace
}  // namespace corvimesh::reflector
