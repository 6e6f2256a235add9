#include "platform/key_chord.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/hid_device.h"

namespace corvimesh::platform {
namespace {

TEST(KeyChord, ReadsAndWritesTheUsersForm) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"Ctrl+Alt+T", "Ctrl+Alt+T"},
      {"alt + ctrl + t", "Ctrl+Alt+T"},  // any order, case and blanks
      {"F9", "F9"},
      {"Super+Shift+Pause", "Shift+Super+Pause"},
      {"RightCtrl", "RightCtrl"},
      {"Ctrl+", nullptr},
      {"Ctrl+Ctrl+T", nullptr},
      {"Hyper+T", nullptr},
      {"Ctrl+Alt+Ș", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto chord = ParseKeyChord(c.text);
    if (c.written == nullptr) {
      ASSERT_FALSE(chord) << c.text;
      EXPECT_FALSE(chord.error().message().empty());
    } else {
      ASSERT_TRUE(chord) << c.text << ": " << chord.error().message();
      EXPECT_EQ(chord->Text(), c.written);
      auto again = ParseKeyChord(chord->Text());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *chord) << "round trip of " << c.text;
    }
  }
}

TEST(KeyChord, EveryKeyIsOneKeyToEverySystem) {
  std::set<std::string_view> names, codes;
  std::set<std::uint32_t> keysyms;
  std::set<std::uint16_t> vks;
  for (const auto& k : Keys()) {
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    EXPECT_TRUE(codes.insert(k.code).second) << k.code;
    EXPECT_TRUE(keysyms.insert(k.keysym).second) << k.name;
    EXPECT_TRUE(vks.insert(k.virtualKey).second) << k.name;
    EXPECT_EQ(KeyByCode(k.code), &k);
  }
  ASSERT_NE(KeyByCode("KeyT"), nullptr);
  EXPECT_EQ(KeyByCode("KeyT")->keysym, 0x74u);   // XK_t
  EXPECT_EQ(KeyByCode("KeyT")->virtualKey, 'T');
  EXPECT_EQ(KeyByCode("F9")->virtualKey, 0x78);  // VK_F9
}

TEST(HidUevent, ReadsTheIdsNameAndSocket) {
  // As the kernel writes it for a CM108 adapter's HID interface.
  const char* text =
      "DRIVER=hid-generic\n"
      "HID_ID=0003:00000D8C:0000000C\n"
      "HID_NAME=C-Media Electronics Inc. USB PnP Sound Device\n"
      "HID_PHYS=usb-0000:00:14.0-2/input3\n"
      "HID_UNIQ=\n"
      "MODALIAS=hid:b0003g0001v00000D8Cp0000000C\n";
  HidDeviceInfo info;
  ASSERT_TRUE(ParseHidUevent(text, info));
  EXPECT_EQ(info.vendorId, 0x0d8c);
  EXPECT_EQ(info.productId, 0x000c);
  EXPECT_EQ(info.name, "C-Media Electronics Inc. USB PnP Sound Device");
  EXPECT_EQ(info.location, "usb-0000:00:14.0-2/input3");

  HidDeviceInfo bad;
  EXPECT_FALSE(ParseHidUevent("HID_NAME=x\n", bad));
  EXPECT_FALSE(ParseHidUevent("HID_ID=0003:0001FFFF:0000000C\n", bad));
  EXPECT_FALSE(ParseHidUevent("HID_ID=0003:zz:0000000C\n", bad));
}

}  // namespace
}  // namespace corvimesh::platform
