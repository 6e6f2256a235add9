// Received audio datagrams, encrypted and plain, as arbitrary bytes. The
// first byte picks the path. Authentic ciphertexts cannot come out of a
// fuzzer, so the plaintext parser is fed directly as well.
#include <cstddef>
#include <cstdint>

#include "reflector/cipher.h"
#include "reflector/plain_udp_channel.h"

using namespace corvimesh;
using namespace corvimesh::reflector;

namespace {
const Bytes kKey(kKeyLen, 0x42);
const Bytes kSeed(kIvRandLen, 0x17);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto d = decryptDatagram(kKey, kSeed, in)) (void)audioFromPlaintext(d->plaintext);
      break;
    case 1:
      (void)audioFromPlaintext(in);
      break;
    default:
      if (auto d = parsePlainDatagram(in)) (void)audioFromPlainDatagram(*d);
      break;
  }
  return 0;
}
