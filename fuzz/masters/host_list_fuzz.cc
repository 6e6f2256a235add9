// Any text as a master list: every master read back must be one a line of
// five valid fields gives, written out again it must read the same, and
// every line is either a master, a comment or blank, or set aside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "masters/host_list.h"

namespace masters = corvimesh::masters;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool NoBlank(const std::string& s) { return !s.empty() && s.find_first_of(" \t\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const masters::HostList list = masters::ParseHostList(text);

  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  Check(list.Hosts.size() + list.RejectedCount <= lines);
  Check(list.Rejected.size() == std::min(list.RejectedCount, masters::kMaxRejectedShown));
  std::size_t last = 0;
  for (const auto& r : list.Rejected) {
    Check(r.Line > last && r.Line <= lines && !r.Reason.empty());
    last = r.Line;
  }

  for (const auto& h : list.Hosts) {
    Check(NoBlank(h.Name) && NoBlank(h.Address) && NoBlank(h.Password) && h.Name.front() != '#');
    Check(h.Port >= 1 && h.Port <= 65535 && !h.Own);
    Check(h.Network == masters::NetworkOf(h.Name));
    const std::string line = h.Name + "\t" + std::to_string(h.Id) + "\t" + h.Address + "\t" + h.Password + "\t" +
                             std::to_string(h.Port) + "\n";
    const auto again = masters::ParseHostList(line);
    Check(again.Hosts.size() == 1 && again.Hosts[0] == h && again.RejectedCount == 0);
  }
  return 0;
}
