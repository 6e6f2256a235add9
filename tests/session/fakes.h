// Fake engine and links that record what the session asks of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine_interface.h"
#include "session/link.h"

namespace corvimesh::session::testing {

class FakeEngine : public audio::EngineInterface {
 public:
  void SetMode(audio::Mode mode) override {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  std::vector<std::int16_t> TakeCapture(std::size_t) override { return {}; }
  void PushPlayback(std::span<const std::int16_t>) override {}
  void ClearCapture() override {}
  void ClearPlayback() override {}
  audio::Levels GetLevels() override { return {0.25, 0.5}; }
  audio::SoundStatus Sound() override {
    std::lock_guard lock(mu_);
    return sound_;
  }
  void SetSound(audio::SoundStatus sound) {
    std::lock_guard lock(mu_);
    sound_ = std::move(sound);
  }
  bool HasMicrophone() override { return microphone.load(); }

  std::atomic<bool> microphone{true};

  audio::Mode mode() const {
    std::lock_guard lock(mu_);
    return mode_;
  }

 private:
  mutable std::mutex mu_;
  audio::Mode mode_ = audio::kModeIdle;
  audio::SoundStatus sound_;
};

// Everything one link was asked, kept beyond the link's life.
struct LinkRecord {
  std::mutex mu;
  std::string master, callsign, password, options;
  bool staticTalkgroup = false;
  std::uint32_t dmrID = 0, repeaterID = 0, startTG = 0;
  std::optional<store::Profile> profile;
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> PrivateTo;  // the numbers of private calls started
  int starts = 0, stops = 0, closes = 0;
  OnEvent onEvent;

  void Report(EventKind kind, std::string text) { onEvent(Event{kind, std::move(text)}); }
};

// Hands out links that record into fresh LinkRecords; `connectError` makes
// connect fail.
class FakeLinks {
 public:
  std::optional<std::string> connectError;

  LinkFactories Factories() {
    return LinkFactories{
        .dmr = [this](audio::EngineInterface&, OnEvent cb) -> Result<std::unique_ptr<DmrLink>> {
          return std::make_unique<FakeDmr>(NewRecord(std::move(cb)), connectError);
        },
        .reflector = [this](audio::EngineInterface&, OnEvent cb) -> Result<std::unique_ptr<ReflectorLink>> {
          return std::make_unique<FakeReflector>(NewRecord(std::move(cb)), connectError);
        },
    };
  }

  // The links made so far, in order of creation.
  std::vector<std::shared_ptr<LinkRecord>> Made() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::shared_ptr<LinkRecord> Last() const {
    std::lock_guard lock(mu_);
    return made_.empty() ? nullptr : made_.back();
  }

 private:
  std::shared_ptr<LinkRecord> NewRecord(OnEvent cb) {
    auto r = std::make_shared<LinkRecord>();
    r->onEvent = std::move(cb);
    std::lock_guard lock(mu_);
    made_.push_back(r);
    return r;
  }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<LinkRecord>> made_;

  template <class Base>
  class Common : public Base {
   public:
    Common(std::shared_ptr<LinkRecord> r, std::optional<std::string> err) : r_(std::move(r)), err_(std::move(err)) {}
    void selectTalkgroup(std::uint32_t tg) override {
      std::lock_guard lock(r_->mu);
      r_->selected.push_back(tg);
    }
    void startTransmit(const CallTarget& to) override {
      std::lock_guard lock(r_->mu);
      ++r_->starts;
      if (to.PrivateTo) r_->PrivateTo.push_back(*to.PrivateTo);
    }
    void stopTransmit() override {
      std::lock_guard lock(r_->mu);
      ++r_->stops;
    }
    void close() override {
      std::lock_guard lock(r_->mu);
      ++r_->closes;
    }

   protected:
    Status ConnectResult() {
      if (err_) return Fail(*err_);
      return {};
    }
    std::shared_ptr<LinkRecord> r_;
    std::optional<std::string> err_;
  };

  class FakeDmr : public Common<DmrLink> {
   public:
    using Common::Common;
    Status connect(const DmrLogin& login) override {
      std::lock_guard lock(r_->mu);
      r_->master = login.master;
      r_->callsign = login.callsign;
      r_->dmrID = login.dmrID;
      r_->repeaterID = login.repeaterID;
      r_->startTG = login.startTG;
      r_->password = login.password;
      r_->options = login.options;
      r_->staticTalkgroup = login.staticTalkgroup;
      return ConnectResult();
    }
  };

  class FakeReflector : public Common<ReflectorLink> {
   public:
    using Common::Common;
    Status connect(const store::Profile& p, std::uint32_t startTG) override {
      std::lock_guard lock(r_->mu);
      r_->profile = p;
      r_->startTG = startTG;
      return ConnectResult();
    }
  };
};

}  // namespace corvimesh::session::testing
