// Splitting "host:port" as addresses are written by users, on the command
// line and in HTTP Host headers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvimesh {

struct HostPort {
  std::string host;                 // without the brackets of "[v6]"
  std::optional<std::string> port;  // absent: no ':' after the host; may be empty ("host:")
};

// Why an address does not split; each caller words it for its own readers.
enum class HostPortError { kMissingPort, kMissingBracket, kTooManyColons };

// Splits "host:port" and "[host]:port" (the form for IPv6 literals). A
// second ':' outside brackets is refused, so a bare IPv6 literal is never
// taken for host and port. Without `portOptional` the ':' is required.
std::expected<HostPort, HostPortError> SplitHostPort(std::string_view text, bool portOptional = false);

// "host:port", or "[host]:port" when host holds a colon (IPv6): the form
// SplitHostPort takes apart.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace corvimesh
