#include "base/host_port.h"

#include <fmt/format.h>

namespace corvimesh {

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<HostPort, HostPortError> SplitHostPort(std::string_view text, bool portOptional) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::kMissingBracket);
    out.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(HostPortError::kTooManyColons);
    }
    out.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (rest.empty()) {
    if (!portOptional) return std::unexpected(HostPortError::kMissingPort);
    return out;
  }
  // After "[v6]" only ":port" may follow.
  if (rest.front() != ':') return std::unexpected(HostPortError::kMissingPort);
  out.port = std::string(rest.substr(1));
  return out;
}

}  // namespace corvimesh
