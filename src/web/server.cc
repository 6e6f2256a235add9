#include "web/server.h"

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <httplib.h>

#include "base/host_port.h"
#include "base/product.h"
#include "base/socket_sys.h"
#include "base/text.h"
#include "web/catalogue_script.h"
#include "web/checks.h"
#include "web/http_server.h"
#include "web/json_answer.h"
#include "web/ptt_answer.h"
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
    if (AsciiLower(split->host) != "localhost" && !isIPLiteral(split->host, AF_INET)) return false;
  }
  if (!split->port) return true;
  const std::string& port = *split->port;
  return AllDigits(port);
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

// The same for a change the store failed to write to disk; a new or
// changed record's id comes back with the acknowledgement, and whether the
// change made the connection log in again with it.
void writeSaved(httplib::Response& w, const Status& st, const std::string& id = {}, bool reconnected = false) {
  if (!st) return writeErr(w, Wrap(Tx("web.saveFailed"), st.error()));
  if (id.empty() && !reconnected) return writeOK(w);
  Json j;
  j["ok"] = true;
  if (!id.empty()) j["id"] = id;
  if (reconnected) j["reconnected"] = true;
  writeJSON(w, j);
}

// A save request with check=1 only checks: nothing is stored.
bool dryRun(const httplib::Request& r) { return queryParam(r, "check") == "1"; }

// Status 409: the number is listed under another name; the same request
// with rename=1 renames it.
void writeRenameQuestion(httplib::Response& w, const store::Talkgroup& listed) {
  Json j;
  j["error"] = Render(Tx("web.talkgroupExists", {{"id", listed.ID}, {"name", listed.Name}}));
  j["field"] = "id";
  j["confirm"] = "rename";
  j["name"] = listed.Name;
  writeJSON(w, j);
  w.status = 409;
}

}  // namespace

std::unique_ptr<Server> Server::New(session::Session& sess, store::Store& store, callers::Directory* directory,
                                    std::chrono::milliseconds heartbeat) {
  return std::unique_ptr<Server>(new Server(sess, store, directory, heartbeat));
}

Server::Server(session::Session& sess, store::Store& store, callers::Directory* directory,
               std::chrono::milliseconds heartbeat)
    : sess_(sess), store_(store), directory_(directory), heartbeat_(heartbeat) {}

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
  route("/api/inputs/settings", bind(&Server::handlePttSettings));
  route("/api/inputs", bind(&Server::handlePttInputs));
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
  route("/api/masters", bind(&Server::handleMasters));
  route("/api/masters/info", bind(&Server::handleMasterListInfo));
  route("/api/masters/download", bind(&Server::handleMasterListDownload));

  // The text catalogues, with the language the user chose: never cached,
  // since the choice may change.
  route("/catalogue.js", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("Cache-Control", "no-store");
    w.set_content(CatalogueScript(CurrentLanguage()), "text/javascript; charset=utf-8");
  });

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
  // The talkgroup picked on the page for this connection, over the profile's own.
  if (const std::string tg = queryParam(r, "tg"); !tg.empty()) {
    store::Talkgroup pick{tg, ""};
    if (!CheckTalkgroup(pick).empty()) return writeErr(w, session::kErrTalkgroupInvalid);
    p->StartTG = pick.ID;
  }
  writeResult(w, sess_.Connect(*p));
}

void Server::handleDisconnect(const httplib::Request&, httplib::Response& w) {
  sess_.Disconnect();
  writeOK(w);
}

void Server::handlePTT(const httplib::Request& r, httplib::Response& w) {
  // A private call (DMR): on=1&private=<number>; it needs no microphone.
  if (queryParam(r, "on") == "1" && r.has_param("private")) {
    return writeResult(w, sess_.StartPrivateTransmit(queryParam(r, "private")));
  }
  if (queryParam(r, "on") == "1") {
    if (const audio::SoundStatus sound = sess_.Sound(); !sound.available) return writeErr(w, Error(sound.Shown()));
    if (!sess_.HasMicrophone()) return writeErr(w, session::kErrNoMicrophone);
    sess_.StartTransmit();
  } else {
    sess_.StopTransmit();
  }
  writeOK(w);
}

void Server::handleProfile(const httplib::Request& r, httplib::Response& w) {
  auto d = decodeProfile(r.body);
  if (!d) return writeErr(w, d.error());
  store::Profile& p = d->record;
  const auto stored = p.ID.empty() ? std::nullopt : store_.GetProfile(p.ID);
  if (p.ID.empty()) p.ID = newProfileID();
  if (p.Port == 0) p.Port = p.Mode == store::kModeDmr ? kDefaultDmrPort : kDefaultReflectorPort;
  const FieldErrors errs = CheckProfile(p, stored, store_.GetSettings(), std::move(d->errors));
  if (!errs.empty()) return writeFieldErrors(w, errs);
  if (dryRun(r)) return writeOK(w);
  const Status saved = store_.SaveProfile(p);
  // A change to the connection in use is applied now, not at the next one.
  writeSaved(w, saved, p.ID, saved && sess_.ApplyChanges());
}

void Server::handleProfileDelete(const httplib::Request& r, httplib::Response& w) {
  writeSaved(w, store_.DeleteProfile(queryParam(r, "id")));
}

void Server::handleProfileAcceptCa(const httplib::Request& r, httplib::Response& w) {
  writeSaved(w, store_.AcceptCaDigest(queryParam(r, "id")));
}

void Server::handleTalkgroup(const httplib::Request& r, httplib::Response& w) {
  auto d = decodeTalkgroup(r.body);
  if (!d) return writeErr(w, d.error());
  store::Talkgroup& tg = d->record;
  if (IsBlank(tg.ID) && d->errors.empty()) return writeErr(w, kErrTalkgroupNoNumber);
  const FieldErrors errs = CheckTalkgroup(tg, std::move(d->errors));
  if (!errs.empty()) return writeFieldErrors(w, errs);
  if (tg.Name.empty()) tg.Name = "TG " + tg.ID;
  // Another name for a number already listed: only when asked for.
  const auto tgs = store_.Snapshot().Talkgroups;
  const auto same = std::ranges::find(tgs, tg.ID, &store::Talkgroup::ID);
  if (same != tgs.end() && same->Name != tg.Name && queryParam(r, "rename") != "1") {
    return writeRenameQuestion(w, *same);
  }
  if (dryRun(r)) return writeOK(w);
  writeSaved(w, store_.SaveTalkgroup(tg), tg.ID);
}

void Server::handleTalkgroupDelete(const httplib::Request& r, httplib::Response& w) {
  writeSaved(w, store_.DeleteTalkgroup(queryParam(r, "id")));
}

void Server::handleTalkgroupSelect(const httplib::Request& r, httplib::Response& w) {
  writeResult(w, sess_.SelectTalkgroup(queryParam(r, "id")));
}

void Server::handleSettings(const httplib::Request& r, httplib::Response& w) {
  // Only the keys sent change; the sound settings have their own request.
  auto d = decodeSettings(r.body, store_.GetSettings());
  if (!d) return writeErr(w, d.error());
  const FieldErrors errs = CheckSettings(d->record, std::move(d->errors));
  if (!errs.empty()) return writeFieldErrors(w, errs);
  if (dryRun(r)) return writeOK(w);
  sess_.ConfigurePtt(d->record);  // latching
  // The language too applies at once, whatever the saving gives.
  if (auto lang = ParseLanguage(d->record.Language)) SetCurrentLanguage(*lang);
  const Status saved = store_.SaveSettings(d->record);
  writeSaved(w, saved, {}, saved && sess_.ApplyChanges());
}

void Server::handlePttSettings(const httplib::Request& r, httplib::Response& w) {
  auto d = decodePttSettings(r.body, store_.GetSettings());
  if (!d) return writeErr(w, d.error());
  const FieldErrors errs = CheckPttSettings(d->record, std::move(d->errors));
  if (!errs.empty()) return writeFieldErrors(w, errs);
  if (dryRun(r)) return writeOK(w);
  // Applied even when saving fails, as the sound settings are.
  sess_.ConfigurePtt(d->record);
  if (inputs_ != nullptr) inputs_->Apply(d->record);
  writeSaved(w, store_.SaveSettings(d->record));
}

void Server::handlePttInputs(const httplib::Request&, httplib::Response& w) {
  const ptt::InputsStatus status = inputs_ != nullptr ? inputs_->Status() : ptt::InputsStatus{};
  writeJSON(w, pttInputsJSON(status, platform::ListSerialPorts(), ptt::Cm108Adapters(platform::ListHidDevices())));
}

void Server::handleAudio(const httplib::Request& r, httplib::Response& w) {
  auto d = decodeAudio(r.body, store_.GetSettings());
  if (!d) return writeErr(w, d.error());
  if (!d->errors.empty()) return writeFieldErrors(w, d->errors);
  // Applied even when saving fails: the user hears the change at once.
  sess_.ConfigureAudio(d->record);
  writeSaved(w, store_.SaveSettings(d->record));
}

void Server::handleDevices(const httplib::Request&, httplib::Response& w) {
  writeJSON(w, devicesJSON(sess_.AudioDevices()));
}

void Server::handleLog(const httplib::Request&, httplib::Response& w) { writeJSON(w, logJSON(sess_.Log())); }

}  // namespace corvimesh::web
