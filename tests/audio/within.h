// Waits for a condition the sound device brings about in its own time.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

namespace corvimesh::audio {

// How long `done` took to come true, or nothing when it did not within
// `limit`.
template <class F>
std::optional<std::chrono::steady_clock::duration> Within(std::chrono::steady_clock::duration limit, F done) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (done()) return std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace corvimesh::audio
