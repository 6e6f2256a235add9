// The sound server going away under a running engine and coming back, on a
// private server of the test's own (scripts/virtual_sound.sh), so that no
// other test loses its card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "within.h"

namespace corvimesh::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the script; its standard output.
std::string Script(const std::string& args) {
  std::string out;
  FILE* p = ::popen((std::string(CORVIMESH_VIRTUAL_SOUND_SCRIPT) + " " + args).c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// A private sound server that this process's sound library reaches.
class Server {
 public:
  Server() : dir_(fs::temp_directory_path() / ("cm-loss-" + std::to_string(::getpid()))) {}
  ~Server() {
    Script("stop " + dir_.string());
    fs::remove_all(dir_);
  }
  // Starts it; the first start also points this process at it.
  bool Start() {
    const std::string env = Script("start " + dir_.string());
    if (env.find("PULSE_SERVER=") == std::string::npos) return false;
    if (!pointed_) {
      std::istringstream words(env);
      std::string kv;
      while (words >> kv) {
        const auto eq = kv.find('=');
        ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
      }
      pointed_ = true;
    }
    return true;
  }
  void Stop() { Script("stop " + dir_.string()); }

 private:
  fs::path dir_;
  bool pointed_ = false;
};

TEST(EngineLoss, ServerRestartIsNoticedAndTheCallGoesOn) {
  Server server;
  ASSERT_TRUE(server.Start()) << "no private sound server";
  EngineOptions options;
  options.retryInterval = 300ms;
  auto opened = Engine::New(options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Engine& engine = **opened;
  engine.SetMode(kModeDmr);
  ASSERT_TRUE(Within(5s, [&] { return engine.WaitCapture(160, 20ms).size() == 160; })) << "no capture at start";
  EXPECT_EQ(engine.DeviceProblem(), "");

  server.Stop();
  const auto noticed = Within(3s, [&] { return engine.DeviceProblem() == kDeviceGone; });
  ASSERT_TRUE(noticed) << "the lost device went unnoticed";
  EXPECT_LT(*noticed, 1s);
  EXPECT_FALSE(engine.GetHealth().running);

  ASSERT_TRUE(server.Start());
  // A server just started on a busy machine can take seconds to take streams.
  // The reopened streams close again when nothing asks for them, which may
  // happen before this looks: the reopening is what counts here.
  EXPECT_TRUE(Within(15s, [&] { return engine.DeviceProblem().empty() && engine.GetHealth().reopenings >= 1; }))
      << "the device was not reopened";
  // Same mode, speech flows again: the call goes on.
  EXPECT_TRUE(Within(5s, [&] { return engine.WaitCapture(160, 20ms).size() == 160; }));
  engine.Close();
}

}  // namespace
}  // namespace corvimesh::audio
