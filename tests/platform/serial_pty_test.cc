// The Linux serial port against what the kernel really offers here: a
// pseudo-terminal is a terminal but carries no modem-status lines (its
// driver answers TIOCMGET with ENOTTY), so opening one must say so rather
// than watch a line that never moves.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/serial_port.h"

namespace corvimesh::platform {
namespace {

TEST(SerialPort, SaysWhyAPortCannotBeWatched) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto pty = OpenSerialPort(name);
  ASSERT_FALSE(pty);
  EXPECT_EQ(pty.error().message(), std::string("portul ") + name + " nu are linii de control (CTS, DSR, DCD)");
  ::close(slave);
  ::close(master);

  auto missing = OpenSerialPort("/dev/ttyUSB-corvimesh-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "portul /dev/ttyUSB-corvimesh-none nu există");

  auto notTty = OpenSerialPort("/dev/null");
  ASSERT_FALSE(notTty);
  EXPECT_EQ(notTty.error().message(), "/dev/null nu e un port serial");
}

TEST(SerialPort, ListsOnlyPortsThatExist) {
  for (const auto& p : ListSerialPorts()) {
    EXPECT_EQ(::access(p.name.c_str(), F_OK), 0) << p.name;
    EXPECT_EQ(p.name.find("/dev/pts/"), std::string::npos) << "a pseudo-terminal is no port: " << p.name;
  }
}

}  // namespace
}  // namespace corvimesh::platform
