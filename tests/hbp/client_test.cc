// The client against a real master on loopback (TestMaster), with timings
// shortened so that no test waits for the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "closed_port.h"
#include "hbp/client.h"
#include "hbp/test_master.h"
#include "platform/test_env.h"
#include "regex_match.h"

namespace corvimesh::hbp {
namespace {

using namespace std::chrono_literals;
using test::LoginStep;
using test::LogRecorder;
using test::MasterOptions;
using test::TestMaster;
using matchers::FullMatch;

const RepeaterId kID = 1234567;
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
    auto c = Client::Dial(master->Address(), kID, std::move(password), SomeConfig(), std::move(o));
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }

  static ClientOptions Fast() {
    ClientOptions o;
    o.pollInterval = 20ms;
    o.pingInterval = 200ms;
    o.loginRetry = 300ms;
    o.loginTimeout = 1500ms;
    return o;
  }

  bool WaitLogins(std::uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (client->Logins() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool WaitOptions(OptionsState s) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (client->OptionsState() != s) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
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
      {kStateConnecting, "connecting"}, {kStateWaitingAck, "waiting-ack"},     {kStateWaitingAuth, "waiting-auth"},
      {kStateWaitingConfig, "waiting-config"}, {kStateRunning, "running"}, {kStateClosed, "closed"},
      {static_cast<State>(9), "unknown"},
  };
  for (const auto& [s, name] : cases) EXPECT_EQ(String(s), name);
}


TEST_F(ClientTest, FullLogin) {
  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  EXPECT_TRUE(log.WaitFor("hbp[1234567]: logat cu succes", kWait));
  EXPECT_EQ(master->GoodDigests(), 1);
  EXPECT_EQ(master->BadDigests(), 0);

  const auto got = master->Received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].data, Login(kID));
  EXPECT_TRUE(got[1].HasTag("RPTK"));
  EXPECT_EQ(got[1].data.size(), 40u);
  EXPECT_EQ(got[2].data, ConfigMessage(kID, SomeConfig()));
}

TEST(ClientOptionsTest, HexDumpFollowsTheEnvironment) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}};
  for (const auto& [value, want] : cases) {
    corvimesh::testing::ScopedEnv env(kHexDumpVariable, value);
    EXPECT_EQ(ClientOptions{}.hexDump, want) << value.value_or("(unset)");
  }
}

// A desktop's journal gets lines a person reads; the dump of every datagram
// only when a developer asks for it.
TEST_F(ClientTest, SentDatagramsAreHexDumpedOnlyWhenAsked) {
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "asked" : "default");
    log.Clear();
    StartMaster();
    ClientOptions o = Fast();
    o.hexDump = dump;
    DialMaster("passw0rd", o);
    ASSERT_TRUE(log.WaitFor("hbp[1234567]: logat cu succes", kWait));
    client->Close();
    const auto lines = log.Lines();
    const auto dumps =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("hbp[1234567]: TX "); });
    if (!dump) {
      EXPECT_EQ(dumps, 0);
      continue;
    }
    EXPECT_EQ(lines[0],
              "hbp[1234567]: TX 8 bytes:\n"
              "00000000  52 50 54 4c 00 12 d6 87                           |RPTL....|\n");
    EXPECT_EQ(dumps, static_cast<long>(master->Received().size()));
  }
}

// A refused log-in ends the client, says at which step, and is not tried
// again: a wrong password stays wrong.
TEST_F(ClientTest, RefusedLoginEndsTheClient) {
  struct Case {
    MasterOptions master;
    std::string password;
    State state;
    std::string reason;
    Retry retry;
  };
  const Case cases[] = {
      {{.nakAt = LoginStep::kLogin}, "passw0rd", kStateWaitingAck, "masterul a refuzat conectarea (ID-ul nu e permis?)",
       Retry::Never(UserFix::kIdentity)},
      {{.password = "right"}, "wrong", kStateWaitingAuth, "masterul a refuzat autentificarea (parola?)",
       Retry::Never(UserFix::kSecret)},
      {{.nakAt = LoginStep::kAuth}, "passw0rd", kStateWaitingAuth, "masterul a refuzat autentificarea (parola?)",
       Retry::Never(UserFix::kSecret)},
      {{.nakAt = LoginStep::kConfig}, "passw0rd", kStateWaitingConfig, "masterul a refuzat configurația repetorului",
       Retry::Never()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    log.Clear();
    StartMaster(c.master);
    DialMaster(c.password);
    ASSERT_TRUE(client->Done().WaitFor(kWait));
    EXPECT_TRUE(log.Contains(fmt::format("hbp[1234567]: masterul a refuzat (NAK) in starea {}", String(c.state))));
    EXPECT_EQ(client->State(), c.state);
    EXPECT_EQ(client->Ending().retry, c.retry);
    EXPECT_EQ(client->Ending().reason, c.reason);
    std::this_thread::sleep_for(400ms);  // longer than loginRetry
    EXPECT_EQ(master->Count("RPTL"), 1u);
    client.reset();
  }
}

// Each lost step of the log-in costs one retry: the log-in starts again
// from RPTL, since a master refuses a repeated later step.
TEST_F(ClientTest, LostLoginStepIsTriedAgain) {
  for (const std::string_view lost : {"RPTL", "RPTK", "RPTC"}) {
    SCOPED_TRACE(lost);
    StartMaster({.drop = test::DropFirst(std::string(lost))});
    const auto start = std::chrono::steady_clock::now();
    DialMaster();
    ASSERT_TRUE(WaitState(kStateRunning));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, Fast().loginRetry);
    EXPECT_LT(took, 3 * Fast().loginRetry);  // one retry, with room for a loaded machine
    EXPECT_EQ(master->Count("RPTL"), lost == "RPTL" ? 1u : 2u);  // a lost one is not seen
    EXPECT_EQ(master->Logins(), 1);
    EXPECT_EQ(client->Logins(), 1u);
    client.reset();
  }
}

// Trouble once logged in: the client logs in again by itself.
TEST_F(ClientTest, LogsInAgainAfterTrouble) {
  enum class Trouble { kNak, kClosing, kSilent, kRestart };
  struct Case {
    Trouble trouble;
    std::string reason;  // "" when it depends on timing
  };
  const Case cases[] = {
      {Trouble::kNak, "masterul nu ne mai recunoaște"},
      {Trouble::kClosing, "masterul se închide"},
      {Trouble::kSilent, "masterul nu mai răspunde la ping"},
      {Trouble::kRestart, ""},  // refused port (the kernel's answer) or NAK to a ping, whichever comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.trouble));
    log.Clear();
    StartMaster({.answerPings = c.trouble != Trouble::kSilent});
    DialMaster();
    ASSERT_TRUE(WaitLogins(1));
    switch (c.trouble) {
      case Trouble::kNak: ASSERT_TRUE(master->SendNak()); break;
      case Trouble::kClosing: ASSERT_TRUE(master->SendClosing()); break;
      case Trouble::kSilent: break;
      case Trouble::kRestart: {
        const std::uint16_t port = master->Port();
        master.reset();
        std::this_thread::sleep_for(250ms);  // a ping meets the closed port
        StartMaster({.port = port});
        break;
      }
    }
    ASSERT_TRUE(WaitLogins(2));
    EXPECT_FALSE(client->Done().Fired());
    if (!c.reason.empty()) {
      EXPECT_EQ(client->Relogin(), c.reason);
      EXPECT_TRUE(log.Contains("hbp[1234567]: reiau autentificarea: " + c.reason));
    }
    EXPECT_TRUE(master->LoggedIn());
    client.reset();
  }
}

// HBlink3 forgets a peer after 15 s without a ping: with pings every 5 s a
// lost one leaves room for two more.
TEST_F(ClientTest, LostPingDoesNotEndTheLogin) {
  MasterOptions mo;
  mo.pingWindow = 3 * Fast().pingInterval;
  mo.drop = test::DropFirst("RPTPING");
  StartMaster(mo);
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  ASSERT_TRUE(master->WaitForCount("RPTPING", 5, kWait));
  EXPECT_EQ(client->Logins(), 1u);
  EXPECT_EQ(master->Logins(), 1);
  EXPECT_EQ(master->Count("MSTNAK"), 0u);
  EXPECT_EQ(client->State(), kStateRunning);
  EXPECT_FALSE(client->Done().Fired());
}

TEST_F(ClientTest, AckWithoutSaltKeepsWaiting) {
  StartMaster({.saltlessFirstAck = true});
  DialMaster();
  ASSERT_TRUE(log.WaitFor("hbp[1234567]: RPTACK fara salt (0 bytes)", kWait));
  EXPECT_EQ(client->State(), kStateWaitingAck);
  EXPECT_EQ(master->Count("RPTK"), 0u);
  ASSERT_TRUE(master->SendSalt());
  ASSERT_TRUE(WaitState(kStateRunning));
  EXPECT_EQ(master->GoodDigests(), 1);
}

TEST_F(ClientTest, PingsWhileRunningAndAckChangesNothing) {
  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  ASSERT_TRUE(master->WaitForCount("RPTPING", 4, kWait));
  const auto pings = master->ReceivedWithTag("RPTPING");
  EXPECT_EQ(pings[0].data, Ping(kID));
  for (std::size_t i = 1; i < pings.size(); ++i) {
    const auto gap = pings[i].at - pings[i - 1].at;
    EXPECT_GE(gap, 150ms);  // the interval, less the jitter of the two arrival stamps
    EXPECT_LT(gap, 1000ms);
  }

  ASSERT_TRUE(master->Send(Bytes{'R', 'P', 'T', 'A', 'C', 'K', 1, 2, 3, 4}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->State(), kStateRunning);
  EXPECT_EQ(client->OptionsState(), OptionsState::kNone);
  EXPECT_EQ(master->Count("RPTK"), 1u);  // no second login step
  EXPECT_EQ(master->Count("RPTO"), 0u);  // no options: none sent
  const auto all = master->Received();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const test::Datagram& d) { return d.data.size() == 302; }), 1);
}

// Options go out once logged in, again after every log-in (a master may
// take a new log-in for a new peer), and whenever they change; once some
// went out, clearing them sends an empty RPTO so that the master drops them.
TEST_F(ClientTest, OptionsAfterEveryLogInAndOnChange) {
  StartMaster();
  DialMaster();
  client->SetOptions("TS2=91;DIAL=0");
  ASSERT_TRUE(WaitLogins(1));
  const auto waitOptions = [&](std::size_t n) {
    return master->WaitForCount("RPTO", n, kWait) && WaitOptions(OptionsState::kAcknowledged);
  };
  ASSERT_TRUE(waitOptions(1));
  EXPECT_TRUE(log.Contains("hbp[1234567]: optiuni confirmate"));
  auto all = master->Received();
  const auto rpto = std::find_if(all.begin(), all.end(), [](const test::Datagram& d) { return d.HasTag("RPTO"); });
  EXPECT_EQ(rpto->data, OptionsMessage(kID, "TS2=91;DIAL=0"));
  EXPECT_TRUE(std::prev(rpto)->HasTag("RPTC"));  // right after the log-in

  client->SetOptions("TS2=235");
  ASSERT_TRUE(waitOptions(2));
  ASSERT_TRUE(master->SendNak());  // the master lost us: log in again
  ASSERT_TRUE(WaitLogins(2));
  ASSERT_TRUE(waitOptions(3));
  client->SetOptions("");
  ASSERT_TRUE(waitOptions(4));
  EXPECT_EQ(master->OptionsFrom(kID), (std::vector<std::string>{"TS2=91;DIAL=0", "TS2=235", "TS2=235", ""}));

  // Nothing to take back after the next log-in.
  ASSERT_TRUE(master->SendNak());
  ASSERT_TRUE(WaitLogins(3));
  ASSERT_TRUE(master->WaitForCount("RPTPING", master->Count("RPTPING") + 2, kWait));
  EXPECT_EQ(master->Count("RPTO"), 4u);
  EXPECT_EQ(client->OptionsState(), OptionsState::kNone);
}

// Unanswered options are sent again every loginRetry, kOptionsTries times.
TEST_F(ClientTest, UnansweredOptionsAreTriedThenGivenUp) {
  StartMaster({.answerOptions = false});
  DialMaster();
  client->SetOptions("TS2=91");
  ASSERT_TRUE(WaitOptions(OptionsState::kUnanswered));
  EXPECT_EQ(master->Count("RPTO"), static_cast<std::size_t>(kOptionsTries));
  const auto sent = master->ReceivedWithTag("RPTO");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, Fast().loginRetry - 50ms);
  EXPECT_TRUE(log.Contains(fmt::format("hbp[1234567]: optiunile nu au primit raspuns dupa {} incercari", kOptionsTries)));
  std::this_thread::sleep_for(2 * Fast().loginRetry);
  EXPECT_EQ(master->Count("RPTO"), static_cast<std::size_t>(kOptionsTries));
  EXPECT_EQ(client->State(), kStateRunning);
}

// A master that never answers gets RPTL every loginRetry until the log-in
// deadline; the end is not a refusal, so the caller may try again later.
TEST_F(ClientTest, SilentMasterEndsAtTheLoginDeadline) {
  StartMaster({.answerLogin = false});
  ClientOptions o = Fast();
  o.loginRetry = 100ms;
  o.loginTimeout = 450ms;
  DialMaster("passw0rd", o);
  ASSERT_TRUE(client->Done().WaitFor(kWait));
  EXPECT_TRUE(log.Contains("hbp[1234567]: autentificare neterminata dupa 450ms, renunt"));
  // At 0, 100, 200, 300 (and 400) ms, as late as the read deadline lets them.
  EXPECT_GE(master->Count("RPTL"), 4u);
  EXPECT_LE(master->Count("RPTL"), 5u);
  EXPECT_EQ(client->State(), kStateWaitingAck);
  EXPECT_EQ(client->Ending().retry, Retry::Backoff());
  EXPECT_EQ(client->Ending().reason, "masterul nu răspunde");
}

TEST_F(ClientTest, VoiceOf53BytesAndMoreIsReceived) {
  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  Voice v;
  v.Src = 2620001;
  v.Dst = 2260001;
  v.CallType = kPrivateCall;
  v.Payload[32] = 0x5A;
  for (std::size_t size : {52u, 53u, 55u, 60u}) {
    Bytes d = v.Encode();
    d.resize(size);
    ++v.Seq;
    ASSERT_TRUE(master->Send(d));
  }
  for (std::uint8_t seq : {2, 3, 4}) {
    auto got = client->Voice().PopFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Seq, seq - 1);
    EXPECT_EQ(got->Payload[32], 0x5A);
    EXPECT_EQ(got->CallType, kPrivateCall);
  }
  EXPECT_EQ(client->Voice().Size(), 0u);
}

TEST_F(ClientTest, VoiceQueueKeepsTheFirst64) {
  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  for (int i = 0; i < 65; ++i) {
    Voice v;
    v.Seq = static_cast<std::uint8_t>(i);
    v.StreamID = 77;
    ASSERT_TRUE(master->Send(v.Encode()));
  }
  // Datagrams are handled in order, so once the client has taken MSTCL
  // (and logged in again) all 65 were seen.
  ASSERT_TRUE(master->SendClosing());
  ASSERT_TRUE(WaitLogins(2));
  ASSERT_EQ(client->Voice().Size(), 64u);
  for (int i = 0; i < 64; ++i) {
    auto v = client->Voice().TryPop();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Seq, i);
  }
}

TEST_F(ClientTest, ReceivesACallFromTheMaster) {
  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  const AmbeTriple ambe{AmbeFrame{1, 2, 3, 4, 5, 6, 7, 8, 9}, AmbeFrame{9}, AmbeFrame{0, 0, 0, 0, 0, 0, 0, 0, 7}};
  auto stream = master->SendCall(2620001, 91, 6, kTs2, ambe);
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<Voice> got;
  for (int i = 0; i < 8; ++i) {
    auto v = client->Voice().PopFor(kWait);
    ASSERT_TRUE(v) << "record " << i;
    got.push_back(*v);
  }
  EXPECT_TRUE(got.front().IsStart());
  EXPECT_TRUE(got.back().IsEnd());
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(got[i].IsVoiceContent());
    EXPECT_EQ(got[i].AmbeFrames(), ambe);
  }
  for (const auto& v : got) {
    EXPECT_EQ(v.StreamID, *stream);
    EXPECT_EQ(v.Src, 2620001u);
    EXPECT_EQ(v.Dst, 91u);
  }
}

TEST_F(ClientTest, SendVoiceOnlyWhenLoggedIn) {
  StartMaster({.answerLogin = false});
  DialMaster();
  ASSERT_TRUE(master->WaitForCount("RPTL", 1, kWait));
  Voice v;
  v.Src = 2620001;
  v.Dst = 9;
  v.Repeater = kID;
  auto s = client->SendVoice(v);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrNotAuthenticated));
  EXPECT_EQ(s.error().message(), "hbp: sesiunea nu e inca autentificata");

  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  ASSERT_TRUE(client->SendVoice(v));
  ASSERT_TRUE(master->WaitForCount("DMRD", 1, kWait));
  EXPECT_EQ(master->ReceivedWithTag("DMRD")[0].data, v.Encode());
}

TEST_F(ClientTest, CloseBeforeLoginSendsNothing) {
  StartMaster({.answerLogin = false});
  DialMaster();
  ASSERT_TRUE(master->WaitForCount("RPTL", 1, kWait));
  client->Close();
  EXPECT_TRUE(client->Done().Fired());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(master->Received().size(), 1u);
}

TEST_F(ClientTest, CloseWhileRunningSignsOff) {
  StartMaster();
  ClientOptions o = Fast();
  o.pollInterval = 1000ms;  // the real read deadline bounds how long Close takes
  o.pingInterval = 10s;
  DialMaster("passw0rd", o);
  ASSERT_TRUE(WaitState(kStateRunning));
  const auto start = std::chrono::steady_clock::now();
  client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(client->Done().Fired());
  ASSERT_TRUE(master->WaitForCount("RPTCL", 1, kWait));
  EXPECT_EQ(master->ReceivedWithTag("RPTCL")[0].data, Close(kID));

  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(master->Received().back().HasTag("RPTCL"));  // the master's MSTNAK to it starts no log-in

  const auto again = std::chrono::steady_clock::now();
  client->Close();  // later calls return at once and send nothing
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(master->Count("RPTCL"), 1u);
  auto s = client->SendVoice(Voice{});
  EXPECT_FALSE(s);  // the socket is gone
}

TEST_F(ClientTest, CloseFromSeveralTasks) {
  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitState(kStateRunning));
  std::vector<std::jthread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { client->Close(); });
  closers.clear();
  EXPECT_TRUE(client->Done().Fired());
  ASSERT_TRUE(master->WaitForCount("RPTCL", 1, kWait));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(master->Count("RPTCL"), 1u);
}

// Nothing listens at the address: the first log-in ends at once, saying
// so; a log-in again after a good one goes on until its deadline (the
// master may be restarting) and then says the same. Neither is a refusal
// of us, so the caller may try again.
TEST_F(ClientTest, RefusingAddressEndsTheFirstLoginAtOnceAndALoginAgainAtItsDeadline) {
  {
    corvimesh::testing::ClosedPort closed(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(closed.Held());
    ClientOptions o = Fast();
    o.log = log.Sink();
    const auto start = std::chrono::steady_clock::now();
    auto c = Client::Dial(fmt::format("127.0.0.1:{}", closed.Port()), kID, "x", SomeConfig(), o);
    ASSERT_TRUE(c);
    client = std::move(*c);
    ASSERT_TRUE(client->Done().WaitFor(kWait));
    // Well before the deadline a log-in again waits for (under Wine on a
    // loaded machine the refusal took 316 ms to come back).
    EXPECT_LT(std::chrono::steady_clock::now() - start, Fast().loginTimeout / 2);
    EXPECT_TRUE(log.Contains("hbp[1234567]: adresa refuza datagramele, renunt"));
    EXPECT_EQ(client->Ending().retry, Retry::Backoff());
    EXPECT_EQ(client->Ending().reason, fmt::format("adresa 127.0.0.1:{} refuză conexiunea", closed.Port()));
    client.reset();
  }

  StartMaster();
  DialMaster();
  ASSERT_TRUE(WaitLogins(1));
  const std::string address = master->Address();
  master.reset();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Done().WaitFor(kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, Fast().loginTimeout);
  EXPECT_EQ(client->Ending().retry, Retry::Backoff());
  EXPECT_EQ(client->Ending().reason, "adresa " + address + " refuză conexiunea");
}

TEST_F(ClientTest, DiagnosticsGoToStandardErrorWithDateAndTime) {
  StartMaster({.answerLogin = false});
  ClientOptions o = Fast();  // no log sink: standard error
  o.hexDump = true;          // the one line an unanswered log-in writes
  ::testing::internal::CaptureStderr();
  auto c = Client::Dial(master->Address(), kID, "x", SomeConfig(), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(master->WaitForCount("RPTL", 1, kWait));
  (*c)->Close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err.substr(0, err.find('\n')), FullMatch(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hbp\[1234567\]: TX 8 bytes:)")) << err;
}

TEST(DialTest, BadAddresses) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"127.0.0.1", "hbp: adresa \"127.0.0.1\" invalida: lipseste portul"},
      {"127.0.0.1:", "hbp: adresa \"127.0.0.1:\" invalida: lipseste portul"},
      {"::1:62031", "hbp: adresa \"::1:62031\" invalida: prea multe ':' in adresa"},
      {"[::1", "hbp: adresa \"[::1\" invalida: lipseste ']' in adresa"},
  };
  for (const auto& c : cases) {
    auto r = Client::Dial(c.address, kID, "", {});
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto r = Client::Dial("127.0.0.1:no-such-service-name", kID, "", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("hbp: adresa \"127.0.0.1:no-such-service-name\" invalida: "))
      << r.error().message();
}

}  // namespace
}  // namespace corvimesh::hbp
