// Building a Windows command line safely. Windows hands a program one
// string; the C runtime (and CommandLineToArgvW) splits it into arguments by
// its own quoting rules, so every argument we pass is quoted by those rules
// and none can turn into several. Plain text work, so it is built and tested
// on every platform.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvimesh::platform {

// `arg` as one argument of a command line: unchanged when it needs no
// quotes, else in double quotes with inner quotes and the backslashes
// before them escaped.
std::string QuoteArgument(std::string_view arg);

// The arguments, each quoted, joined by blanks.
std::string JoinCommandLine(std::initializer_list<std::string_view> args);

// An http or https address made only of the characters an address may
// carry unescaped (RFC 3986): no blanks, quotes, control characters or
// non-ASCII bytes. The URL handler gets only such addresses: it takes the
// rest of its command line as one raw string, so quoting cannot protect it.
bool IsPlainWebAddress(std::string_view url);

}  // namespace corvimesh::platform
