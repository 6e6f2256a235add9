#include "store/defaults.h"

#include "base/product.h"
#include "texts/catalogue.h"

namespace corvimesh::store {

std::vector<Talkgroup> DefaultTalkgroups() {
  return {{"226", "România"}, {"2261", "România regional"}, {"91", "Worldwide"}, {"92", "Europa"}, {"9", "Local"}};
}

void FillGaps(Settings& s) {
  if (s.HotspotSuffix.empty()) s.HotspotSuffix = kDefaultHotspotSuffix;
  if (s.DmrMaster.empty()) s.DmrMaster = kDefaultDmrMaster;
  if (s.Language.empty()) s.Language = LanguageCode(kDefaultLanguage);
}

void FillGaps(Data& d) {
  if (d.Talkgroups.empty()) d.Talkgroups = DefaultTalkgroups();
  FillGaps(d.Settings);
}

Data Defaults() {
  Data d;
  FillGaps(d);
  return d;
}

}  // namespace corvimesh::store
