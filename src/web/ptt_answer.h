// The push-to-talk inputs as the page's Setări shows them:
//   {"keyGlobal": true, "keyGlobalWhy": "", "keyProblem": "", "serialProblem": "",
//    "hidProblem": "", "serialPorts": [{"name", "description"}],
//    "hidAdapters": [{"id", "name"}], "keys": [{"name", "code"}]}
// `keys` names every key that may be chosen with the browser's
// KeyboardEvent.code for it, so that the page can name a key pressed in it.
#pragma once

#include <vector>

#include "platform/hid_device.h"
#include "platform/serial_port.h"
#include "ptt/inputs.h"
#include "web/json_answer.h"

namespace corvimesh::web {

Json pttInputsJSON(const ptt::InputsStatus& status, const std::vector<platform::SerialPortInfo>& ports,
                   const std::vector<platform::HidDeviceInfo>& adapters);

}  // namespace corvimesh::web
