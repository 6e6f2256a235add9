#include "texts/user_text.h"

#include <algorithm>

namespace corvimesh {

UserText UserText::Verbatim(std::string words) {
  UserText t;
  t.words_ = std::move(words);
  return t;
}

UserText UserText::With(TextPart part) const {
  UserText t = *this;
  auto same = std::ranges::find(t.parts_, part.name, &TextPart::name);
  if (same != t.parts_.end()) {
    *same = std::move(part);
  } else {
    t.parts_.push_back(std::move(part));
  }
  return t;
}

bool UserText::operator==(const UserText& o) const {
  return id_ == o.id_ && words_ == o.words_ && parts_ == o.parts_;
}

UserText Tx(std::string_view id, std::vector<TextPart> parts) {
  UserText t;
  t.id_ = std::string(id);
  t.parts_ = std::move(parts);
  return t;
}

}  // namespace corvimesh
