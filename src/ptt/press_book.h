// Which push-to-talk sources hold the one transmission, and so when it
// starts and ends:
//   - held (hold-to-talk): the transmission starts with the first source
//     pressed and ends when the last one is released; two held at once
//     make one transmission;
//   - latching: a press of a key, serial or USB button starts it, the next
//     press of any of them ends it, releases do nothing. The page and VOX
//     never latch here: the page keeps its own latch and sends its intent,
//     and VOX ends by its hang;
//   - a transmission ended from elsewhere (the time-out, a disconnect, the
//     network cutting the over) leaves every source still held stale: it
//     counts again only once released and pressed anew, so a button still
//     down does not key up again by itself. The page is the exception: it
//     sends each press as the user makes it, so its next press is a new one.
// A source that went away counts as released.
//
// Deterministic and not thread-safe: the owner serialises the calls.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "texts/user_text.h"

namespace corvimesh::ptt {

enum class PttSource : std::size_t { kPage, kKey, kSerial, kHid, kVox };
inline constexpr std::size_t kPttSources = 5;

// For logs and the page: "pagina", "tasta", ... as a catalogue text.
UserText SourceName(PttSource s);

class PressBook {
 public:
  enum class Change { kNone, kStart, kStop };

  // Turning latching off ends a latched transmission that no source holds.
  Change SetLatching(bool on);

  Change Press(PttSource s);
  Change Release(PttSource s);
  // The source went away: released, and a latch it made ends too.
  Change Gone(PttSource s);
  // The transmission ended without the sources asking.
  void Ended();

  bool On() const { return on_; }
  // Counting toward the transmission now (held, or the one that latched it).
  bool Holds(PttSource s) const;

 private:
  enum class Key { kUp, kDown, kStale };
  bool latches(PttSource s) const { return latching_ && s != PttSource::kPage && s != PttSource::kVox; }
  bool anyDown() const;
  // Ends the transmission: sources still down go stale.
  Change stop();
  Key& key(PttSource s) { return keys_[static_cast<std::size_t>(s)]; }
  Key key(PttSource s) const { return keys_[static_cast<std::size_t>(s)]; }

  std::array<Key, kPttSources> keys_{};
  bool latching_ = false;
  bool latched_ = false;  // on by a latching press
  PttSource latchedBy_ = PttSource::kKey;
  bool on_ = false;
};

}  // namespace corvimesh::ptt
