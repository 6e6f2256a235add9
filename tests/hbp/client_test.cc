// The client against a real master on loopback (TestMaster), with timings
// shortened so that no test waits for the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hbp/client.h"
#include "hbp/test_master.h"

namespace corvimesh::hbp {
namespace {

using namespace std::chrono_literals;
using test::LoginStep;
using test::LogRecorder;
using test::MasterOptions;
using test::TestMaster;

const RepeaterID kID = 1234567;
constexpr auto kWait = 3s;  // upper bound of every wait; passing tests take far less

Config SomeConfig() {
  Config c;
  c.Callsign = "YO2ABC";
  c.RXFrequency = c.TXFrequency = 438500000;
  c.Power = c.ColorCode = 1;
  c.Location = "Romania";
  c.Description = "Corvimesh";
  c.Slots = '4';
  c.SoftwareID = "20260713";
  c.PackageID = "MMDVM";
  return c;
}

class ClientTest : public ::testing::Test {
 protected:
  void StartMaster(MasterOptions o = {}) {
    auto m = TestMaster::Start(std::move(o));
    ASSERT_TRUE(m) << m.error().message();
    master = std::move(*m);
  }

  void DialMaster(std::string password = "passw0rd", ClientOptions o = Fast()) {
    o.log = log.Sink();
    auto c = Dial(master->Address(), kID, std::move(password), SomeConfig(), std::move(o));
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }

  static ClientOptions Fast() {
    ClientOptions o;
    o.pollInterval = 20ms;
    o.pingInterval = 200ms;
    o.ackTimeout = 1500ms;
    return o;
  }

  bool WaitState(State s) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (client->State() != s) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  LogRecorder log;  // outlives the client, which writes to it
  std::unique_ptr<TestMaster> master;
  std::unique_ptr<Client> client;
};

TEST(StateTest, Names) {
  const std::pair<State, std::string_view> cases[] = {
      {StateConnecting, "connecting"}, {StateWaitingAck, "waiting-ack"},     {StateWaitingAuth, "waiting-auth"},
      {StateWaitingConfig, "waiting-config"}, {StateRunning, "running"}, {StateClosed, "closed"},
      {static_cast<State>(9), "unknown"},
  };
  for (const auto& [s, name] : cases) EXPECT_EQ(String(s), name);
}

}  // namespace
}  // namespace corvimesh::hbp
