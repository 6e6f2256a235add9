#include "web/ptt_answer.h"

#include "platform/key_chord.h"
#include "ptt/cm108.h"

namespace corvimesh::web {

Json pttInputsJSON(const ptt::InputsStatus& status, const std::vector<platform::SerialPortInfo>& ports,
                   const std::vector<platform::HidDeviceInfo>& adapters) {
  Json j;
  j["keyGlobal"] = status.keyGlobal;
  j["keyGlobalWhy"] = status.keyGlobalWhy;
  j["keyProblem"] = status.keyProblem;
  j["serialProblem"] = status.serialProblem;
  j["hidProblem"] = status.hidProblem;
  Json list = Json::array();
  for (const auto& p : ports) list.push_back({{"name", p.name}, {"description", p.description}});
  j["serialPorts"] = std::move(list);
  list = Json::array();
  for (const auto& a : adapters) list.push_back({{"id", ptt::AdapterId(a)}, {"name", a.name}});
  j["hidAdapters"] = std::move(list);
  list = Json::array();
  for (const auto& k : platform::Keys()) list.push_back({{"name", k.name}, {"code", k.code}});
  j["keys"] = std::move(list);
  return j;
}

}  // namespace corvimesh::web
