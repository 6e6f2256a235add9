#include "platform/serial_port.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/windows_text.h"

namespace corvimesh::platform {
namespace {

constexpr DWORD kWatchedEvents = EV_CTS | EV_DSR | EV_RLSD;
// A change between reading the lines and starting the wait would go
// unseen; the caller looks again at least this often.
constexpr DWORD kRecheckMs = 250;

class CommSerialPort final : public SerialPort {
 public:
  CommSerialPort(HANDLE port, std::string name)
      : port_(port), name_(std::move(name)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~CommSerialPort() override {
    CloseHandle(port_);
    CloseHandle(stop_);
    CloseHandle(done_);
  }

  Result<ModemLines> Lines() override {
    DWORD bits = 0;
    if (!GetCommModemStatus(port_, &bits)) return Fail(gone());
    return ModemLines{(bits & MS_CTS_ON) != 0, (bits & MS_DSR_ON) != 0, (bits & MS_RLSD_ON) != 0};
  }

  Status WaitChange() override {
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return {};
    OVERLAPPED ov{};
    ov.hEvent = done_;
    ResetEvent(done_);
    DWORD mask = 0;
    if (WaitCommEvent(port_, &mask, &ov)) return {};
    if (GetLastError() != ERROR_IO_PENDING) return Fail(gone());
    const HANDLE waits[] = {done_, stop_};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, kRecheckMs);
    if (which != WAIT_OBJECT_0) {
      // The wait must be over before `ov` leaves the stack.
      CancelIoEx(port_, &ov);
      DWORD ignored = 0;
      GetOverlappedResult(port_, &ov, &ignored, TRUE);
      return {};
    }
    DWORD ignored = 0;
    if (!GetOverlappedResult(port_, &ov, &ignored, FALSE)) return Fail(gone());
    return {};
  }

  void Interrupt() override { SetEvent(stop_); }

 private:
  Error gone() const {
    return Error(Tx("platform.serialGoneCode", {{"port", name_}, {"code", GetLastError()}}));
  }

  const HANDLE port_;
  const std::string name_;
  const HANDLE stop_;
  const HANDLE done_;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  // COM10 and above open only by their device path; the form works for all.
  const std::wstring path = L"\\\\.\\" + Utf8ToWide(name);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return Fail(Error(Tx("platform.serialMissing", {{"port", name}})));
    }
    if (err == ERROR_ACCESS_DENIED) {
      return Fail(Error(Tx("platform.serialBusy", {{"port", name}})));
    }
    return Fail(Error(Tx("platform.serialCannotOpenCode", {{"port", name}, {"code", err}})));
  }
  auto port = std::make_unique<CommSerialPort>(h, name);
  // The switch takes its supply from DTR or RTS.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(h, &dcb)) {
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    SetCommState(h, &dcb);
  }
  if (!SetCommMask(h, kWatchedEvents)) {
    return Fail(Error(Tx("platform.serialNoLines", {{"port", name}})));
  }
  return std::unique_ptr<SerialPort>(std::move(port));
}

std::vector<SerialPortInfo> ListSerialPorts() {
  std::vector<SerialPortInfo> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ports;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[256];
    DWORD nameLen = 256;
    wchar_t data[64];
    DWORD dataLen = sizeof data;
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, i, valueName, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::size_t chars = std::min<std::size_t>(dataLen / sizeof(wchar_t), 63);
    data[chars] = L'\0';
    // The value's name is the driver's device ("\Device\Serial0"), its data the port.
    ports.push_back({WideToUtf8(data), WideToUtf8(valueName)});
  }
  RegCloseKey(key);
  std::ranges::sort(ports, {}, &SerialPortInfo::name);
  return ports;
}

}  // namespace corvimesh::platform
