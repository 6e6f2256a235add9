// An HTTPS server on 127.0.0.1 for download tests: a CA made at test time,
// a server certificate for 127.0.0.1 and localhost that it signed, and
// cpp-httplib serving whatever the test routes.
//
//   auto s = HttpsServer::Start();
//   s->Routes().Get("/user.csv", handler);   // before Listen
//   s->Listen();
//   download(s->Url("/user.csv"), caFile = s->CaFile());
#pragma once

#include <memory>
#include <string>

namespace httplib {
class SSLServer;
}

namespace corvimesh::callers::testing {

class HttpsServer {
 public:
  // Writes the CA's PEM into `dir` (as ca.pem) for the client to trust.
  static std::unique_ptr<HttpsServer> Start(const std::string& dir);
  ~HttpsServer();

  httplib::SSLServer& Routes();
  // Binds a free port and serves on a task of its own.
  void Listen();
  std::string Url(const std::string& path) const;
  const std::string& CaFile() const { return caFile_; }

 private:
  HttpsServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string caFile_;
  int port_ = 0;
};

// A server of one list as the public sites behave: `body` at `path`, 404 at
// `gonePath`, and an HTML maintenance page at /page.html; listening.
std::unique_ptr<HttpsServer> ServeList(const std::string& dir, const std::string& path, std::string body,
                                       std::string type, const std::string& gonePath);

// A PEM file of a CA that signed nothing the server holds.
std::string WriteStrangerCa(const std::string& dir);

}  // namespace corvimesh::callers::testing
