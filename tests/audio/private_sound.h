// A private sound server of a test's own (scripts/virtual_sound.sh), which
// this process's sound libraries reach, so that stopping it or starting it
// late takes no other test's card.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvimesh::audio {

class PrivateSound {
 public:
  explicit PrivateSound(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / ("cm-" + name + "-" + std::to_string(::getpid()))) {}
  ~PrivateSound() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  PrivateSound(const PrivateSound&) = delete;
  PrivateSound& operator=(const PrivateSound&) = delete;

  // Points this process at the server before it runs: its client
  // environment, and ALSA's default device on its socket.
  void PointHere() {
    std::filesystem::create_directories(dir_);
    point(script("env"));
    const std::string socket = "unix:" + (dir_ / "run" / "native").string();
    std::ofstream(dir_ / "asound.conf") << "pcm.!default { type pulse server \"" << socket << "\" }\n"
                                        << "ctl.!default { type pulse server \"" << socket << "\" }\n";
  }
  // Starts it; the first start points this process at it, if nothing did.
  bool Start() {
    const std::string env = script("start");
    if (env.find("PULSE_SERVER=") == std::string::npos) return false;
    if (!pointed_) point(env);
    return true;
  }
  void Stop() { (void)script("stop"); }
  // Runs a command of the server's own tools (pactl, parecord...) with its
  // environment; its standard output.
  std::string Run(const std::string& command) { return output("env $(" + scriptCommand("env") + ") " + command); }

 private:
  std::string scriptCommand(const std::string& verb) const {
    return std::string(CORVIMESH_VIRTUAL_SOUND_SCRIPT) + " " + verb + " " + dir_.string();
  }
  std::string script(const std::string& verb) { return output(scriptCommand(verb)); }

  static std::string output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
  }

  void point(const std::string& env) {
    std::istringstream words(env);
    std::string kv;
    while (words >> kv) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    pointed_ = true;
  }

  std::filesystem::path dir_;
  bool pointed_ = false;
};

}  // namespace corvimesh::audio
