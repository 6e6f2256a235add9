// UTF-8 as the configuration file's format reads and writes it: text that is
// not valid UTF-8 (a hand edit in another code page) reads and writes with
// U+FFFD in place of each odd byte, as the format's original codec does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvimesh::store {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is not one: overlong forms, surrogates and code points past
// U+10FFFF are not.
std::size_t Utf8Length(std::string_view s, std::size_t i);

// `text` with each byte that is not part of a well-formed sequence replaced
// by U+FFFD, one replacement per byte.
std::string ToValidUtf8(std::string_view text);

}  // namespace corvimesh::store
