#include "ptt/inputs.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "ptt/fake_devices.h"
#include "quiet_engine.h"

namespace corvimesh::ptt {
namespace {

using namespace std::chrono_literals;
using platform::ButtonEdge;


// A global key the test presses.
struct KeyBox {
  std::mutex mu;
  platform::OnButton onButton;
  std::string chord;
  int made = 0;
};
class FakeKey : public platform::GlobalKey {
 public:
  explicit FakeKey(std::shared_ptr<KeyBox> box) : box_(std::move(box)) {}
  ~FakeKey() override {
    std::lock_guard lock(box_->mu);
    box_->onButton = nullptr;
  }

 private:
  std::shared_ptr<KeyBox> box_;
};

struct Heard {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<PttSource, ButtonEdge>> events;

  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return events.size() >= n; });
  }
};

class InputsTest : public ::testing::Test {
 protected:
  InputFactories Factories() {
    InputFactories f;
    f.key = [b = key_](const platform::KeyChord& c, const platform::GlobalKeyOptions&,
                       platform::OnButton on) -> Result<std::unique_ptr<platform::GlobalKey>> {
      if (c.Text() == "F12") return Fail(Error("tasta F12 e folosită deja de alt program"));
      std::lock_guard lock(b->mu);
      b->onButton = std::move(on);
      b->chord = c.Text();
      ++b->made;
      return std::unique_ptr<platform::GlobalKey>(new FakeKey(b));
    };
    f.keySupported = [] { return Status{}; };
    f.serial.open = testing::SerialOpener(lines_);
    f.serial.retry = 10ms;
    return f;
  }
  void PressKey(ButtonEdge e) {
    std::lock_guard lock(key_->mu);
    ASSERT_TRUE(key_->onButton);
    key_->onButton({e, {}});
  }
  Sink ToHeard() {
    return [this](PttSource s, ButtonEdge e) {
      {
        std::lock_guard lock(heard_.mu);
        heard_.events.emplace_back(s, e);
      }
      heard_.changed.notify_all();
    };
  }

  corvimesh::testing::QuietEngine engine_;
  std::shared_ptr<KeyBox> key_ = std::make_shared<KeyBox>();
  std::shared_ptr<testing::FakeLines> lines_ = std::make_shared<testing::FakeLines>();
  Heard heard_;
};

TEST_F(InputsTest, EachSourceReachesTheSinkByName) {
  Inputs inputs(engine_, ToHeard(), [] { return false; }, Factories());
  store::Settings s;
  s.PttKey = "ctrl+alt+t";
  s.PttSerialPort = "COM9";
  s.PttSerialLine = "DSR";
  inputs.Apply(s);
  EXPECT_EQ(key_->chord, "Ctrl+Alt+T");
  PressKey(ButtonEdge::kPress);
  for (int i = 0; i < 1000 && lines_->Opens() == 0; ++i) std::this_thread::sleep_for(1ms);
  lines_->Sync();
  lines_->Set({.dsr = true});
  ASSERT_TRUE(heard_.WaitFor(2));
  std::lock_guard lock(heard_.mu);
  EXPECT_EQ(heard_.events, (std::vector<std::pair<PttSource, ButtonEdge>>{{PttSource::kKey, ButtonEdge::kPress},
                                                                          {PttSource::kSerial, ButtonEdge::kPress}}));
  InputsStatus all;
  all.keyGlobal = true;
  EXPECT_EQ(inputs.Status(), all);
}

TEST_F(InputsTest, OnlyChangedSourcesAreRemadeAndAStoppedOneReleases) {
  Inputs inputs(engine_, ToHeard(), [] { return false; }, Factories());
  store::Settings s;
  s.PttKey = "F9";
  s.PttSerialPort = "COM9";
  inputs.Apply(s);
  for (int i = 0; i < 1000 && lines_->Opens() == 0; ++i) std::this_thread::sleep_for(1ms);
  lines_->Sync();
  lines_->Set({.cts = true});
  ASSERT_TRUE(heard_.WaitFor(1));

  s.PttKey = "F10";
  inputs.Apply(s);
  EXPECT_EQ(key_->made, 2);
  EXPECT_EQ(lines_->Opens(), 1) << "the serial button was left alone";

  s.PttSerialPort.clear();  // taken out while held
  inputs.Apply(s);
  ASSERT_TRUE(heard_.WaitFor(2));
  {
    std::lock_guard lock(heard_.mu);
    EXPECT_EQ(heard_.events.back(), std::pair(PttSource::kSerial, ButtonEdge::kRelease));
  }

  s.PttKey = "F12";
  inputs.Apply(s);
  EXPECT_EQ(inputs.Status().keyProblem, "tasta F12 e folosită deja de alt program");
  s.PttKey = "Ctrl+Q+T";
  inputs.Apply(s);
  EXPECT_EQ(inputs.Status().keyProblem, "modificator necunoscut: Q");
}

}  // namespace
}  // namespace corvimesh::ptt
