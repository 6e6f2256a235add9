#include "ptt/cm108.h"

#include <gtest/gtest.h>

#include "platform/button_recorder.h"
#include "ptt/fake_devices.h"

namespace corvimesh::ptt {
namespace {

using platform::ButtonEdge;
using platform::HidDeviceInfo;
using corvimesh::testing::ButtonRecorder;

TEST(Cm108, ReadsTheFourInputsFromItsReports) {
  // Input reports as hidraw hands them over for a CM108 (4 bytes, no
  // report ID): the inputs in the low bits of the first byte; the second
  // byte holds the GPIO pins and the high bits of the first are unused.
  struct Case {
    std::vector<std::uint8_t> report;
    std::optional<std::uint8_t> inputs;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0x01, 0x00, 0x00, 0x00}, kCm108VolumeUp},
      {{0x02, 0x00, 0x00, 0x00}, kCm108VolumeDown},
      {{0x04, 0x00, 0x00, 0x00}, kCm108PlaybackMute},
      {{0x08, 0x00, 0x00, 0x00}, kCm108RecordMute},
      {{0x0a, 0x00, 0x00, 0x00}, kCm108VolumeDown | kCm108RecordMute},
      {{0xf2, 0xff, 0x00, 0x00}, kCm108VolumeDown},  // GPIO and unused bits
      {{0x02, 0x00, 0x00}, std::nullopt},            // too short to be the chip's
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Cm108Inputs(c.report), c.inputs);
}

TEST(Cm108, KnowsTheChipsByTheirIds) {
  EXPECT_TRUE(IsCm108Class(0x0d8c, 0x000c));  // CM108
  EXPECT_TRUE(IsCm108Class(0x0d8c, 0x0008));  // CM119
  EXPECT_TRUE(IsCm108Class(0x0d8c, 0x0012));  // CM108B
  EXPECT_TRUE(IsCm108Class(0x0d8c, 0x013a));  // CM119A
  EXPECT_TRUE(IsCm108Class(0x0c76, 0x1607));  // SSS1623
  EXPECT_TRUE(IsCm108Class(0x1209, 0x7388));  // AIOC
  EXPECT_FALSE(IsCm108Class(0x0d8c, 0x0014));
  EXPECT_FALSE(IsCm108Class(0x046d, 0x000c));
}

TEST(Cm108, FindsTheChosenAdapterAfterReplugging) {
  const HidDeviceInfo a{"/dev/hidraw3", 0x0d8c, 0x000c, "A", "usb-1-2/input3"};
  const HidDeviceInfo b{"/dev/hidraw5", 0x0d8c, 0x0013, "B", "usb-1-3/input3"};
  const HidDeviceInfo keyboard{"/dev/hidraw0", 0x046d, 0xc31c, "Keyboard", "usb-1-1/input0"};
  const auto adapters = Cm108Adapters({keyboard, a, b});
  ASSERT_EQ(adapters, (std::vector{a, b}));
  EXPECT_EQ(AdapterId(a), "0d8c:000c@usb-1-2/input3");

  EXPECT_EQ(FindAdapter(adapters, AdapterId(b)), b);
  // Same socket, new node number.
  HidDeviceInfo moved = a;
  moved.path = "/dev/hidraw9";
  EXPECT_EQ(FindAdapter({moved, b}, AdapterId(a)), moved);
  // Another socket: still found while it is the only one of its kind...
  moved.location = "usb-1-4/input3";
  EXPECT_EQ(FindAdapter({moved, b}, AdapterId(a)), moved);
  // ...but not when two alike could be meant.
  HidDeviceInfo twin = moved;
  twin.location = "usb-1-5/input3";
  EXPECT_EQ(FindAdapter({moved, twin}, AdapterId(a)), std::nullopt);
  EXPECT_EQ(FindAdapter({b}, AdapterId(a)), std::nullopt);
}

class Cm108ButtonTest : public ::testing::Test {
 protected:
  Cm108Options Options(std::uint8_t inputs) {
    Cm108Options o;
    o.adapter = AdapterId(hid_->info);
    o.inputs = inputs;
    o.retry = std::chrono::milliseconds(10);
    o.list = [h = hid_] {
      std::lock_guard lock(h->mu);
      return h->present ? std::vector{h->info} : std::vector<HidDeviceInfo>{};
    };
    o.open = [h = hid_](const std::string&) -> Result<std::unique_ptr<platform::HidDevice>> {
      {
        std::lock_guard lock(h->mu);
        ++h->opens;
      }
      return std::unique_ptr<platform::HidDevice>(new testing::FakeHidDevice(h));
    };
    return o;
  }

  std::shared_ptr<testing::FakeHid> hid_ = std::make_shared<testing::FakeHid>();
  ButtonRecorder rec_;
};

TEST_F(Cm108ButtonTest, TheChosenInputPressesAndReleases) {
  Cm108Button button(Options(kCm108VolumeDown), rec_.Callback());
  hid_->Send({0x01, 0, 0, 0});  // volume up: not ours
  hid_->Send({0x03, 0, 0, 0});  // and volume down
  hid_->Send({0x02, 0, 0, 0});  // volume up let go, ours still held
  hid_->Send({0x00, 0, 0, 0});
  ASSERT_TRUE(rec_.WaitFor(2));
  EXPECT_EQ(rec_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
  EXPECT_EQ(button.Problem(), "");
}

TEST_F(Cm108ButtonTest, AnUnpluggedAdapterReleasesAtOnceAndIsFoundAgain) {
  Cm108Button button(Options(kCm108AnyInput), rec_.Callback());
  hid_->Send({0x08, 0, 0, 0});
  ASSERT_TRUE(rec_.WaitFor(1));
  hid_->Plug(false);
  ASSERT_TRUE(rec_.WaitFor(2));
  EXPECT_EQ(rec_.Edges().back(), ButtonEdge::kGone);
  EXPECT_NE(button.Problem(), "");
  for (int i = 0; i < 500 && button.Problem() != "adaptorul USB ales nu este conectat"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(button.Problem(), "adaptorul USB ales nu este conectat");

  const int opens = hid_->Opens();
  hid_->Plug(true);
  for (int i = 0; i < 500 && hid_->Opens() == opens; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(hid_->Opens(), opens);
  hid_->Send({0x08, 0, 0, 0});
  ASSERT_TRUE(rec_.WaitFor(3));
  EXPECT_EQ(rec_.Edges().back(), ButtonEdge::kPress);
}

TEST_F(Cm108ButtonTest, StoppingWithTheButtonHeldReleases) {
  {
    Cm108Button button(Options(kCm108AnyInput), rec_.Callback());
    hid_->Send({0x01, 0, 0, 0});
    ASSERT_TRUE(rec_.WaitFor(1));
  }
  EXPECT_EQ(rec_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
}

}  // namespace
}  // namespace corvimesh::ptt
