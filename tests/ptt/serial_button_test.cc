#include "ptt/serial_button.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/button_recorder.h"
#include "ptt/fake_devices.h"

namespace corvimesh::ptt {
namespace {

using platform::ButtonEdge;
using platform::ModemLines;
using corvimesh::testing::ButtonRecorder;

class SerialButtonTest : public ::testing::Test {
 protected:
  SerialButtonOptions Options(SerialLine line) {
    return {.port = "COM9", .line = line, .retry = std::chrono::milliseconds(10),
            .open = testing::SerialOpener(lines_)};
  }
  void WaitOpened(int atLeast) {
    for (int i = 0; i < 1000 && lines_->Opens() < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(lines_->Opens(), atLeast);
    lines_->Sync();
  }

  std::shared_ptr<testing::FakeLines> lines_ = std::make_shared<testing::FakeLines>();
  ButtonRecorder rec_;
};

TEST_F(SerialButtonTest, EachLineCanBeTheButton) {
  struct Case {
    SerialLine line;
    ModemLines on;
  };
  for (const Case& c : {Case{SerialLine::kCts, {.cts = true}}, Case{SerialLine::kDsr, {.dsr = true}},
                        Case{SerialLine::kDcd, {.dcd = true}}}) {
    lines_ = std::make_shared<testing::FakeLines>();
    rec_.Clear();
    SerialButton button(Options(c.line), rec_.Callback());
    WaitOpened(1);
    // The other two lines moving do nothing.
    lines_->Set({.cts = !c.on.cts, .dsr = !c.on.dsr, .dcd = !c.on.dcd});
    lines_->Set(c.on);
    lines_->Set({});
    ASSERT_TRUE(rec_.WaitFor(2)) << SerialLineName(c.line);
    EXPECT_EQ(rec_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease})) << SerialLineName(c.line);
  }
}

TEST_F(SerialButtonTest, ALineAlreadyOnAtOpenPressesOnlyAfterALetGo) {
  lines_->Preset({.cts = true});
  SerialButton button(Options(SerialLine::kCts), rec_.Callback());
  WaitOpened(1);
  lines_->Set({.cts = true, .dsr = true});  // a change, but not of ours
  lines_->Set({});
  lines_->Set({.cts = true});
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.Edges(), std::vector{ButtonEdge::kPress});
}

TEST_F(SerialButtonTest, AnUnpluggedPortReleasesAtOnceAndIsOpenedAgain) {
  SerialButton button(Options(SerialLine::kCts), rec_.Callback());
  WaitOpened(1);
  lines_->Set({.cts = true});
  ASSERT_TRUE(rec_.WaitFor(1));
  lines_->Plug(false);
  ASSERT_TRUE(rec_.WaitFor(2));
  EXPECT_EQ(rec_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kGone}));
  for (int i = 0; i < 1000 && lines_->Opens() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(lines_->Opens(), 3);  // tried again, while away
  EXPECT_EQ(button.Problem(), "portul COM9 nu există");

  lines_->Preset({});
  lines_->Plug(true);
  for (int i = 0; i < 1000 && !button.Problem().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(button.Problem(), "");
  lines_->Sync();
  lines_->Set({.cts = true});
  ASSERT_TRUE(rec_.WaitFor(3));
  EXPECT_EQ(rec_.Edges().back(), ButtonEdge::kPress);
}

TEST_F(SerialButtonTest, StoppingWithTheButtonHeldReleases) {
  {
    SerialButton button(Options(SerialLine::kDsr), rec_.Callback());
    WaitOpened(1);
    lines_->Set({.dsr = true});
    ASSERT_TRUE(rec_.WaitFor(1));
  }
  EXPECT_EQ(rec_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
}

TEST(SerialLineNames, ReadAsStored) {
  for (auto line : {SerialLine::kCts, SerialLine::kDsr, SerialLine::kDcd}) {
    EXPECT_EQ(ParseSerialLine(SerialLineName(line)), line);
  }
  EXPECT_EQ(ParseSerialLine("cts"), std::nullopt);
  EXPECT_EQ(ParseSerialLine("RI"), std::nullopt);
}

}  // namespace
}  // namespace corvimesh::ptt
