// One HTTPS download into memory through libcurl, with the server's
// certificate checked against the system's roots (or a given CA file) and
// its host name checked against the certificate.
//
//   auto body = callers::DownloadText(url, {.maxBytes = 1 << 20});
//
// Blocking; callable from any task. Only https:// addresses are accepted,
// also for redirects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace corvimesh::callers {

inline const Error kErrDownloadTooBig{Tx("callers.tooBig")};
inline const Error kErrDownloadStopped{Tx("callers.stopped")};
inline const Error kErrUntrustedServer{Tx("callers.untrusted")};

struct DownloadOptions {
  // PEM file of the roots to trust; empty means the system's.
  std::string caFile;
  std::size_t maxBytes = 0;  // 0: no limit
  // Called as data arrives with the bytes so far and the announced total
  // (0 while unknown); returning false stops the download.
  std::function<bool(std::int64_t received, std::int64_t total)> progress;
};

// The body of a 2xx answer; any other answer, a failed check or a broken
// connection is an error whose text says which.
[[nodiscard]] Result<std::string> DownloadText(const std::string& url, const DownloadOptions& options);

}  // namespace corvimesh::callers
