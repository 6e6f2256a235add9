// Errors as values.
//
//   Result<int> ParsePort(std::string_view text) {
//     if (text.empty()) return Fail(Error("port lipsă"));
//     ...
//   }
//   if (auto r = store.Save(); !r) return Fail(Wrap("nu am putut salva: ", r.error()));
//
// An Error carries the user-facing text. Copies share identity, so a fixed
// error declared once (`inline const Error kErrBadSize{"..."}`) can be
// recognised with `err.Is(kErrBadSize)`, even through wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvimesh {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}})) {}

  // An error with its own text that keeps `cause` for Is(); the text is
  // taken as given (use Wrap to append the cause's text).
  Error(std::string message, const Error& cause)
      : node_(std::make_shared<Node>(Node{std::move(message), cause.node_})) {}

  const std::string& message() const { return node_->message; }

  // True when this error, or any error it wraps, is a copy of `target`.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  bool HasCause() const { return node_->cause != nullptr; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// "prefix" + cause's text, keeping the cause for Is().
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.message(), cause);
}

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing but can fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace corvimesh
