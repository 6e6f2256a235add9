// A real store in a temporary folder, a real session over a fake engine and
// fake links, and the web server on a loopback port.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "closed_port.h"
#include "instant_links.h"
#include "quiet_engine.h"
#include "callers/directory.h"
#include "session/session.h"
#include "store/store.h"
#include "web/http_server.h"
#include "web/server.h"
#include "test_dir.h"

namespace corvimesh::web::testing {

// Levels, devices and sound status as a test sets them.
class FakeEngine : public corvimesh::testing::QuietEngine {
 public:
  audio::Levels GetLevels() override { return {in.load(), out.load()}; }
  void Configure(const audio::AudioSettings& s) override {
    std::lock_guard lock(mu);
    configured.push_back(s);
  }
  audio::AudioDevices Devices() override {
    return {{{"alsa_input.usb-mic", "Microfon USB"}},
            {{"alsa_output.usb-headset", "Căști <USB>"}, {"alsa_output.hdmi", "HDMI"}}};
  }
  bool HasMicrophone() override { return microphone.load(); }
  audio::SoundStatus Sound() override {
    std::lock_guard lock(mu);
    return sound;
  }

  std::atomic<double> in{0}, out{0};
  std::atomic<bool> microphone{true};
  std::mutex mu;
  std::vector<audio::AudioSettings> configured;  // under mu
  audio::SoundStatus sound;                      // under mu
};

using corvimesh::testing::InstantDmrLink;
using corvimesh::testing::InstantReflectorLink;

inline store::Profile MakeProfile(std::string id, std::string mode, std::string host, std::string identity = "") {
  store::Profile p;
  p.ID = std::move(id);
  p.Name = "Acasă";
  p.Mode = std::move(mode);
  p.Host = std::move(host);
  p.Port = p.Mode == "DMR" ? 62031 : 5300;
  p.Identity = std::move(identity);
  return p;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-web");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = std::move(*st);
    session::LinkFactories links{
        .dmr = [this](audio::EngineInterface&, session::OnEvent ev) -> Result<std::unique_ptr<session::DmrLink>> {
          keepLinkEvents(ev);
          return std::make_unique<InstantDmrLink>(std::move(ev));
        },
        .reflector = [this](audio::EngineInterface&,
                            session::OnEvent ev) -> Result<std::unique_ptr<session::ReflectorLink>> {
          keepLinkEvents(ev);
          return std::make_unique<InstantReflectorLink>(std::move(ev));
        },
    };
    sess_ = session::Session::New(engine_, *store_, links);
    // A small DMR ID list; its downloads go to a loopback port held closed.
    std::filesystem::create_directories(dir_ / "callers");
    std::ofstream(dir_ / "callers" / "user.csv") << "RADIO_ID,CALLSIGN,FIRST_NAME\n2260001,YO3XYZ,Ion\n";
    callers::DirectoryOptions nowhere;
    ASSERT_TRUE(closed_.Held());
    nowhere.url = "https://127.0.0.1:" + std::to_string(closed_.Port()) + "/user.csv";
    directory_ = callers::Directory::Open((dir_ / "callers").string(), nowhere);
    sess_->SetCallerLookup([d = directory_.get()](std::uint32_t id) { return d->Lookup(id); });
    // A master list of the user's own and a public copy; downloads fail likewise.
    std::ofstream(dir_ / "callers" / "DMR_Hosts_local.txt") << "Acasa\t1\t192.168.1.20\tsecret\t62031\nstricat\n";
    std::ofstream(dir_ / "callers" / "DMR_Hosts.txt")
        << "BM_Romania_2261\t2261\t2261.master.brandmeister.network\tpassw0rd\t62031\n";
    masters::MasterListOptions mastersNowhere;
    mastersNowhere.url = "https://127.0.0.1:" + std::to_string(closed_.Port()) + "/DMR_Hosts.txt";
    masterList_ = masters::MasterList::Open((dir_ / "callers").string(), mastersNowhere);
    web_ = Server::New(*sess_, *store_, directory_.get(), heartbeat_);
    web_->SetMasterList(masterList_.get());
    web_->Mount(http_);
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = std::jthread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 200 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(http_.is_running());
  }

  void TearDown() override {
    if (web_) web_->Stop();
    http_.stop();
    if (listener_.joinable()) listener_.join();
    web_.reset();
    sess_.reset();
    directory_.reset();
    masterList_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
    SetCurrentLanguage(kDefaultLanguage);  // one process runs many tests
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(std::chrono::seconds(3));
    c->set_read_timeout(std::chrono::seconds(5));
    return c;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reports an event as the newest link would.
  void linkReports(session::EventKind kind, std::string text) {
    session::OnEvent ev;
    {
      std::lock_guard lock(linkMu_);
      ev = linkEvents_;
    }
    ASSERT_TRUE(ev) << "no link made yet";
    ev({kind, std::move(text)});
  }
  void keepLinkEvents(const session::OnEvent& ev) {
    std::lock_guard lock(linkMu_);
    linkEvents_ = ev;
  }

  std::filesystem::path dir_;
  std::chrono::milliseconds heartbeat_ = kHeartbeatInterval;  // a test may set it in its constructor
  corvimesh::testing::ClosedPort closed_{SOCK_STREAM, "127.0.0.1"};
  FakeEngine engine_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<callers::Directory> directory_;
  std::unique_ptr<masters::MasterList> masterList_;
  std::unique_ptr<session::Session> sess_;
  std::unique_ptr<Server> web_;
  HttpServer http_;
  int port_ = 0;
  std::jthread listener_;
  std::mutex linkMu_;
  session::OnEvent linkEvents_;  // of the newest link
};

}  // namespace corvimesh::web::testing
