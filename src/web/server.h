// The local web API: the only way into the running program from its page.
//
//   auto web = web::Server::New(session, store);
//   web::HttpServer http;
//   web->Mount(http);              // before listening
//   ... http.listen_after_bind() on its own task ...
//   web->Stop();                   // ends open event streams
//   http.stop();                   // now returns promptly
//
// The server keeps no state of its own beyond the open event streams: every
// request is answered from, or turned into a call on, the session and the
// store, which must outlive it. Handlers run on the HTTP server's worker
// tasks, in parallel. Destroy the Server only after the HTTP server has
// stopped serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "callers/directory.h"
#include "masters/master_list.h"
#include "ptt/inputs.h"
#include "session/session.h"
#include "store/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvimesh::web {

class HttpServer;

inline const Error kErrNoProfile{Tx("web.noProfile")};
// A reflector profile saved without a port gets SvxLink's.
inline constexpr int kDefaultReflectorPort = 5300;
inline const Error kErrTalkgroupNoNumber{Tx("web.talkgroupNoNumber")};
// Answered with status 403 to requests another site made the browser send.
inline const Error kErrNoDirectory{Tx("web.noDirectory")};
inline const Error kErrNoMasterList{Tx("web.noMasterList")};
inline const Error kErrCrossSite{Tx("web.crossSite")};

// An open event stream sends the state when it changes. Level changes wake
// nobody, so the stream looks at them this often: it paces the page's
// level meters.
inline constexpr std::chrono::milliseconds kEventInterval{80};
// A stream with nothing to send sends a heartbeat this often, so that
// proxies keep it open and the page notices a stream that died.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{std::chrono::seconds(10)};
// How soon the browser opens a stream again after it broke.
inline constexpr std::chrono::milliseconds kStreamRetry{1000};
// The shortest time between two frames of a stream: a peer that floods the
// session with changes (a node joining and leaving in a loop) costs each
// stream 50 frames a second at most.
inline constexpr std::chrono::milliseconds kEventMinGap{20};
// Event streams open at once; a newer one ends the oldest. The page needs
// one (a reload opens the next before the old one's write fails), and each
// costs a task and a state every interval.
inline constexpr std::size_t kMaxEventStreams = 8;

class Server {
 public:
  // `directory` (may be null: its routes then answer an error) must outlive the server.
  [[nodiscard]] static std::unique_ptr<Server> New(session::Session& sess, store::Store& store,
                                                   callers::Directory* directory = nullptr,
                                                   std::chrono::milliseconds heartbeat = kHeartbeatInterval);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers every route on `http` (all methods alike). Call once, before
  // the HTTP server starts listening.
  void Mount(HttpServer& http);

  // Where the push-to-talk sources beyond the page live (none: the API
  // still saves their settings). Call before Mount; must outlive the server.
  void SetPttInputs(ptt::Inputs* inputs) { inputs_ = inputs; }
  // The DMR master list the profile form picks from (none: its routes
  // answer an error). Call before Mount; must outlive the server.
  void SetMasterList(masters::MasterList* list) { masters_ = list; }

  // Ends every open event stream now and any opened later at once. Call
  // before stopping the HTTP server, which waits for its requests to end.
  // Safe from any task, more than once.
  void Stop();

 private:
  Server(session::Session& sess, store::Store& store, callers::Directory* directory,
         std::chrono::milliseconds heartbeat);

  void handleState(const httplib::Request& r, httplib::Response& w);
  void handleEvents(const httplib::Request& r, httplib::Response& w);
  void handleData(const httplib::Request& r, httplib::Response& w);
  void handleConnect(const httplib::Request& r, httplib::Response& w);
  void handleDisconnect(const httplib::Request& r, httplib::Response& w);
  void handlePTT(const httplib::Request& r, httplib::Response& w);
  void handlePttSettings(const httplib::Request& r, httplib::Response& w);
  void handlePttInputs(const httplib::Request& r, httplib::Response& w);
  void handleProfile(const httplib::Request& r, httplib::Response& w);
  void handleProfileDelete(const httplib::Request& r, httplib::Response& w);
  // The CA bundle the reflector now presents becomes the trusted one.
  void handleProfileAcceptCa(const httplib::Request& r, httplib::Response& w);
  void handleTalkgroup(const httplib::Request& r, httplib::Response& w);
  void handleTalkgroupDelete(const httplib::Request& r, httplib::Response& w);
  void handleTalkgroupSelect(const httplib::Request& r, httplib::Response& w);
  void handleSettings(const httplib::Request& r, httplib::Response& w);
  void handleAudio(const httplib::Request& r, httplib::Response& w);
  void handleDevices(const httplib::Request& r, httplib::Response& w);
  void handleLog(const httplib::Request& r, httplib::Response& w);
  void handleHeard(const httplib::Request& r, httplib::Response& w);
  void handleDirectory(const httplib::Request& r, httplib::Response& w);
  void handleDirectoryDownload(const httplib::Request& r, httplib::Response& w);
  void handleMasters(const httplib::Request& r, httplib::Response& w);
  void handleMasterListInfo(const httplib::Request& r, httplib::Response& w);
  void handleMasterListDownload(const httplib::Request& r, httplib::Response& w);

  // Keeps the stream's wake-up queue so that Stop can wake it; false when
  // already stopped.
  bool addStream(const std::shared_ptr<session::WatchQueue>& queue);
  bool stopped() const;

  session::Session& sess_;
  store::Store& store_;
  callers::Directory* const directory_;
  const std::chrono::milliseconds heartbeat_;
  ptt::Inputs* inputs_ = nullptr;
  masters::MasterList* masters_ = nullptr;

  mutable std::mutex mu_;  // guards the two below
  bool stopped_ = false;
  std::vector<std::weak_ptr<session::WatchQueue>> streams_;
};

}  // namespace corvimesh::web
