#include "platform/open_url.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace corvimesh::platform {
namespace {

std::optional<std::string> FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}


// xdg-open's exit codes, as its manual gives them.
Error HandlerFailed(int code) {
  switch (code) {
    case 3: return Error(Tx("platform.xdgNoBrowser"));
    case 4: return Error(Tx("platform.browserNotStarted"));
    case 127: return Error(Tx("platform.xdgNotStarted"));
    default: return Error(Tx("platform.xdgExit", {{"code", code}}));
  }
}

}  // namespace

Status OpenURL(const std::string& url) {
  const auto program = FindInPath("xdg-open");
  if (!program) return Fail(Tx("platform.xdgMissing"));
  // Everything the children use is made before fork: after it only
  // async-signal-safe calls are allowed, other threads being alive.
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int ends[2];
  if (devNull.get() < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return Fail(Tx("platform.xdgNotStarted"));
  UniqueFd verdict(ends[0]), report(ends[1]);

  // Three levels, so that nothing is left for us to reap whenever the
  // handler ends: the first child exits at once; the second, adopted by
  // init, waits for the handler and writes its wait status to the pipe.
  const pid_t first = ::fork();
  if (first < 0) return Fail(Tx("platform.xdgNotStarted"));
  if (first == 0) {
    if (::fork() == 0) {
      const pid_t handler = ::fork();
      if (handler == 0) {
        ::dup2(devNull.get(), STDIN_FILENO);
        ::dup2(devNull.get(), STDOUT_FILENO);
        ::dup2(devNull.get(), STDERR_FILENO);
        ::execve(program->c_str(), argv, environ);
        ::_exit(127);
      }
      int status = 0;
      if (handler > 0) {
        while (::waitpid(handler, &status, 0) < 0 && errno == EINTR) {
        }
      } else {
        status = 127 << 8;  // as if it had exited 127
      }
      (void)!::write(report.get(), &status, sizeof status);
    }
    ::_exit(0);
  }
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  report.Reset();  // only the reporting child holds the writing end now

  const auto deadline = std::chrono::steady_clock::now() + kBrowserStartWait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};  // still running: a browser in the foreground
    pollfd p{verdict.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    int status = 0;
    const ssize_t got = ::read(verdict.get(), &status, sizeof status);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof status)) return Fail(Tx("platform.xdgNotStarted"));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Fail(HandlerFailed(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
}

}  // namespace corvimesh::platform
