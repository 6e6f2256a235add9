#include "dmrfec/hamming.h"

namespace corvimesh::dmrfec {
namespace {

std::uint8_t Xor(std::span<const std::uint8_t> d, std::initializer_list<int> idx) {
  std::uint8_t v = 0;
  for (int i : idx) v ^= d[i] & 1;
  return v;
}

}  // namespace

std::array<std::uint8_t, 4> hamming15113(std::span<const std::uint8_t, 11> d) {
  return {Xor(d, {0, 1, 2, 3, 5, 7, 8}), Xor(d, {1, 2, 3, 4, 6, 8, 9}), Xor(d, {2, 3, 4, 5, 7, 9, 10}),
          Xor(d, {0, 1, 2, 4, 6, 7, 10})};
}

std::array<std::uint8_t, 4> hamming1393(std::span<const std::uint8_t, 9> d) {
  return {Xor(d, {0, 1, 3, 5, 6}), Xor(d, {0, 1, 2, 4, 6, 7}), Xor(d, {0, 1, 2, 3, 5, 7, 8}), Xor(d, {0, 2, 4, 5, 8})};
}

std::array<std::uint8_t, 5> hamming16114(std::span<const std::uint8_t, 11> d) {
  const auto p = hamming15113(d);
  return {p[0], p[1], p[2], p[3], Xor(d, {0, 2, 5, 6, 8, 9, 10})};
}

}  // namespace corvimesh::dmrfec
