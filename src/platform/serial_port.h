// A serial port, for its modem-status inputs only: the cheap USB foot
// switches and hand microphones wire their button between an output line
// (DTR or RTS, which the port holds on to power it) and one of CTS, DSR or
// DCD.
//
//   auto port = platform::OpenSerialPort("/dev/ttyUSB0");   // or "COM3"
//   auto lines = (*port)->Lines();            // now
//   (*port)->WaitChange();                    // until one may have changed
//
// Linux: TIOCMGET for the lines, TIOCMIWAIT to wait (a driver without it is
// looked at every 10 ms instead). Windows: GetCommModemStatus and an
// overlapped WaitCommEvent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvimesh::platform {

struct ModemLines {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;

  bool operator==(const ModemLines&) const = default;
};

// One open port. Lines and WaitChange are called by one task; Interrupt by
// any. An error from either means the port is gone (unplugged).
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  [[nodiscard]] virtual Result<ModemLines> Lines() = 0;
  // Returns when CTS, DSR or DCD may have changed, or at once after
  // Interrupt (which also makes every later call return at once).
  [[nodiscard]] virtual Status WaitChange() = 0;
  virtual void Interrupt() = 0;
};

// Opens `name` (a device path on Linux, "COM3" on Windows) and turns DTR and
// RTS on. Fails with a text for the user: no such port, no permission, or a
// port without modem-status lines.
[[nodiscard]] Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name);

struct SerialPortInfo {
  std::string name;         // what OpenSerialPort takes
  std::string description;  // for the user; may be empty
};

// The ports present now, by name.
std::vector<SerialPortInfo> ListSerialPorts();

}  // namespace corvimesh::platform
