// The local server as the page meets it: raw bytes written to its real
// socket (request reading, routing, Host and Origin checks, query
// parameters, bodies), over a real session and store with links that
// connect at once. After each input the server must still answer
// /api/state, whatever the input did to the connection or the state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "audio/engine_interface.h"
#include "callers/directory.h"
#include "session/session.h"
#include "store/store.h"
#include "instant_links.h"
#include "quiet_engine.h"
#include "web/http_server.h"
#include "web/server.h"

using namespace corvimesh;
using namespace std::chrono_literals;

namespace {

using corvimesh::testing::InstantDmrLink;
using corvimesh::testing::InstantReflectorLink;

// Everything the server needs, made once for the whole run.
struct Program {
  std::filesystem::path dir;
  corvimesh::testing::QuietEngine engine;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<callers::Directory> directory;
  std::unique_ptr<session::Session> sess;
  std::unique_ptr<web::Server> web;
  web::HttpServer http;
  int port = 0;
  std::jthread listener;

  Program() {
    dir = std::filesystem::temp_directory_path() / ("corvimesh-server-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto st = store::Store::OpenIn(dir.string());
    if (!st) std::abort();
    store = std::move(*st);
    session::LinkFactories links{
        .dmr = [](audio::EngineInterface&, session::OnEvent ev) -> Result<std::unique_ptr<session::DmrLink>> {
          return std::make_unique<InstantDmrLink>(std::move(ev));
        },
        .reflector = [](audio::EngineInterface&,
                        session::OnEvent ev) -> Result<std::unique_ptr<session::ReflectorLink>> {
          return std::make_unique<InstantReflectorLink>(std::move(ev));
        },
    };
    sess = session::Session::New(engine, *store, links);
    std::filesystem::create_directories(dir / "callers");
    std::ofstream(dir / "callers" / "user.csv") << "RADIO_ID,CALLSIGN,FIRST_NAME\n2260001,YO3XYZ,Ion\n";
    callers::DirectoryOptions nowhere;
    nowhere.url = "https://127.0.0.1:1/user.csv";  // a download fails at once
    directory = callers::Directory::Open((dir / "callers").string(), nowhere);
    sess->SetCallerLookup([d = directory.get()](std::uint32_t id) { return d->Lookup(id); });
    web = web::Server::New(*sess, *store, directory.get());
    web->Mount(http);
    port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    listener = std::jthread([this] { http.listen_after_bind(); });
    for (int i = 0; i < 200 && !http.is_running(); ++i) std::this_thread::sleep_for(10ms);
    if (!http.is_running()) std::abort();
  }
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::abort();
  }
  return fd;
}

void Send(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (413, 431): fine
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// What comes back until the server closes, or `limit` passes (an event
// stream never ends by itself).
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Program* program = new Program;  // lives for the run: its tasks do
  {
    const int fd = Connect(program->port);
    Send(fd, data, size);
    ::shutdown(fd, SHUT_WR);
    (void)ReadAll(fd, 200ms);
    ::close(fd);
  }
  const auto askState = [] {
    const int fd = Connect(program->port);
    const std::string ask = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program->port) +
                            "\r\nConnection: close\r\n\r\n";
    Send(fd, reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size());
    std::string answer = ReadAll(fd, 5s);
    ::close(fd);
    return answer;
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = askState();
  if (!answer.starts_with("HTTP/1.1 200")) {
    // Said apart for the report: no answer in time, or a closed connection;
    // and whether the server answers again a second later.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(1s);
    const std::string again = askState();
    std::fprintf(stderr, "/api/state after the input: \"%.200s\" after %lld ms; a second later: \"%.40s\"\n",
                 answer.c_str(), static_cast<long long>(waited.count()), again.c_str());
    std::abort();
  }
  return 0;
}
