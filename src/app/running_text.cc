#include "app/running_text.h"

#include "texts/catalogue.h"

namespace corvimesh::app {
namespace {

// {url}: the interface's address; {window} and {browser}: why the window or
// the browser could not be opened. The engine the window needs is the
// system's own: WebView2 on Windows, WebKitGTK elsewhere.
#ifdef _WIN32
constexpr std::string_view kNoEngineOpened = "app.noWebView2Opened";
constexpr std::string_view kNoEngineFailed = "app.noWebView2Failed";
constexpr std::string_view kEngineHelp = "app.webView2Help";
#else
constexpr std::string_view kNoEngineOpened = "app.noWebKitOpened";
constexpr std::string_view kNoEngineFailed = "app.noWebKitFailed";
constexpr std::string_view kEngineHelp = "app.webKitHelp";
#endif

}  // namespace

std::string RunningText(const RunningFacts& f) {
  const bool opened = f.browser.has_value();
  std::string_view body;
  bool engineHelp = false;
  if (!f.window) {
    body = opened ? "app.browserOpened" : "app.browserFailed";
  } else if (f.noDisplay) {
    body = opened ? "app.noWindowOpened" : "app.noWindowFailed";
  } else {
    body = opened ? kNoEngineOpened : kNoEngineFailed;
    engineHelp = true;
  }
  UserText text = Tx(body, {{"url", f.url}});
  if (!opened) text = text.With({"browser", f.browser.error().text()});
  if (f.window) text = text.With({"window", f.window->text()});
  // The paragraphs: what happened, what to install, how to stop.
  std::string out = Render(text);
  if (engineHelp) out += "\n\n" + Render(Tx(kEngineHelp));
  return out + "\n\n" + Render(Tx("app.stopHint"));
}

}  // namespace corvimesh::app
