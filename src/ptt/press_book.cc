#include "ptt/press_book.h"

#include <algorithm>

namespace corvimesh::ptt {

UserText SourceName(PttSource s) {
  switch (s) {
    case PttSource::kPage: return Tx("ptt.sourcePage");
    case PttSource::kKey: return Tx("ptt.sourceKey");
    case PttSource::kSerial: return Tx("ptt.sourceSerial");
    case PttSource::kHid: return Tx("ptt.sourceHid");
    case PttSource::kVox: return Tx("ptt.sourceVox");
  }
  return Tx("ptt.sourcePage");
}

bool PressBook::anyDown() const {
  return std::ranges::any_of(keys_, [](Key k) { return k == Key::kDown; });
}

bool PressBook::Holds(PttSource s) const {
  return on_ && ((latched_ && latchedBy_ == s) || (key(s) == Key::kDown && !latches(s)));
}

PressBook::Change PressBook::stop() {
  const bool was = on_;
  on_ = latched_ = false;
  for (auto& k : keys_) {
    if (k == Key::kDown) k = Key::kStale;
  }
  return was ? Change::kStop : Change::kNone;
}

void PressBook::Ended() { (void)stop(); }

PressBook::Change PressBook::SetLatching(bool on) {
  latching_ = on;
  if (on || !latched_) return Change::kNone;
  latched_ = false;
  // What is held of the hold sources carries on.
  if (std::ranges::any_of(keys_, [](Key k) { return k == Key::kDown; })) return Change::kNone;
  return stop();
}

PressBook::Change PressBook::Press(PttSource s) {
  // The page sends each press as it is made: one after a cut is a new one.
  if (s == PttSource::kPage && key(s) == Key::kStale) key(s) = Key::kUp;
  if (key(s) != Key::kUp) return Change::kNone;  // held already, or stale until let go
  key(s) = Key::kDown;
  if (latches(s)) {
    if (on_) {
      const Change c = stop();
      key(s) = Key::kDown;  // its own release follows and changes nothing
      return c;
    }
    on_ = latched_ = true;
    latchedBy_ = s;
    return Change::kStart;
  }
  if (on_) return Change::kNone;
  on_ = true;
  return Change::kStart;
}

PressBook::Change PressBook::Release(PttSource s) {
  const Key was = key(s);
  key(s) = Key::kUp;
  if (was != Key::kDown || latches(s) || !on_ || latched_) return Change::kNone;
  // A latching source's key that is still down holds nothing.
  for (std::size_t i = 0; i < kPttSources; ++i) {
    if (keys_[i] == Key::kDown && !latches(static_cast<PttSource>(i))) return Change::kNone;
  }
  return stop();
}

PressBook::Change PressBook::Gone(PttSource s) {
  const Change c = Release(s);
  if (c == Change::kNone && latched_ && latchedBy_ == s) return stop();
  return c;
}

}  // namespace corvimesh::ptt
