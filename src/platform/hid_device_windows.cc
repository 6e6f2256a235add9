#include "platform/hid_device.h"

#include <windows.h>
// After windows.h. MinGW's HID header declares C functions without saying so.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/windows_text.h"

namespace corvimesh::platform {
namespace {

HANDLE OpenPath(const std::string& path, DWORD access, DWORD flags) {
  return CreateFileW(Utf8ToWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     flags, nullptr);
}

// Windows puts the report ID first in every report, 0 for a device that
// uses none; hidraw leaves it out then, and so do we.
class WinHidDevice final : public HidDevice {
 public:
  WinHidDevice(HANDLE h, std::string path, std::size_t reportSize)
      : h_(h), path_(std::move(path)), reportSize_(reportSize), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WinHidDevice() override {
    CloseHandle(h_);
    CloseHandle(stop_);
    CloseHandle(done_);
  }

  Result<std::vector<std::uint8_t>> Read() override {
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> report(reportSize_);
    OVERLAPPED ov{};
    ov.hEvent = done_;
    ResetEvent(done_);
    DWORD got = 0;
    if (!ReadFile(h_, report.data(), static_cast<DWORD>(report.size()), &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return Fail(gone());
      const HANDLE waits[] = {done_, stop_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(h_, &ov);
        GetOverlappedResult(h_, &ov, &got, TRUE);
        return std::vector<std::uint8_t>{};
      }
      if (!GetOverlappedResult(h_, &ov, &got, FALSE)) return Fail(gone());
    }
    report.resize(got);
    if (!report.empty() && report.front() == 0) report.erase(report.begin());
    return report;
  }

  void Interrupt() override { SetEvent(stop_); }

 private:
  Error gone() const {
    return Error(Tx("platform.hidGoneCode", {{"code", GetLastError()}}));
  }

  const HANDLE h_;
  const std::string path_;
  const std::size_t reportSize_;
  const HANDLE stop_;
  const HANDLE done_;
};

std::string ProductName(HANDLE h) {
  wchar_t name[128] = {};
  if (!HidD_GetProductString(h, name, sizeof name)) return {};
  return WideToUtf8(name);
}

}  // namespace

std::vector<HidDeviceInfo> ListHidDevices() {
  std::vector<HidDeviceInfo> out;
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
    if (size == 0) continue;
    std::vector<std::uint8_t> buf(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) continue;
    HidDeviceInfo info;
    info.path = WideToUtf8(detail->DevicePath);
    // No access asked: enough for the attributes, and allowed even for
    // devices the system keeps open.
    HANDLE h = OpenPath(info.path, 0, 0);
    if (h == INVALID_HANDLE_VALUE) continue;
    HIDD_ATTRIBUTES attrs{};
    attrs.Size = sizeof attrs;
    if (HidD_GetAttributes(h, &attrs)) {
      info.vendorId = attrs.VendorID;
      info.productId = attrs.ProductID;
      info.name = ProductName(h);
      // The interface path carries the device's instance, which stays the
      // same when it is plugged into the same socket again.
      info.location = info.path;
      out.push_back(std::move(info));
    }
    CloseHandle(h);
  }
  SetupDiDestroyDeviceInfoList(set);
  std::ranges::sort(out, {}, &HidDeviceInfo::path);
  return out;
}

Result<std::unique_ptr<HidDevice>> OpenHidDevice(const std::string& path) {
  HANDLE h = OpenPath(path, GENERIC_READ, FILE_FLAG_OVERLAPPED);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return Fail(Error(Tx("platform.hidUnpluggedHere")));
    }
    return Fail(Error(Tx("platform.hidCannotRead", {{"code", err}})));
  }
  std::size_t reportSize = 65;
  PHIDP_PREPARSED_DATA pre = nullptr;
  if (HidD_GetPreparsedData(h, &pre)) {
    HIDP_CAPS caps{};
    if (HidP_GetCaps(pre, &caps) == HIDP_STATUS_SUCCESS && caps.InputReportByteLength > 0) {
      reportSize = caps.InputReportByteLength;
    }
    HidD_FreePreparsedData(pre);
  }
  return std::unique_ptr<HidDevice>(new WinHidDevice(h, path, reportSize));
}

}  // namespace corvimesh::platform
