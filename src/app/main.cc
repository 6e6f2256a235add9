// corvimesh-desktop: brings the store, the sound card, the session and the
// local web interface up in order, shows the interface in a window of its own
// or in the system browser, and tears everything down when the user ends it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/flags.h"
#include "app/http_task.h"
#include "app/listener.h"
#include "app/running_text.h"
#include "app/stop_signals.h"
#include "audio/engine.h"
#include "base/log.h"
#include "callers/directory.h"
#include "masters/master_list.h"
#include "platform/config_dir.h"
#include "platform/config_move.h"
#include "platform/message_box.h"
#include "platform/open_url.h"
#include "platform/quiet_sound.h"
#include "platform/window.h"
#include "ptt/inputs.h"
#include "session/session.h"
#include "session/stored_reflector_links.h"
#include "store/store.h"
#include "web/server.h"

namespace corvimesh::app {
namespace {

// Shows the error box and ends the process at once: nothing is torn down,
// the process's end releases the sound card and the sockets. Texts in the
// language chosen, once the configuration is read (Romanian before).
[[noreturn]] void fatal(platform::StopHandle stop, const UserText& text) {
  platform::ShowMessage(Render(Tx("app.fatalTitle")), Render(text), platform::MessageKind::kError, stop);
  std::fflush(nullptr);
  std::_Exit(1);
}

void info(platform::StopHandle stop, const UserText& title, const std::string& text) {
  platform::ShowMessage(Render(title), text, platform::MessageKind::kInfo, stop);
}

int Run(const Options& opts) {
#ifdef _WIN32
  // No console: the diagnostics go beside the configuration.
  if (const std::string dir = platform::ConfigDir(); platform::MakePrivateDir(dir)) {
    LogToFile(dir + "\\corvimesh.log");
  }
#endif
  auto signals = StopSignals::Install();
  const platform::StopHandle stopFd = signals ? (*signals)->Handle() : platform::kNoStop;

  // Older versions kept the configuration elsewhere: it moves before
  // anything reads it.
  const platform::SettledConfigDir config = platform::SettleConfigDir();
  if (!config.note.empty()) LogStderr(config.note);
  auto store = store::Store::OpenIn(config.dir);
  if (!store) fatal(stopFd, Tx("app.configUnreadable", {{"reason", store.error().text()}}));
  // Every text from here on is in the language the user chose.
  if (auto lang = ParseLanguage((*store)->GetSettings().Language)) SetCurrentLanguage(*lang);

  platform::QuietSoundLibraries();
  // Without a sound device it runs all the same: the page says why, and the
  // engine looks until one appears.
  auto engine = audio::Engine::New();

  // The DMR ID list lives beside the configuration file. Declared before
  // the session, whose lookups reach it, so that it is destroyed after it.
  auto directory = callers::Directory::Open(std::filesystem::path((*store)->Path()).parent_path().string());
  auto masterList = masters::MasterList::Open(std::filesystem::path((*store)->Path()).parent_path().string());
  session::LinkFactories links;
  links.reflector = session::StoredReflectorLinks(**store);
  auto session = session::Session::New(*engine, **store, std::move(links));
  session->ConfigureAudio((*store)->GetSettings());
  session->SetCallerLookup([d = directory.get()](std::uint32_t id) { return d->Lookup(id); });

  // Push-to-talk beyond the page: the key in any window, the serial and USB
  // buttons, VOX. Declared after the session, into which they press, so
  // that they stop before it goes.
  ptt::Inputs pttInputs(
      *engine,
      [s = session.get()](ptt::PttSource source, platform::ButtonEdge edge) {
        switch (edge) {
          case platform::ButtonEdge::kPress: s->Press(source); break;
          case platform::ButtonEdge::kRelease: s->Release(source); break;
          case platform::ButtonEdge::kGone: s->Gone(source); break;
        }
      },
      [s = session.get()] { return s->VoxAllowed(); });
  session->ConfigurePtt((*store)->GetSettings());
  pttInputs.Apply((*store)->GetSettings());

  auto listener = Listener::Open(opts.addr);
  if (!listener) {
    fatal(stopFd, Tx("app.listenBox", {{"address", opts.addr}, {"reason", listener.error().text()}}));
  }
  const std::string url = fmt::format("http://{}/", (*listener)->Addr());
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);

  // Declared before the HTTP task so that it is destroyed after it.
  auto api = web::Server::New(*session, **store, directory.get());
  api->SetPttInputs(&pttInputs);
  api->SetMasterList(masterList.get());
  HttpTask http(**listener);
  api->Mount(http.Routes());
  http.Start();

  std::unique_ptr<platform::Window> window;
  RunningFacts facts{.url = url};
  if (!opts.browser) {
    if (auto w = platform::Window::Open(url)) {
      window = std::move(*w);
    } else {
      facts.noDisplay = w.error().Is(platform::kErrNoDisplay);
      facts.window = w.error();
    }
  }
  if (window) {
    window->Run(stopFd);
  } else {
    facts.browser = platform::OpenURL(url);
    info(stopFd, Tx(kRunningTitle), RunningText(facts));
  }

  // No request may reach the session or the engine while they shut down.
  api->Stop();
  http.Stop();
  window.reset();
  session->Disconnect();
  directory->Close();  // a download still running is given up
  masterList->Close();
  engine->Close();
  return 0;
}

}  // namespace
}  // namespace corvimesh::app

int main(int argc, char** argv) {
  using namespace corvimesh::app;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "corvimesh-desktop").filename().string();
  const ParsedCommandLine parsed = ParseCommandLine(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(Usage(program).c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    std::fputs(VersionLine(program).c_str(), stdout);
    return 0;
  }
  if (const auto* bad = std::get_if<BadCommandLine>(&parsed)) {
    std::fputs((bad->message + "\n" + Usage(program)).c_str(), stderr);
    return 2;
  }
  return Run(std::get<Options>(parsed));
}
