#include "app/placeholder_web.h"

#include <fmt/format.h>

namespace corvimesh::app {

void PlaceholderWeb::Mount(httplib::Server& server) {
  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    const auto state = session_.State();
    res.set_content(fmt::format("<!doctype html><meta charset=\"utf-8\"><title>Corvimesh</title>"
                                "<h1>Corvimesh</h1><p>Stare: {}</p><p>Configurație: {}</p>",
                                state.Status, store_.Path()),
                    "text/html; charset=utf-8");
  });
}

}  // namespace corvimesh::app
