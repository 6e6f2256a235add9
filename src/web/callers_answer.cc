#include "web/callers_answer.h"

#include <cmath>

#include <httplib.h>

#include "web/server.h"

namespace corvimesh::web {

Json heardJSON(const std::vector<session::HeardCall>& calls) {
  if (calls.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& c : calls) {
    Json j;
    j["time"] = c.Time;
    j["talker"] = c.Talker;
    j["callsign"] = c.Callsign;
    j["name"] = c.Name;
    j["alias"] = c.Alias;
    j["talkgroup"] = c.Talkgroup;
    j["seconds"] = std::round(c.Seconds * 10) / 10;
    j["active"] = c.Active;
    out.push_back(std::move(j));
  }
  return out;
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
  if (auto s = directory_->StartDownload(); !s) return writeErr(w, s.error());
  Json ok;
  ok["ok"] = true;
  writeJSON(w, ok);
}

}  // namespace corvimesh::web
