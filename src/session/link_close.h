// The end of a connection, as both links close it: the client is closed once,
// under the link's lock, and the codecs are released only after every task
// that uses them outside that lock has been joined.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace corvimesh::session {

// Marks the link closed and closes its client; false when it was closed
// already. Closing under `mu` is safe only because a client's tasks never
// take `mu`: what they report goes on without it.
template <class Client>
[[nodiscard]] bool CloseClientOnce(std::mutex& mu, bool& closed, std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu);
  if (closed) return false;
  closed = true;
  if (client) client->Close();
  client.reset();
  return true;
}

// Needs every task that uses the codecs joined.
template <class Encoder, class Decoder>
void ReleaseCodecs(std::mutex& mu, std::optional<Encoder>& encoder, std::optional<Decoder>& decoder) {
  std::lock_guard lock(mu);
  if (encoder) encoder->Close();
  if (decoder) decoder->Close();
  encoder.reset();
  decoder.reset();
}

}  // namespace corvimesh::session
