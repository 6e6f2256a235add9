// Every field the API checks is named in both languages, as the page labels it.
#include <string>

#include <gtest/gtest.h>

#include "store/fields.h"
#include "texts/catalogue.h"
#include "web/checks.h"

namespace corvimesh::web {
namespace {

template <class R>
void ExpectLabels(const R& record) {
  for (const store::Field<R>& f : store::FieldsOf<R>()) {
    if (f.origin != store::Origin::kUser) continue;
    const UserText label = FieldLabel(record, f.key);
    ASSERT_FALSE(label.IsVerbatim()) << f.key << " has no label";
    for (Language lang : Languages()) {
      EXPECT_TRUE(Template(lang, label.id())) << f.key << ": " << label.id() << " missing in " << LanguageCode(lang);
    }
  }
}

TEST(LabelsTest, EveryFieldOfEveryRecordHasALabelInEachLanguage) {
  ExpectLabels(store::Profile{.Mode = "DMR"});
  ExpectLabels(store::Profile{.Mode = "ANALOG"});
  ExpectLabels(store::Talkgroup{});
  ExpectLabels(store::Settings{});
}

}  // namespace
}  // namespace corvimesh::web
