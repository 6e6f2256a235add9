#include "ptt/press_book.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvimesh::ptt {
namespace {

using Change = PressBook::Change;
constexpr auto kPage = PttSource::kPage;
constexpr auto kKey = PttSource::kKey;
constexpr auto kSerial = PttSource::kSerial;
constexpr auto kHid = PttSource::kHid;
constexpr auto kVox = PttSource::kVox;

enum class Op { kPress, kRelease, kGone, kEnded };
struct Step {
  Op op;
  PttSource source;
  Change want;
};
Step P(PttSource s, Change c = Change::kNone) { return {Op::kPress, s, c}; }
Step R(PttSource s, Change c = Change::kNone) { return {Op::kRelease, s, c}; }
Step G(PttSource s, Change c = Change::kNone) { return {Op::kGone, s, c}; }
Step Cut() { return {Op::kEnded, kPage, Change::kNone}; }

struct Case {
  const char* name;
  bool latching;
  std::vector<Step> steps;
  bool onAtEnd;
};

TEST(PressBook, OneTransmissionWhateverTheSources) {
  const Change S = Change::kStart, X = Change::kStop;
  const Case cases[] = {
      {"one source holds", false, {P(kKey, S), P(kKey), R(kKey, X), R(kKey)}, false},
      {"two held make one, the last release ends it", false, {P(kKey, S), P(kSerial), R(kKey), R(kSerial, X)}, false},
      {"a gone device counts as released", false, {P(kHid, S), P(kPage), G(kHid), R(kPage, X)}, false},
      {"a gone device alone ends it", false, {P(kHid, S), G(kHid, X)}, false},
      {"a cut needs a new press", false, {P(kKey, S), Cut(), P(kKey), R(kKey), P(kKey, S)}, true},
      {"the page's next press after a cut is a new one", false, {P(kPage, S), Cut(), P(kPage, S)}, true},
      {"a cut needs every held source anew", false,
       {P(kKey, S), P(kSerial), Cut(), R(kKey), P(kSerial), P(kHid, S), R(kHid, X), R(kSerial), P(kSerial, S)},
       true},
      {"latching: press on, press off", true, {P(kKey, S), R(kKey), P(kKey, X), R(kKey), P(kKey, S)}, true},
      {"latching: any button ends it", true, {P(kSerial, S), R(kSerial), P(kHid, X), R(kHid)}, false},
      {"latching: the page keeps its own", true, {P(kPage, S), R(kPage, X)}, false},
      {"latching: VOX ends by its hang", true, {P(kVox, S), R(kVox, X)}, false},
      {"latching: VOX does not end a latch", true, {P(kKey, S), R(kKey), P(kVox), R(kVox)}, true},
      {"latching: a press ends VOX too, which must go quiet first", true,
       {P(kVox, S), P(kKey, X), R(kKey), P(kVox), R(kVox), P(kVox, S)}, true},
      {"latching: the latching device gone ends it", true, {P(kHid, S), R(kHid), G(kHid, X)}, false},
      {"latching: another device gone does not", true, {P(kHid, S), R(kHid), G(kSerial)}, true},
  };
  for (const auto& c : cases) {
    PressBook book;
    book.SetLatching(c.latching);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      Change got = Change::kNone;
      switch (st.op) {
        case Op::kPress: got = book.Press(st.source); break;
        case Op::kRelease: got = book.Release(st.source); break;
        case Op::kGone: got = book.Gone(st.source); break;
        case Op::kEnded: book.Ended(); break;
      }
      EXPECT_EQ(got, st.want) << c.name << ", step " << i;
    }
    EXPECT_EQ(book.On(), c.onAtEnd) << c.name;
  }
}

TEST(PressBook, LatchingTurnedOffEndsALatchNobodyHolds) {
  PressBook book;
  book.SetLatching(true);
  ASSERT_EQ(book.Press(kKey), Change::kStart);
  book.Release(kKey);
  EXPECT_EQ(book.SetLatching(false), Change::kStop);

  book.SetLatching(true);
  ASSERT_EQ(book.Press(kKey), Change::kStart);  // still held
  EXPECT_EQ(book.SetLatching(false), Change::kNone);
  EXPECT_EQ(book.Release(kKey), Change::kStop);
}

}  // namespace
}  // namespace corvimesh::ptt
