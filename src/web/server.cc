#include "web/server.h"

#include <csignal>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <httplib.h>

#include "base/host_port.h"
#include "base/product.h"
#include "base/socket_sys.h"
#include "web/http_server.h"
#include "web/json_answer.h"
#include "web/static_files.h"

namespace corvimesh::web {
namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Base 36 with 0-9 and a-z: new profile ids from the current time.
std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::string newProfileID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base36(static_cast<std::uint64_t>(ns.count()));
}

// The first value of `key` in the URL's query string; the body never counts,
// whatever its content type.
std::string queryParam(const httplib::Request& r, const std::string& key) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return {};
  httplib::Params params;
  httplib::detail::parse_query_text(r.target.substr(q + 1), params);
  auto range = params.equal_range(key);
  return range.first == range.second ? std::string{} : range.first->second;
}

bool isIPLiteral(const std::string& text, int family) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

// The Host header names this machine by address or as "localhost". Any other
// name means a page of a foreign site reached us through its own DNS name
// (DNS rebinding).
bool hostAllowed(std::string_view host) {
  auto split = SplitHostPort(host, /*portOptional=*/true);
  if (!split) return false;
  if (host.starts_with('[')) {
    if (!isIPLiteral(split->host, AF_INET6)) return false;
  } else {
    std::string lower = split->host;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower != "localhost" && !isIPLiteral(split->host, AF_INET)) return false;
  }
  if (!split->port) return true;
  const std::string& port = *split->port;
  return !port.empty() && std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); });
}

// Requests another site made the browser send: a foreign Host, a browser's
// cross-site mark, or an Origin that is not our own. Requests without these
// headers (our own window, command-line tools) pass.
bool foreignRequest(const httplib::Request& r) {
  const std::string host = r.get_header_value("Host");
  if (r.has_header("Host") && !hostAllowed(host)) return true;
  const std::string site = r.get_header_value("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") return true;
  if (r.has_header("Origin") && r.get_header_value("Origin") != "http://" + host) return true;
  return false;
}

std::string regexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string contentTypeFor(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// The same for a change the store failed to write to disk.
void writeSaved(httplib::Response& w, const Status& st) {
  if (!st) return writeErr(w, Wrap("nu am putut salva: ", st.error()));
  writeOK(w);
}

}  // namespace

std::unique_ptr<Server> Server::New(session::Session& sess, store::Store& store, callers::Directory* directory) {
  return std::unique_ptr<Server>(new Server(sess, store, directory));
}

Server::Server(session::Session& sess, store::Store& store, callers::Directory* directory)
    : sess_(sess), store_(store), directory_(directory) {}

Server::~Server() { Stop(); }

void Server::Mount(HttpServer& http) {
  // The HTTP library writes with plain send(): a client that went away must
  // end its request, not the process.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  // Every route answers every method alike.
  auto route = [&http](const std::string& pattern, Handler h) {
    Handler guarded = [h = std::move(h)](const httplib::Request& r, httplib::Response& w) {
      if (foreignRequest(r)) {
        writeErr(w, kErrCrossSite);
        w.status = 403;
        return;
      }
      h(r, w);
    };
    http.Get(pattern, guarded);
    http.Post(pattern, guarded);
    http.Put(pattern, guarded);
    http.Patch(pattern, guarded);
    http.Delete(pattern, guarded);
    http.Options(pattern, guarded);
  };
  auto bind = [this](void (Server::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& r, httplib::Response& w) { (this->*fn)(r, w); };
  };

  route("/api/state", bind(&Server::handleState));
  route("/api/events", bind(&Server::handleEvents));
  route("/api/data", bind(&Server::handleData));
  route("/api/connect", bind(&Server::handleConnect));
  route("/api/disconnect", bind(&Server::handleDisconnect));
  route("/api/ptt", bind(&Server::handlePTT));
  route("/api/profile", bind(&Server::handleProfile));
  route("/api/profile/delete", bind(&Server::handleProfileDelete));
  route("/api/profile/accept-ca", bind(&Server::handleProfileAcceptCa));
  route("/api/talkgroup", bind(&Server::handleTalkgroup));
  route("/api/talkgroup/delete", bind(&Server::handleTalkgroupDelete));
  route("/api/talkgroup/select", bind(&Server::handleTalkgroupSelect));
  route("/api/settings", bind(&Server::handleSettings));
  route("/api/audio", bind(&Server::handleAudio));
  route("/api/devices", bind(&Server::handleDevices));
  route("/api/log", bind(&Server::handleLog));
  route("/api/heard", bind(&Server::handleHeard));
  route("/api/directory", bind(&Server::handleDirectory));
  route("/api/directory/download", bind(&Server::handleDirectoryDownload));

  // The page's files; any other path finds no route and gets the library's 404.
  for (const StaticFile& f : StaticFiles()) {
    Handler serve = [f](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(f.content), contentTypeFor(f.name));
    };
    route("/" + regexEscape(f.name), serve);
    if (f.name == "index.html") route("/", serve);
  }
}

void Server::handleState(const httplib::Request&, httplib::Response& w) { writeJSON(w, stateJSON(sess_.State())); }

void Server::handleData(const httplib::Request&, httplib::Response& w) {
  writeJSON(w, dataView(store_.Snapshot(), store_.Path()));
}

void Server::handleConnect(const httplib::Request& r, httplib::Response& w) {
  auto p = store_.GetProfile(queryParam(r, "id"));
  if (!p) return writeErr(w, kErrNoProfile);
  writeResult(w, sess_.Connect(*p));
}

void Server::handleDisconnect(const httplib::Request&, httplib::Response& w) {
  sess_.Disconnect();
  writeOK(w);
}

void Server::handlePTT(const httplib::Request& r, httplib::Response& w) {
  if (queryParam(r, "on") == "1") {
    if (!sess_.HasMicrophone()) return writeErr(w, session::kErrNoMicrophone);
    sess_.StartTransmit();
  } else {
    sess_.StopTransmit();
  }
  writeOK(w);
}

void Server::handleProfile(const httplib::Request& r, httplib::Response& w) {
  auto p = decodeProfile(r.body);
  if (!p) return writeErr(w, p.error());
  if (p->ID.empty()) p->ID = newProfileID();
  if (p->Port == 0) p->Port = p->Mode == store::kModeDmr ? kDefaultDmrPort : 5300;
  writeSaved(w, store_.SaveProfile(*p));
}

void Server::handleProfileDelete(const httplib::Request& r, httplib::Response& w) {
  writeSaved(w, store_.DeleteProfile(queryParam(r, "id")));
}

void Server::handleProfileAcceptCa(const httplib::Request& r, httplib::Response& w) {
  writeSaved(w, store_.AcceptCaDigest(queryParam(r, "id")));
}

void Server::handleTalkgroup(const httplib::Request& r, httplib::Response& w) {
  auto tg = decodeTalkgroup(r.body);
  if (!tg) return writeErr(w, tg.error());
  if (tg->ID.empty()) return writeErr(w, kErrTalkgroupNoNumber);
  if (tg->Name.empty()) tg->Name = "TG " + tg->ID;
  writeSaved(w, store_.SaveTalkgroup(*tg));
}

void Server::handleTalkgroupDelete(const httplib::Request& r, httplib::Response& w) {
  writeSaved(w, store_.DeleteTalkgroup(queryParam(r, "id")));
}

void Server::handleTalkgroupSelect(const httplib::Request& r, httplib::Response& w) {
  writeResult(w, sess_.SelectTalkgroup(queryParam(r, "id")));
}

void Server::handleSettings(const httplib::Request& r, httplib::Response& w) {
  auto s = decodeSettings(r.body);
  if (!s) return writeErr(w, s.error());
  // The sound settings have their own request; these leave them alone.
  const store::Settings cur = store_.GetSettings();
  s->InputDevice = cur.InputDevice;
  s->OutputDevice = cur.OutputDevice;
  s->MicGainDb = cur.MicGainDb;
  s->VolumeDb = cur.VolumeDb;
  s->NoiseSuppression = cur.NoiseSuppression;
  writeSaved(w, store_.SaveSettings(*s));
}

void Server::handleAudio(const httplib::Request& r, httplib::Response& w) {
  auto s = decodeAudio(r.body, store_.GetSettings());
  if (!s) return writeErr(w, s.error());
  // Applied even when saving fails: the user hears the change at once.
  sess_.ConfigureAudio(*s);
  writeSaved(w, store_.SaveSettings(*s));
}

void Server::handleDevices(const httplib::Request&, httplib::Response& w) {
  writeJSON(w, devicesJSON(sess_.AudioDevices()));
}

void Server::handleLog(const httplib::Request&, httplib::Response& w) { writeJSON(w, logJSON(sess_.Log())); }

}  // namespace corvimesh::web
