#include "hbp/options_exchange.h"

#include <utility>

namespace corvimesh::hbp {

void OptionsExchange::Set(std::string text) {
  std::lock_guard lock(mu_);
  if (text == text_) return;
  text_ = std::move(text);
  ++version_;
}

void OptionsExchange::LoggedIn() {
  std::lock_guard lock(mu_);
  sent_ = kUnsent;
  sends_ = 0;
  gone_ = false;
  state_ = OptionsState::kNone;
}

OptionsExchange::Step OptionsExchange::Due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (version_ == sent_) {
    if (state_ != OptionsState::kSent || now - sentAt_ < retry_) return {};
    if (sends_ >= tries_) {
      state_ = OptionsState::kUnanswered;
      return {Step::kGiveUp, text_, sends_};
    }
  } else {
    sent_ = version_;
    sends_ = 0;
    // Nothing to take back: a master that had no options needs no word.
    if (text_.empty() && !gone_) {
      state_ = OptionsState::kNone;
      return {};
    }
  }
  ++sends_;
  sentAt_ = now;
  gone_ = gone_ || !text_.empty();
  state_ = OptionsState::kSent;
  return {Step::kSend, text_, sends_};
}

bool OptionsExchange::Acknowledged() {
  std::lock_guard lock(mu_);
  if (state_ != OptionsState::kSent) return false;
  state_ = OptionsState::kAcknowledged;
  return true;
}

OptionsState OptionsExchange::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace corvimesh::hbp
