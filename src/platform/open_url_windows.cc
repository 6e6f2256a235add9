#include "platform/open_url.h"

#include <windows.h>

#include "base/log.h"
#include "base/windows_text.h"
#include "platform/windows_args.h"

namespace corvimesh::platform {

Status OpenURL(const std::string& url) {
  // rundll32 passes everything after the entry point's name to it as one
  // raw string: only an address with nothing to split or interpret goes.
  if (!IsPlainWebAddress(url)) {
    LogStderr("not opened in the browser, not a plain address: " + url);
    return Fail(Tx("platform.urlNotPlain"));
  }
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(Tx("platform.noSystemFolder"));
  // Named by its full path, so that no rundll32.exe beside the program or in
  // the working folder is started instead.
  const std::wstring program = std::wstring(system) + L"\\rundll32.exe";
  std::wstring line =
      Utf8ToWide(JoinCommandLine({WideToUtf8(program), "url.dll,FileProtocolHandler", url}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    const std::string why = SystemErrorText(::GetLastError());
    LogStderr("rundll32: " + why);
    return Fail(Tx("platform.rundllNotStarted", {{"reason", why}}));
  }
  // Not waited for: rundll32 reports nothing worth waiting for.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace corvimesh::platform
