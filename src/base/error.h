// Errors as values.
//
//   Result<int> ParsePort(std::string_view text) {
//     if (text.empty()) return Fail(Tx("web.portMissing"));
//     ...
//   }
//   if (auto r = store.Save(); !r) return Fail(Wrap(Tx("web.saveFailed"), r.error()));
//
// An Error carries the user-facing text: a catalogue text (texts/user_text.h),
// rendered in the user's language where it is shown (Render(err.text())), or
// words from outside the program (a server's message, the system's error
// text) shown as they are. message() is the text in Romanian, the default
// language, for the diagnostics on standard error, which stay in it.
//
// Copies share identity, so a fixed error declared once
// (`inline const Error kErrBadSize{Tx("hbp.badSize")}`) can be recognised
// with `err.Is(kErrBadSize)`, even through wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "texts/catalogue.h"
#include "texts/user_text.h"

namespace corvimesh {

class [[nodiscard]] Error {
 public:
  explicit Error(UserText text) : node_(MakeNode(std::move(text), nullptr)) {}
  // Words from outside the program, shown as they are in every language.
  explicit Error(std::string words) : Error(UserText::Verbatim(std::move(words))) {}

  // An error with its own text that keeps `cause` for Is(); the text is
  // taken as given (use Wrap to put the cause's text in it).
  Error(UserText text, const Error& cause) : node_(MakeNode(std::move(text), cause.node_)) {}
  Error(std::string words, const Error& cause) : Error(UserText::Verbatim(std::move(words)), cause) {}

  // What the user reads, to render in the language shown.
  const UserText& text() const { return node_->text; }
  // The text in Romanian: for diagnostics and tests.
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
    UserText text;
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  static std::shared_ptr<const Node> MakeNode(UserText text, std::shared_ptr<const Node> cause) {
    std::string message = Render(text, kDefaultLanguage);
    return std::make_shared<Node>(Node{std::move(text), std::move(message), std::move(cause)});
  }
  std::shared_ptr<const Node> node_;
};

// The catalogue text `text` with its {cause} part set to the cause's text,
// keeping the cause for Is(): Wrap(Tx("web.saveFailed"), err).
inline Error Wrap(const UserText& text, const Error& cause) { return Error(text.With({"cause", cause.text()}), cause); }
// "prefix" + cause's text, for words outside the catalogue (tests, tools).
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.message(), cause);
}

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing but can fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(UserText text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(std::string words) { return std::unexpected<Error>(Error(std::move(words))); }

}  // namespace corvimesh
