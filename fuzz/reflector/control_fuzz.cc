// The server's side of the control stream, as arbitrary bytes: frames are
// cut from it one after another and each payload is decoded the way the
// client decodes what it receives.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reflector/wire.h"

using namespace corvimesh;
using namespace corvimesh::reflector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t off = 0;
  auto readFull = [&](std::span<std::uint8_t> out) -> Status {
    if (size - off < out.size()) return Fail("EOF");
    std::memcpy(out.data(), data + off, out.size());
    off += out.size();
    return {};
  };
  for (int frames = 0; frames < 64; ++frames) {
    auto payload = readFrame(readFull);
    if (!payload) break;
    if (payload->size() < 2) continue;
    auto m = parseIncoming(*payload);
    if (m) (void)msgName(typeOf(*m));
    // Every primitive over the same payload, as a handler reading fields would.
    FrameReader r(*payload);
    while (r.remaining() > 0) {
      if (!r.u16() && !r.str() && !r.bytes() && !r.u32()) break;
    }
  }
  return 0;
}
