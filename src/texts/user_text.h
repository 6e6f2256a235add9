// A text the user reads. Either a catalogue text: a stable id with named
// parts, looked up in the user's language only when it is shown
// (texts/catalogue.h); or words from outside the program (a server's own
// message, the system's error text, a name the user typed), shown as they
// are in every language.
//
//   UserText t = Tx("session.retryIn", {{"seconds", 4}, {"reason", Tx("hbp.masterSilent")}});
//   Render(t, Language::kEnglish)   // "reconnecting in 4 s (the master does not answer)"
//   Render(t, Language::kRomanian)  // "reconectare în 4 s (masterul nu răspunde)"
//
// A part is itself a UserText, so an inner error keeps its own id and is
// rendered in the same language as the text around it. Texts are never put
// together from pieces: a sentence with numbers or names is one catalogue
// template with named parts.
//
// A plain value: copy it freely, from any task.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvimesh {

struct TextPart;

class UserText {
 public:
  // Nothing to show.
  UserText() = default;

  // Words from outside the program, shown as they are.
  static UserText Verbatim(std::string words);

  bool empty() const { return id_.empty() && words_.empty(); }
  bool IsVerbatim() const { return id_.empty(); }
  // The catalogue id; empty for verbatim words.
  const std::string& id() const { return id_; }
  // The verbatim words; empty for a catalogue text.
  const std::string& words() const { return words_; }
  const std::vector<TextPart>& parts() const { return parts_; }

  // The same text with one more named part (or that part replaced).
  [[nodiscard]] UserText With(TextPart part) const;

  bool operator==(const UserText&) const;

 private:
  friend UserText Tx(std::string_view id, std::vector<TextPart> parts);

  std::string id_;
  std::string words_;
  std::vector<TextPart> parts_;
};

// One named part of a catalogue text: {name} in the template.
struct TextPart {
  TextPart(std::string_view n, UserText v) : name(n), value(std::move(v)) {}
  // Words from outside: a host, a callsign, a server's message.
  TextPart(std::string_view n, std::string_view words) : name(n), value(UserText::Verbatim(std::string(words))) {}
  TextPart(std::string_view n, const char* words) : TextPart(n, std::string_view(words)) {}
  template <std::integral N>
    requires(!std::same_as<N, bool> && !std::same_as<N, char>)
  TextPart(std::string_view n, N number) : name(n), value(UserText::Verbatim(std::to_string(number))) {}

  bool operator==(const TextPart&) const = default;

  std::string name;
  UserText value;
};

// The catalogue text `id` with its named parts.
[[nodiscard]] UserText Tx(std::string_view id, std::vector<TextPart> parts = {});

}  // namespace corvimesh
