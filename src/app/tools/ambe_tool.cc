// corvimesh-ambe: AMBE+2 frame files (9-byte frames, back to back) to and
// from 8 kHz mono 16-bit little-endian speech, through the program's own
// codec handles.
//
//   corvimesh-ambe decode in.amb out.raw
//   corvimesh-ambe encode in.raw out.amb
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/ambe_encoder.h"

namespace corvimesh {
namespace {

constexpr std::string_view kUsage =
    "utilizare: corvimesh-ambe decode intrare.amb iesire.raw\n"
    "           corvimesh-ambe encode intrare.raw iesire.amb\n";

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("nu pot deschide {}", path));
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Fail(fmt::format("nu pot citi {}", path));
  return bytes;
}

Status decodeFile(const std::string& in_path, const std::string& out_path) {
  auto input = readFile(in_path);
  if (!input) return Fail(input.error());
  auto dec = vocoder::Decoder::New();
  if (!dec) return Fail(dec.error());

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(fmt::format("nu pot crea {}", out_path));
  const size_t frames = input->size() / 9;
  for (size_t i = 0; i < frames; ++i) {
    vocoder::Decoder::Frame frame;
    std::memcpy(frame.data(), input->data() + 9 * i, 9);
    auto pcm = dec->Decode(frame);
    if (!pcm) return Fail(pcm.error());
    char bytes[2 * 160];
    for (int n = 0; n < 160; ++n) {
      const auto v = static_cast<uint16_t>(pcm->samples[n]);
      bytes[2 * n] = static_cast<char>(v & 0xFF);
      bytes[2 * n + 1] = static_cast<char>(v >> 8);
    }
    out.write(bytes, sizeof bytes);
  }
  out.close();
  if (!out) return Fail(fmt::format("nu pot scrie {}", out_path));
  // Whole frames are all written; a cut-off last frame is reported, not guessed at.
  if (const size_t rest = input->size() % 9; rest != 0) {
    return Fail(fmt::format("{}: ultimele {} octeti nu formeaza un cadru intreg", in_path, rest));
  }
  return {};
}

// Speech in blocks of 160 samples, the last one filled up with silence.
Status encodeFile(const std::string& in_path, const std::string& out_path) {
  auto input = readFile(in_path);
  if (!input) return Fail(input.error());
  if (input->size() % 2 != 0) return Fail(fmt::format("{}: numar impar de octeti", in_path));
  auto enc = vocoder::Encoder::New();
  if (!enc) return Fail(enc.error());

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(fmt::format("nu pot crea {}", out_path));
  const size_t samples = input->size() / 2;
  for (size_t start = 0; start < samples; start += 160) {
    vocoder::Encoder::Block block{};
    for (size_t n = 0; n < 160 && start + n < samples; ++n) {
      const size_t i = 2 * (start + n);
      block[n] = static_cast<int16_t>((*input)[i] | ((*input)[i + 1] << 8));
    }
    auto frame = enc->Encode(block);
    if (!frame) return Fail(frame.error());
    out.write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
  }
  out.close();
  if (!out) return Fail(fmt::format("nu pot scrie {}", out_path));
  return {};
}

}  // namespace
}  // namespace corvimesh

int main(int argc, char** argv) {
  using namespace corvimesh;
  if (argc == 4 && std::string_view(argv[1]) == "decode") {
    if (auto st = decodeFile(argv[2], argv[3]); !st) {
      fmt::print(stderr, "corvimesh-ambe: {}\n", st.error().message());
      return 1;
    }
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "encode") {
    if (auto st = encodeFile(argv[2], argv[3]); !st) {
      fmt::print(stderr, "corvimesh-ambe: {}\n", st.error().message());
      return 1;
    }
    return 0;
  }
  fmt::print(stderr, "{}", kUsage);
  return 2;
}
