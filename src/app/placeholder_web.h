// Stand-in for the web API server until web/server.h exists: answers "/"
// with a short page so the window and the browser have something to show.
#pragma once

#include <httplib.h>

#include "session/session.h"
#include "store/store.h"

namespace corvimesh::app {

class PlaceholderWeb {
 public:
  PlaceholderWeb(session::Session& session, store::Store& store) : session_(session), store_(store) {}
  void Mount(httplib::Server& server);
  void Stop() {}

 private:
  session::Session& session_;
  store::Store& store_;
};

}  // namespace corvimesh::app
