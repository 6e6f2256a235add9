// The session's one push-to-talk path: every source's presses and releases
// go through the press book, and its decisions reach the link in the order
// they were taken (pttMu_), with the guard's limits on every transmission.
#include "base/text.h"
#include "session/session.h"

namespace corvimesh::session {
namespace {

// DMR IDs are 24 bits on the air.
constexpr std::uint32_t kDmrMaxId = 16777215;

}  // namespace

void Session::Press(ptt::PttSource source) { press(source, CallTarget{}); }

Status Session::StartPrivateTransmit(const std::string& number) {
  const auto to = ParseDecimal<std::uint32_t>(Trim(number), 1, kDmrMaxId);
  if (!to) return Fail(kErrPrivateNumber);
  {
    std::lock_guard lock(mu_);
    if (active_ && active_->Mode != store::kModeDmr) return Fail(kErrPrivateDmrOnly);
  }
  press(ptt::PttSource::kPage, CallTarget{.PrivateTo = *to});
  return {};
}

void Session::press(ptt::PttSource source, const CallTarget& to) {
  std::lock_guard ptt(pttMu_);
  const audio::SoundStatus sound = engine_.Sound();
  const bool microphone = sound.available && engine_.HasMicrophone();
  ptt::PressBook::Change change = ptt::PressBook::Change::kNone;
  {
    std::lock_guard lock(mu_);
    if (book_.Current().Status != kStatusConnected) return;
    // Dialling by private call needs neither a sound device nor a microphone.
    if (!sound.available && !to.PrivateTo) {
      book_.AddLog(sound.Shown());
      book_.Notify();
      return;
    }
    if (!microphone && !to.PrivateTo) {
      book_.AddLog(kErrNoMicrophone.text());
      book_.Notify();
      return;
    }
    change = presses_.Press(source);
  }
  if (change == ptt::PressBook::Change::kStart) startTransmitting(source, to);
  // A latching press that ends the transmission.
  if (change == ptt::PressBook::Change::kStop) stopTransmitting({});
}

void Session::Release(ptt::PttSource source) {
  std::lock_guard ptt(pttMu_);
  ptt::PressBook::Change change = ptt::PressBook::Change::kNone;
  std::shared_ptr<Link> idle;
  {
    std::lock_guard lock(mu_);
    change = presses_.Release(source);
    if (change == ptt::PressBook::Change::kNone && source == ptt::PttSource::kPage) {
      // The page learns at once that its release was taken; with nothing
      // else holding, the link is told to stop whatever it still sends.
      book_.Notify();
      if (!presses_.On()) idle = link_;
    }
  }
  if (change == ptt::PressBook::Change::kStop) stopTransmitting({});
  if (idle) idle->stopTransmit();
}

void Session::Gone(ptt::PttSource source) {
  std::lock_guard ptt(pttMu_);
  ptt::PressBook::Change change = ptt::PressBook::Change::kNone;
  {
    std::lock_guard lock(mu_);
    change = presses_.Gone(source);
  }
  if (change == ptt::PressBook::Change::kStop) {
    stopTransmitting(Tx("session.txSourceGone", {{"source", ptt::SourceName(source)}}));
  }
}

void Session::startTransmitting(ptt::PttSource source, const CallTarget& to) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    transmitting_ = true;
    book_.SetTransmitCut({});
    ++press_;
    // Only a press from the page ends with the page's last event stream.
    guard_.Pressed(press_, source == ptt::PttSource::kPage && book_.Watchers() > 0);
    book_.Notify();
    link = link_;
  }
  if (!link) return;
  link->startTransmit(to);
  playTone(ptt::Tone::kStart);
}

void Session::stopTransmitting(const UserText& why) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    releaseLocked();
    // Only an end the user did not ask for has a reason: it stands on the card.
    if (!why.empty()) book_.SetTransmitCut(why);
    book_.Notify();
    link = link_;
  }
  if (!link) return;
  link->stopTransmit();
  playTone(ptt::Tone::kEnd);
}

void Session::releaseTransmit(std::uint64_t press, const UserText& why) {
  std::lock_guard ptt(pttMu_);
  {
    std::lock_guard lock(mu_);
    if (!transmitting_ || press != press_) return;
  }
  stopTransmitting(why);
}

void Session::releaseLocked() {
  transmitting_ = false;
  presses_.Ended();
  guard_.Released();
}

void Session::ConfigurePtt(const store::Settings& s) {
  std::lock_guard ptt(pttMu_);
  ptt::PressBook::Change change = ptt::PressBook::Change::kNone;
  {
    std::lock_guard lock(mu_);
    tones_ = s.PttTones;
    change = presses_.SetLatching(s.PttToggle);
  }
  if (change == ptt::PressBook::Change::kStop) stopTransmitting({});
}

bool Session::VoxAllowed() const {
  std::lock_guard lock(mu_);
  const auto& st = book_.Current();
  return st.Status == kStatusConnected && st.Talker.empty();
}

void Session::playTone(ptt::Tone tone) {
  int rate = 0;
  {
    std::lock_guard lock(mu_);
    if (!tones_ || !active_) return;
    rate = active_->Mode == store::kModeDmr ? 8000 : 16000;
  }
  // Into the speaker only: the capture queue, which the link sends, never
  // sees it.
  engine_.PushPlayback(ptt::MakeTone(tone, rate));
}

}  // namespace corvimesh::session
