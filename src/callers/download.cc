#include "callers/download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvimesh::callers {
namespace {

// A connection that delivers nothing for this long is given up.
constexpr long kConnectTimeoutSeconds = 20;
constexpr long kStallSeconds = 30;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  const DownloadOptions* options = nullptr;
  std::string body;
  bool tooBig = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t->options->maxBytes != 0 && t->body.size() + bytes > t->options->maxBytes) {
    t->tooBig = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, bytes);
  return bytes;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->options->progress) return 0;
  return t->options->progress(static_cast<std::int64_t>(now), static_cast<std::int64_t>(total)) ? 0 : 1;
}

}  // namespace

Result<std::string> DownloadText(const std::string& url, const DownloadOptions& options) {
  static std::once_flag once;
  static CURLcode initResult = CURLE_OK;
  std::call_once(once, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK) return Fail(Tx("callers.downloadFailed", {{"reason", curl_easy_strerror(initResult)}}));

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return Fail(Error(Tx("callers.noLibcurl")));
  Transfer t;
  t.options = &options;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  } else {
#ifdef _WIN32
    // Windows has no CA bundle file: trust what the system's certificate store trusts.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can unpack
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvimesh");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (options.maxBytes != 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.tooBig || rc == CURLE_FILESIZE_EXCEEDED) return Fail(kErrDownloadTooBig);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(kErrDownloadStopped);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) return Fail(kErrUntrustedServer);
  if (rc != CURLE_OK) return Fail(Tx("callers.downloadFailed", {{"reason", curl_easy_strerror(rc)}}));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return Fail(Tx("callers.downloadStatus", {{"status", status}}));
  return std::move(t.body);
}

}  // namespace corvimesh::callers
