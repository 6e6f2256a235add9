#include "web/masters_answer.h"

#include <httplib.h>

#include "texts/catalogue.h"
#include "web/server.h"

namespace corvimesh::web {

Json mastersJSON(const std::vector<masters::MasterHost>& hosts) {
  return listOrNull(hosts, [](const masters::MasterHost& h) {
    Json j;
    j["name"] = h.Name;
    j["network"] = h.Network;
    j["id"] = h.Id;
    j["address"] = h.Address;
    // The public list's passwords are public; the user's own file is the
    // user's, read from their own folder for their own form.
    j["password"] = h.Password;
    j["port"] = h.Port;
    j["own"] = h.Own;
    return j;
  });
}

Json masterListJSON(const masters::MasterListInfo& info, const std::string& ownFile) {
  Json j;
  j["count"] = info.count;
  j["ownCount"] = info.ownCount;
  j["date"] = info.copyDate;
  j["downloading"] = info.downloading;
  j["received"] = info.received;
  j["total"] = info.total;
  j["error"] = info.error;
  j["ownFile"] = ownFile;
  j["rejected"] = listOrNull(info.rejected, [](const masters::RejectedLines& r) {
    Json f;
    f["file"] = r.file;
    f["count"] = r.count;
    f["lines"] = listOrNull(r.lines, [](const masters::RejectedLine& l) {
      Json line;
      line["line"] = l.Line;
      line["reason"] = Render(l.Reason);
      return line;
    });
    return f;
  });
  return j;
}

void Server::handleMasters(const httplib::Request&, httplib::Response& w) {
  if (masters_ == nullptr) return writeErr(w, kErrNoMasterList);
  writeJSON(w, mastersJSON(masters_->List()));
}

void Server::handleMasterListInfo(const httplib::Request&, httplib::Response& w) {
  if (masters_ == nullptr) return writeErr(w, kErrNoMasterList);
  writeJSON(w, masterListJSON(masters_->Info(), masters_->OwnPath()));
}

void Server::handleMasterListDownload(const httplib::Request&, httplib::Response& w) {
  if (masters_ == nullptr) return writeErr(w, kErrNoMasterList);
  writeResult(w, masters_->StartDownload());
}

}  // namespace corvimesh::web
