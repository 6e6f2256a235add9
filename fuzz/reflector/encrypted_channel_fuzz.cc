// The encrypted audio channel behind its cipher: inputs are sealed with the
// channel's own test key, so what a fuzzer makes up reaches the parser
// (authenticated garbage), and are replayed, reordered and tampered with.
//
// Input: records of an op byte and its bytes. Ops: seal a plaintext under
// a chosen counter; send an earlier datagram again; the same with one bit
// flipped; raw bytes. Besides the sanitizers it checks the channel's
// promises: a counter plays at most once (a replay never plays), nothing
// that fails to authenticate plays, and what plays is the packet sealed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "byte_reader.h"
#include "reflector/cipher.h"
#include "reflector/encrypted_udp_channel.h"

using namespace corvimesh;
using namespace corvimesh::reflector;

namespace {

const Bytes kKey(kKeyLen, 0x42);
const Bytes kSeed(kIvRandLen, 0x17);
constexpr std::uint16_t kClientId = 0x1234;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "promise broken: %s\n", what);
  std::abort();
}

struct Sent {
  Bytes datagram;
  std::optional<std::uint32_t> counter;  // when sealed by us, untouched
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AudioQueue queue(4096);
  auto sock = UdpSocket::Open(AF_INET);
  if (!sock) return 0;
  const SockAddr reflectorAddr = fuzzing::Loopback(1, 9);
  EncryptedUdpChannel channel(queue, nullptr, std::move(*sock), reflectorAddr, kKey, kSeed, kClientId, UdpOptions{});
  fuzzing::ByteReader in{data, size};
  std::vector<Sent> sent;
  // Counters whose audio may still play: sealed by us, not played yet.
  std::map<std::uint32_t, Bytes> playable;
  std::set<std::uint32_t> played;
  while (!in.Done() && sent.size() < 4096) {
    const std::uint8_t op = in.Byte();
    Sent s;
    switch (op & 3) {
      case 0: {
        const std::uint32_t counter = in.U32();
        // Mostly audio, so that the packet parser is reached; else any
        // plaintext (heartbeat, flush, unknown types, short ones).
        Bytes plaintext;
        if (op & 4) {
          plaintext = in.Take(in.Byte() % 64);
        } else {
          AppendU16(plaintext, kUdpAudio);
          const Bytes packet = in.Take(in.Byte());
          if (!appendAudioBody(plaintext, packet)) break;
          if (op & 8) plaintext.resize(plaintext.size() - std::min<std::size_t>(plaintext.size(), 1 + packet.size() / 2));
        }
        auto sealed = encryptDatagram(kKey, buildIV(kSeed, 0, counter), buildAAD(counter), plaintext);
        if (!sealed) break;
        s = Sent{std::move(*sealed), counter};
        if (auto pkt = audioFromPlaintext(plaintext); pkt && !played.contains(counter)) playable[counter] = *pkt;
        break;
      }
      case 1:
      case 2:
        if (sent.empty()) break;
        s = sent[in.Byte() % sent.size()];
        if ((op & 3) == 2 && !s.datagram.empty()) {
          s.datagram[in.Byte() % s.datagram.size()] ^= static_cast<std::uint8_t>(1u << (op >> 5));
          s.counter.reset();
        }
        break;
      default:
        s.datagram = in.Take(in.Byte());
        break;
    }
    if (s.datagram.empty()) continue;
    if (!channel.receiveDatagram(s.datagram, reflectorAddr)) Broken("the open channel refused to go on");
    while (auto got = queue.TryPop()) {
      // Only what we sealed plays, each counter once, with its own packet.
      if (!s.counter || !playable.contains(*s.counter)) Broken("audio played that was not sealed, or a second time");
      if (got->packet != playable[*s.counter]) Broken("a packet that is not the one sealed");
      playable.erase(*s.counter);
      played.insert(*s.counter);
    }
    sent.push_back(std::move(s));
  }
  channel.close();
  return 0;
}
