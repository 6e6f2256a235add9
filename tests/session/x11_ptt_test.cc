// The global key on a real X server (Xvfb, with_xvfb.sh) through the
// program's push-to-talk path: xdotool holds the key while another window
// has focus, and the session transmits for as long as it is held.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/x11_window.h"
#include "ptt/inputs.h"
#include "session/session.h"
// After the session, whose LinkFactories it uses.
#include "session/fakes.h"
#include "store/store.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(X11PushToTalk, TransmittingFollowsTheKeyHeldInAnotherWindow) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (run through with_xvfb.sh)";
  corvimesh::testing::FocusedWindow window;
  ASSERT_TRUE(window.Focused());
  const auto dir = std::filesystem::temp_directory_path() / ("corvimesh-x11ptt-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = store::Store::OpenIn(dir.string());
  ASSERT_TRUE(store);
  testing::FakeEngine engine;
  testing::FakeLinks links;
  auto session = Session::New(engine, **store, links.Factories());
  store::Profile p;
  p.ID = "p1";
  p.Name = "BM";
  p.Mode = "DMR";
  p.Host = "127.0.0.1";
  p.Port = 62031;
  p.Identity = "2260001";
  p.Secret = "parola";
  ASSERT_TRUE(session->Connect(p));
  links.Last()->Report(kEventConnected, "conectat");
  {
    ptt::Inputs inputs(
        engine,
        [&](ptt::PttSource s, platform::ButtonEdge e) {
          if (e == platform::ButtonEdge::kPress) session->Press(s);
          if (e == platform::ButtonEdge::kRelease) session->Release(s);
        },
        [] { return false; });
    store::Settings s;
    s.PttKey = "Ctrl+Alt+T";
    inputs.Apply(s);
    ASSERT_EQ(inputs.Status().keyProblem, "");
    EXPECT_TRUE(inputs.Status().keyGlobal);

    corvimesh::testing::Xdotool("keydown ctrl+alt+t");
    EXPECT_TRUE(Eventually([&] { return session->State().Transmitting; }));
    std::this_thread::sleep_for(1s);  // held past the server's auto-repeat delay
    EXPECT_TRUE(session->State().Transmitting);
    corvimesh::testing::Xdotool("keyup ctrl+alt+t");
    EXPECT_TRUE(Eventually([&] { return !session->State().Transmitting; }));
    EXPECT_EQ(links.Last()->starts, 1);
    EXPECT_EQ(links.Last()->stops, 1);
  }
  session.reset();
  store->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvimesh::session
