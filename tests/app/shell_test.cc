// Starts the real program without a display, in a temporary home folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/listener.h"
#include "audio/private_sound.h"
#include "hbp/test_master.h"
#include "test_dir.h"

extern char** environ;

namespace corvimesh::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kExitTimeout = std::chrono::seconds(20);

// A home folder and a PATH whose xdg-open only notes the address it got.
class Sandbox {
 public:
  Sandbox() {
    root_ = corvimesh::testing::FreshTestDir("corvimesh-shell");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    FakeBrowser(0);
  }

  // The xdg-open on PATH notes the address, and with a failure code also
  // makes the noise the real one makes when it finds no browser.
  void FakeBrowser(int exitCode) {
    const fs::path fake = root_ / "bin" / "xdg-open";
    std::ofstream script(fake);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened().string() << "\"\n";
    if (exitCode != 0) {
      script << "echo '/usr/bin/xdg-open: 882: www-browser: not found'\n"
             << "echo 'xdg-open: no method available for opening' >&2\n"
             << "exit " << exitCode << "\n";
    }
    script.close();
    fs::permissions(fake, fs::perms::owner_all);
  }
  ~Sandbox() { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  std::string home_override;  // HOME given to the program instead of home()
  std::vector<std::string> extra_env;  // overrides the inherited entries

  bool HasExtra(std::string_view prefix) const {
    for (const auto& e : extra_env) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  }
  fs::path opened() const { return root_ / "opened.txt"; }

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (v.starts_with("HOME=") || v.starts_with("APPDATA=") || v.starts_with("DISPLAY=") ||
          v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("PATH=") || v.starts_with("XDG_CONFIG_HOME=") ||
          HasExtra(v.substr(0, v.find('=') + 1))) {
        continue;
      }
      env.emplace_back(v);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.push_back("HOME=" + (home_override.empty() ? home().string() : home_override));
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return env;
  }

  std::optional<fs::path> ConfigFile() const {
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (e.path().filename() == "corvimesh.json") return e.path();
    }
    return std::nullopt;
  }

 private:
  fs::path root_;
};

// The program with its three standard streams on pipes.
class Program {
 public:
  Program(const Sandbox& box, std::vector<std::string> args) : Program(CORVIMESH_DESKTOP, std::move(args), box.Env()) {}

  // Any program, found through PATH.
  Program(const std::string& exe, std::vector<std::string> args, std::vector<std::string> envStrings) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);

    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    spawned_ = ::posix_spawnp(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~Program() {
    if (spawned_ && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseStdin();
    ::close(stdout_);
    ::close(stderr_);
  }

  bool Spawned() const { return spawned_; }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  void Write(std::string_view s) { ASSERT_EQ(::write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void Kill(int sig) { ::kill(pid_, sig); }

  // Seconds of CPU the program has used so far.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), {});
    // utime and stime: the 12th and 13th fields after the command's ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The first line on standard output, or nothing when none came in time.
  std::optional<std::string> FirstLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // The exit status, or nothing when it did not end in time (or died of a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout = kExitTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  // Everything written to standard error; only after the program ended.
  std::string Stderr() { return ReadAll(stderr_); }
  std::string Stdout() { return ReadAll(stdout_); }

 private:
  static std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

  bool spawned_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<int> status_;
};

using corvimesh::testing::ReadFile;

// A client of the interface at `url` ("http://host:port/", as the program
// prints it).
std::unique_ptr<httplib::Client> ClientOf(const std::string& url) {
  auto client = std::make_unique<httplib::Client>(url.substr(0, url.size() - 1));
  client->set_connection_timeout(5);
  client->set_read_timeout(5);
  return client;
}

// Asks for "/" at `url`.
int GetStatus(const std::string& url) {
  auto res = ClientOf(url)->Get("/");
  return res ? res->status : -1;
}

TEST(ShellTest, BrowserModeServesAndEndsCleanlyOnSigterm) {
  Sandbox box;
  Program prog(box, {"-browser"});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url) << prog.Stderr();
  EXPECT_THAT(*url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[1-9][0-9]*/"));
  EXPECT_TRUE(box.ConfigFile());
  EXPECT_EQ(GetStatus(*url), 200);

  prog.Kill(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0);
  const std::string err = prog.Stderr();
  EXPECT_THAT(err, HasSubstr("Corvimesh rulează\n\nInterfața s-a deschis în browser:\n" + *url +
                             "\n\nApasă OK ca să oprești Corvimesh.\n"));
  EXPECT_EQ(ReadFile(box.opened()), *url + "\n");
}

TEST(ShellTest, EnterEndsBrowserModeButEndOfInputDoesNot) {
  Sandbox box;
  Program prog(box, {"--browser", "--addr", "127.0.0.1:0"});
  ASSERT_TRUE(prog.FirstLine());
  prog.Write("x");
  EXPECT_FALSE(prog.Wait(std::chrono::milliseconds(300)));
  prog.Write("\n");
  EXPECT_EQ(prog.Wait(), 0);

  Program closed(box, {"-browser"});
  ASSERT_TRUE(closed.FirstLine());
  closed.CloseStdin();
  EXPECT_FALSE(closed.Wait(std::chrono::milliseconds(300)));
  closed.Kill(SIGINT);
  EXPECT_EQ(closed.Wait(), 0);
}

// Without a display the window cannot be made whether or not WebKitGTK is
// installed: the box says so, not that WebKitGTK is missing.
TEST(ShellTest, WindowWithoutDisplayFallsBackToTheBrowser) {
  Sandbox box;
  Program prog(box, {});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url);
  EXPECT_EQ(GetStatus(*url), 200);
  // The box comes once the browser was tried.
  for (int i = 0; i < 100 && !fs::exists(box.opened()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  prog.Kill(SIGINT);
  EXPECT_EQ(prog.Wait(), 0);
  const std::string err = prog.Stderr();
  EXPECT_THAT(err, HasSubstr("Corvimesh rulează\n\nNu pot deschide o fereastră: nu există un ecran (DISPLAY).\n"
                             "Am deschis interfața în browser:\n" +
                             *url));
  EXPECT_THAT(err, Not(HasSubstr("WebKitGTK")));
  EXPECT_EQ(ReadFile(box.opened()), *url + "\n");
}

// A browser that could not be opened is no success: the box gives the
// address to open by hand, and the handler's own noise stays off the
// terminal.
TEST(ShellTest, BrowserThatDoesNotOpenIsSaidSo) {
  Sandbox box;
  box.FakeBrowser(3);
  Program prog(box, {"-browser"});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url) << prog.Stderr();
  prog.Write("\n");
  EXPECT_EQ(prog.Wait(), 0);
  const std::string err = prog.Stderr();
  EXPECT_THAT(err, HasSubstr("Corvimesh rulează\n\nNu am putut deschide browserul: xdg-open nu găsește niciun "
                             "browser.\nDeschide de mână adresa:\n" +
                             *url + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("s-a deschis în browser")));
  EXPECT_THAT(err + prog.Stdout(), Not(HasSubstr("no method available")));
  EXPECT_THAT(err + prog.Stdout(), Not(HasSubstr("www-browser")));
  EXPECT_EQ(ReadFile(box.opened()), *url + "\n");
}

// Loading the library here would bring GTK into the test process: look for
// the file where Debian puts libraries.
bool HaveWebKit() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    if (fs::exists(e.path() / "libwebkit2gtk-4.1.so.0", ec)) return true;
  }
  return fs::exists("/usr/lib/libwebkit2gtk-4.1.so.0", ec);
}

TEST(ShellTest, WindowOnAVirtualDisplay) {
  if (!HaveWebKit()) GTEST_SKIP() << "WebKitGTK 4.1 is not installed";
  Sandbox box;
  Program xvfb("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, box.Env());
  if (!xvfb.Spawned()) GTEST_SKIP() << "Xvfb is not installed";
  const auto display = xvfb.FirstLine();
  ASSERT_TRUE(display);
  box.extra_env.push_back("DISPLAY=:" + *display);
  // In a sanitised build LeakSanitizer's end-of-run scan crashes among
  // WebKitGTK's threads and turns a clean exit into status 1.
  const char* asan = std::getenv("ASAN_OPTIONS");
  box.extra_env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");

  Program prog(box, {});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url);
  EXPECT_EQ(GetStatus(*url), 200);
  // Where x11-utils is installed, the window's size and place are checked too.
  std::optional<std::string> geometry;
  bool haveXwininfo = true;
  for (int i = 0; i < 50 && !geometry; ++i) {
    Program info("xwininfo", {"-name", "Corvimesh"}, box.Env());
    if (!info.Spawned()) {
      haveXwininfo = false;
      break;
    }
    // The window exists a moment before it is shown and placed.
    if (std::string out; info.Wait() == 0 && (out = info.Stdout()).find("IsViewable") != std::string::npos) {
      geometry = out;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(geometry || !haveXwininfo) << "the window was not shown";
  if (geometry) {
    const std::string& out = *geometry;
    EXPECT_THAT(out, HasSubstr("Width: 460\n"));
    EXPECT_THAT(out, HasSubstr("Height: 820\n"));
    EXPECT_THAT(out, HasSubstr("Absolute upper-left X:  410\n"));
    EXPECT_THAT(out, HasSubstr("Absolute upper-left Y:  102\n"));
  }
  // The desktop entry names the window's class, so that the desktop shows
  // the program's icon and name for it.
  if (geometry) {
    constexpr std::string_view kKey = "\nStartupWMClass=";
    const std::string entry = ReadFile(CORVIMESH_DESKTOP_ENTRY);
    const auto at = entry.find(kKey);
    ASSERT_NE(at, std::string::npos);
    const auto from = at + kKey.size();
    const std::string wmClass = entry.substr(from, entry.find('\n', from) - from);
    Program xprop("xprop", {"-name", "Corvimesh", "WM_CLASS"}, box.Env());
    ASSERT_EQ(xprop.Wait(), 0);
    EXPECT_THAT(xprop.Stdout(), HasSubstr(", \"" + wmClass + "\"\n"));
  }
  EXPECT_FALSE(prog.Wait(std::chrono::milliseconds(200)));
  prog.Kill(SIGTERM);
  const auto status = prog.Wait();
  const std::string err = prog.Stderr();
  EXPECT_EQ(status, 0) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_THAT(err, Not(HasSubstr("Corvimesh rulează")));
  EXPECT_FALSE(fs::exists(box.opened()));
  xvfb.Kill(SIGTERM);
  xvfb.Wait();
}

// With the system's ALSA configuration, looking for devices makes ALSA and
// JACK report every plugin device and server that is not there; none of it
// may reach the terminal.
TEST(ShellTest, StartsWithoutSoundLibraryChatter) {
  const char* ours = std::getenv("ALSA_CONFIG_PATH");
  if (ours == nullptr || !fs::exists("/usr/share/alsa/alsa.conf")) GTEST_SKIP() << "no ALSA configuration";
  Sandbox box;
  box.extra_env.push_back(std::string("ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:") + ours);
  // The system's ALSA plugins keep allocations to the end; in an
  // instrumented build the leak checker would fail the exit for them.
  box.extra_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  Program prog(box, {"-browser"});
  ASSERT_TRUE(prog.FirstLine()) << prog.Stderr();
  prog.Kill(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0) << prog.Stderr();
  std::string err = prog.Stderr();
  std::ranges::transform(err, err.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_THAT(err, Not(HasSubstr("alsa lib")));
  EXPECT_THAT(err, Not(HasSubstr("jack")));
}

// A sound card that plays but has no microphone: the program starts and
// listens, and a press is refused with the reason.
TEST(ShellTest, WithoutAMicrophoneItStartsAndRefusesToTransmit) {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr) GTEST_SKIP() << "no private sound card";
  Sandbox box;
  const fs::path conf = box.home() / "asound-speaker-only.conf";
  const std::string pulse = std::string("{ type pulse server \"") + server + "\" }";
  std::ofstream(conf) << "pcm.!default { type asym playback.pcm " << pulse << " }\nctl.!default " << pulse << "\n";
  box.extra_env.push_back("ALSA_CONFIG_PATH=" + conf.string());
  Program prog(box, {"-browser"});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url) << prog.Stderr();

  auto client = ClientOf(*url);
  auto res = client->Post("/api/ptt?on=1", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("nu există microfon: Corvimesh poate doar să asculte"));
  prog.Kill(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0) << prog.Stderr();
}

// A configuration an older version left in ~/.corvimesh is the one the
// program uses, from where Linux keeps configurations.
TEST(ShellTest, TheOldConfigurationFolderMovesToDotConfig) {
  Sandbox box;
  fs::create_directories(box.home() / ".corvimesh");
  std::ofstream(box.home() / ".corvimesh" / "corvimesh.json")
      << R"({"profiles": null, "talkgroups": null, "settings": {"callsign": "YO3OLD"}})";
  Program prog(box, {"-browser"});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url) << prog.Stderr();
  auto client = ClientOf(*url);
  auto res = client->Get("/api/data");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("YO3OLD"));
  prog.Kill(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0);
  EXPECT_THAT(prog.Stderr(), HasSubstr("config: moved " + (box.home() / ".corvimesh").string() + " to " +
                                       (box.home() / ".config" / "corvimesh").string() + "\n"));
  EXPECT_TRUE(fs::exists(box.home() / ".config" / "corvimesh" / "corvimesh.json"));
  EXPECT_FALSE(fs::exists(box.home() / ".corvimesh"));
}

// Waits (bounded) for `done` to hold.
template <class F>
bool Within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A first start where the sound server does not run yet: the program starts
// and serves its page, says why there is no sound, connects meanwhile, and
// finds the server once it is started, within seconds, and transmits.
TEST(ShellTest, WithoutASoundServerItStartsAndFindsOneStartedLater) {
  auto master = hbp::test::TestMaster::Start();
  ASSERT_TRUE(master) << master.error().message();
  audio::PrivateSound sound("shell-nosound");
  sound.PointHere();  // the program inherits where the server will be
  Sandbox box;
  Program prog(box, {"-browser"});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url) << prog.Stderr();
  auto client = ClientOf(*url);
  const auto state = [&] {
    auto res = client->Get("/api/state");
    return res ? res->body : std::string();
  };
  EXPECT_THAT(state(), HasSubstr(R"("soundAvailable":false,"soundDetail":"nu găsesc nicio placă de sunet; )"
                                 R"(verifică serverul de sunet ()"));

  // Connecting is allowed meanwhile.
  const std::string profile = R"({"id":"t","name":"Test","mode":"DMR","host":"127.0.0.1","port":)" +
                              std::to_string((*master)->Port()) +
                              R"(,"identity":"2260001","secret":"passw0rd","startTalkgroup":"9"})";
  auto saved = client->Post("/api/profile", profile, "application/json");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  auto connected = client->Post("/api/connect?id=t", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(connected && connected->status == 200) << (connected ? connected->body : "no answer");
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return state().find(R"("status":"conectat")") != std::string::npos; }))
      << state();

  // Waiting for a device costs next to nothing.
  const double cpu0 = prog.CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double share =
      (prog.CpuSeconds() - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("cpu_permille_waiting", static_cast<int>(1000 * share));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sound.Start()) << "no private sound server";
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
    return state().find(R"("soundAvailable":true,"soundDetail":"")") != std::string::npos;
  })) << state();
  // From the server's start command, which returns once the server runs.
  RecordProperty("found_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - started)
                                                        .count()));

  // The connection that was there transmits.
  auto pressed = client->Post("/api/ptt?on=1", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->body, "{\"ok\":true}\n");
  EXPECT_TRUE((*master)->WaitForCount("DMRD", 3, std::chrono::seconds(5))) << "no voice reached the master";
  (void)client->Post("/api/ptt?on=0", "", "application/x-www-form-urlencoded");
  prog.Kill(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0) << prog.Stderr();
}

// The sound lists hold the sound server's devices by the names the desktop
// shows, and follow a headset plugged in and out while the program runs.
TEST(ShellTest, SoundDevicesByTheirDescriptionsFollowThePlug) {
  audio::PrivateSound sound("shell-devices");
  ASSERT_TRUE(sound.Start()) << "no private sound server";
  Sandbox box;
  Program prog(box, {"-browser"});
  const auto url = prog.FirstLine();
  ASSERT_TRUE(url) << prog.Stderr();
  auto client = ClientOf(*url);
  const auto devices = [&] {
    auto res = client->Get("/api/devices");
    return res ? res->body : std::string();
  };
  EXPECT_THAT(devices(), HasSubstr(R"("outputs":[{"key":"speaker","name":"speaker"})"));

  const std::string module = sound.Run(
      "pactl load-module module-null-sink sink_name=headset rate=48000 channels=1 "
      "\"sink_properties=\\\"device.description='Căști USB'\\\"\"");
  ASSERT_FALSE(module.empty());
  const std::string headset = R"({"key":"headset","name":"Căști USB"})";
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return devices().find(headset) != std::string::npos; }))
      << devices();
  (void)sound.Run("pactl unload-module " + module);
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return devices().find("headset") == std::string::npos; }))
      << devices();
  prog.Kill(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0) << prog.Stderr();
}

TEST(ShellTest, TakenPortIsFatal) {
  Sandbox box;
  auto taken = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->Addr();
  Program prog(box, {"-browser", "-addr=" + addr});
  EXPECT_EQ(prog.Wait(), 1);
  const std::string err = prog.Stderr();
  EXPECT_THAT(err, HasSubstr("Corvimesh nu a putut porni\n\nNu pot porni interfața pe " + addr + ".\n\n"));
  EXPECT_THAT(err, HasSubstr("Address already in use\n\nProbabil Corvimesh rulează deja.\n"));
  EXPECT_EQ(prog.Stdout(), "");
  EXPECT_FALSE(fs::exists(box.opened()));
}

TEST(ShellTest, ConfigurationThatCannotBeOpenedIsFatal) {
  Sandbox box;
  // A home that is a file: the configuration folder cannot be made in it.
  box.home_override = "/dev/null";
  Program prog(box, {"-browser"});
  EXPECT_EQ(prog.Wait(), 1);
  EXPECT_THAT(prog.Stderr(), HasSubstr("Corvimesh nu a putut porni\n\nNu pot deschide fișierul de configurare.\n\n"));
  EXPECT_EQ(prog.Stdout(), "");
}

TEST(ShellTest, CommandLineErrorsAndHelp) {
  Sandbox box;
  {
    Program prog(box, {"-bogus"});
    EXPECT_EQ(prog.Wait(), 2);
    const std::string err = prog.Stderr();
    EXPECT_THAT(err, StartsWith("flag provided but not defined: -bogus\nUsage of corvimesh-desktop:\n"));
    EXPECT_THAT(err, HasSubstr("(default \"127.0.0.1:0\")"));
    EXPECT_EQ(prog.Stdout(), "");
  }
  {
    Program prog(box, {"-browser", "-addr"});
    EXPECT_EQ(prog.Wait(), 2);
    EXPECT_THAT(prog.Stderr(), StartsWith("flag needs an argument: -addr\n"));
  }
  // Nothing was opened.
  EXPECT_FALSE(box.ConfigFile());
  {
    Program prog(box, {"-h"});
    EXPECT_EQ(prog.Wait(), 0);
    const std::string out = prog.Stdout();
    EXPECT_THAT(out, HasSubstr("unde ascultă interfața (0 = port liber ales automat) (default \"127.0.0.1:0\")"));
    EXPECT_THAT(out, HasSubstr("deschide în browser în loc de fereastră proprie"));
  }
  {
    Program prog(box, {"--version"});
    EXPECT_EQ(prog.Wait(), 0);
    EXPECT_THAT(prog.Stdout(), ::testing::MatchesRegex("corvimesh-desktop [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  }
  EXPECT_FALSE(box.ConfigFile());
}

}  // namespace
}  // namespace corvimesh::app
