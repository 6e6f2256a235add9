#include "web/callers_answer.h"

#include <cmath>

#include <httplib.h>

#include "web/server.h"

namespace corvimesh::web {

Json heardJSON(const std::vector<session::HeardCall>& calls) {
  return listOrNull(calls, [](const session::HeardCall& c) {
    Json j;
    j["time"] = c.Time;
    j["talker"] = c.Talker;
    j["callsign"] = c.Callsign;
    j["name"] = c.Name;
    j["alias"] = c.Alias;
    j["talkgroup"] = c.Talkgroup;
    j["seconds"] = std::round(c.Seconds * 10) / 10;
    j["active"] = c.Active;
    j["private"] = c.Private;
    j["server"] = c.Server;
    return j;
  });
}

Json directoryJSON(const callers::DirectoryInfo& info) {
  Json j;
  j["count"] = info.count;
  j["date"] = info.copyDate;
  j["downloading"] = info.downloading;
  j["received"] = info.received;
  j["total"] = info.total;
  j["error"] = info.error;
  return j;
}

void Server::handleHeard(const httplib::Request&, httplib::Response& w) { writeJSON(w, heardJSON(sess_.LastHeard())); }

void Server::handleDirectory(const httplib::Request&, httplib::Response& w) {
  if (directory_ == nullptr) return writeErr(w, kErrNoDirectory);
  writeJSON(w, directoryJSON(directory_->Info()));
}

void Server::handleDirectoryDownload(const httplib::Request&, httplib::Response& w) {
  if (directory_ == nullptr) return writeErr(w, kErrNoDirectory);
  writeResult(w, directory_->StartDownload());
}

}  // namespace corvimesh::web
