#include "app/running_text.h"

#include <fmt/format.h>

namespace corvimesh::app {
namespace {

// {url}: the interface's address; {window} and {browser}: why the window or
// the browser could not be opened.
constexpr std::string_view kBrowserOpened = "Interfața s-a deschis în browser:\n{url}";
constexpr std::string_view kBrowserFailed =
    "Nu am putut deschide browserul: {browser}.\n"
    "Deschide de mână adresa:\n{url}";
constexpr std::string_view kNoWindowOpened =
    "Nu pot deschide o fereastră: {window}.\n"
    "Am deschis interfața în browser:\n{url}";
constexpr std::string_view kNoWindowFailed =
    "Nu pot deschide o fereastră: {window}.\n"
    "Nici browserul nu s-a deschis: {browser}.\n"
    "Deschide de mână adresa:\n{url}";
#ifdef _WIN32
constexpr std::string_view kNoEngineOpened =
    "Nu am găsit componenta WebView2, așa că am deschis interfața\n"
    "în browser:\n{url}";
constexpr std::string_view kNoEngineFailed =
    "Nu am găsit componenta WebView2, iar browserul nu s-a deschis:\n"
    "{browser}.\n"
    "Deschide de mână adresa:\n{url}";
constexpr std::string_view kEngineHelp =
    "Ca s-o ai ca fereastră separată, instalează „Microsoft Edge\n"
    "WebView2 Runtime”, gratuit de la Microsoft.";
#else
constexpr std::string_view kNoEngineOpened =
    "Nu am găsit componenta WebKitGTK, așa că am deschis interfața\n"
    "în browser:\n{url}";
constexpr std::string_view kNoEngineFailed =
    "Nu am găsit componenta WebKitGTK, iar browserul nu s-a deschis:\n"
    "{browser}.\n"
    "Deschide de mână adresa:\n{url}";
constexpr std::string_view kEngineHelp =
    "Ca s-o ai ca fereastră separată, instalează „WebKitGTK”\n"
    "(pachetul libwebkit2gtk-4.1-0), gratuit din depozitele Debian.";
#endif
constexpr std::string_view kStopHint = "Apasă OK ca să oprești Corvimesh.";

}  // namespace

std::string RunningText(const RunningFacts& f) {
  const bool opened = f.browser.has_value();
  std::string_view body;
  bool engineHelp = false;
  if (!f.window) {
    body = opened ? kBrowserOpened : kBrowserFailed;
  } else if (f.noDisplay) {
    body = opened ? kNoWindowOpened : kNoWindowFailed;
  } else {
    body = opened ? kNoEngineOpened : kNoEngineFailed;
    engineHelp = true;
  }
  const std::string browserWhy = opened ? std::string() : f.browser.error().message();
  const std::string windowWhy = f.window ? f.window->message() : std::string();
  std::string text = fmt::format(fmt::runtime(body), fmt::arg("url", f.url), fmt::arg("browser", browserWhy),
                                 fmt::arg("window", windowWhy));
  if (engineHelp) text += fmt::format("\n\n{}", kEngineHelp);
  return text + fmt::format("\n\n{}", kStopHint);
}

}  // namespace corvimesh::app
