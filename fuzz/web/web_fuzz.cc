// Every input is a request body. Each decoder must give a record or an
// error; a decoded record, and the raw bytes as stored text, must come back
// out of the answer writer as JSON that parses, holds no raw markup
// characters and no secret.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/json_answer.h"

namespace web = corvimesh::web;

namespace {

void CheckAnswer(const web::Json& value) {
  const std::string text = web::encodeJSON(value);
  if (text.find_first_of("<>&\n") != std::string::npos) __builtin_trap();
  if (!web::Json::accept(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto d = web::decodeProfile(body)) {
    corvimesh::store::Profile* p = &d->record;
    (void)web::CheckProfile(*p, std::nullopt, {}, d->errors);
    const std::string secret = p->Secret;
    web::Json view = web::profileView(*p);
    if (view["secret"] != "" || view["hasSecret"] != !secret.empty()) __builtin_trap();
    CheckAnswer(view);
  }
  if (auto tg = web::decodeTalkgroup(body)) {
    (void)web::CheckTalkgroup(tg->record, tg->errors);
    corvimesh::store::Data d;
    d.Talkgroups.push_back(tg->record);
    CheckAnswer(web::dataView(d, "/x"));
  }
  if (auto s = web::decodeSettings(body, {})) {
    (void)web::CheckSettings(s->record, s->errors);
    corvimesh::store::Data d;
    d.Settings = s->record;
    web::Json view = web::dataView(d, "/x");
    if (view["settings"]["dmrPassword"] != "") __builtin_trap();
    CheckAnswer(view);
  }
  // The bytes as stored text (names, log lines): invalid UTF-8 included.
  CheckAnswer(web::logJSON({std::string(body)}));
  return 0;
}
