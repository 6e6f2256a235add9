// The API's routes over real HTTP on loopback.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "regex_match.h"
#include "web/fixture.h"

namespace corvimesh::web::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using OJson = nlohmann::ordered_json;

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  OJson json() const { return OJson::parse(body); }
};

class ApiTest : public WebTest {
 protected:
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const httplib::Headers& headers = {}) {
    auto c = client();
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return c->Get(path, headers);
      if (method == "POST") return c->Post(path, headers, body, "application/json");
      if (method == "PUT") return c->Put(path, headers, body, "application/json");
      if (method == "PATCH") return c->Patch(path, headers, body, "application/json");
      if (method == "DELETE") return c->Delete(path, headers, body, "application/json");
      return c->Options(path, headers);
    };
    httplib::Result r = send();
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return {};
    }
    return {r->status, r->get_header_value("Content-Type"), r->body};
  }
  Answer post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }
  Answer get(const std::string& path) { return call("GET", path); }

  void expectOK(const Answer& a) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
  }
  // A save answers the record's id with the acknowledgement.
  void expectSaved(const Answer& a, const std::string& id = "") {
    ASSERT_EQ(a.status, 200) << a.body;
    OJson j = a.json();
    EXPECT_EQ(j["ok"], true);
    if (!id.empty()) {
      EXPECT_EQ(j["id"], id);
    }
  }
  // 400 with the bad fields named, first one first.
  void expectFieldErrors(const Answer& a, const std::vector<std::string>& fields) {
    ASSERT_EQ(a.status, 400) << a.body;
    OJson j = a.json();
    std::vector<std::string> got;
    for (const auto& e : j["errors"]) got.push_back(e["field"]);
    EXPECT_EQ(got, fields) << a.body;
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(j["field"], fields.front());
    EXPECT_EQ(j["error"], j["errors"][0]["error"]);
  }
  void expectErr(const Answer& a, const std::string& text) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, "{\"error\":\"" + text + "\"}\n");
  }
  void connected() {
    ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "svx.example")));
    expectOK(post("/api/connect?id=p1"));
    ASSERT_EQ(sess_->State().Status, "conectat");
  }
};

TEST_F(ApiTest, EveryMethodGetsTheSameFramedAnswer) {
  const std::string want =
      "{\"status\":\"deconectat\",\"detail\":\"\",\"profile\":\"\",\"profileId\":\"\",\"mode\":\"\","
      "\"talkgroup\":\"\",\"talker\":\"\",\"transmitting\":false,\"inLevel\":0.0,\"outLevel\":0.0,"
      "\"talkerCallsign\":\"\",\"talkerName\":\"\",\"talkerAlias\":\"\",\"soundAvailable\":true,"
      "\"soundDetail\":\"\",\"callTalkgroup\":\"\",\"callPrivate\":false,\"serverVoice\":false,\"transmitCut\":\"\"}\n";
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Answer a = call(method, "/api/state");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, want);
  }
}

TEST_F(ApiTest, DataViewOfAFreshStore) {
  Answer a = get("/api/data");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("{\"profiles\":null,\"talkgroups\":[{\"id\":\"226\",\"name\":\"România\"}"));
  OJson j = a.json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "talkgroups", "settings", "path"}));
  EXPECT_EQ(j["talkgroups"].size(), 5u);
  EXPECT_EQ(j["settings"]["hotspotSuffix"], "01");
  EXPECT_EQ(j["settings"]["hasDmrPassword"], false);
  EXPECT_EQ(j["path"], store_->Path());
  EXPECT_EQ(get("/api/log").body, "null\n");
}

TEST_F(ApiTest, StoredSecretsNeverLeave) {
  const std::string secret = "s3cr3t-profil", password = "parola-hotspot";
  expectSaved(post("/api/profile", R"({"id":"p1","name":"Acasă","mode":"DMR","host":"h","identity":"2260001","secret":")" +
                                       secret + R"(","startTalkgroup":"226"})"), "p1");
  // Saved by an older version, which took a reflector without its key.
  store::Profile keyless = MakeProfile("p2", "ANALOG", "h", "YO0AAA");
  keyless.Name = "Fără";
  ASSERT_TRUE(store_->SaveProfile(keyless));
  expectOK(post("/api/settings", R"({"callsign":"YO0AAA","dmrId":"2260001","dmrPassword":")" + password + "\"}"));

  auto check = [&] {
    Answer a = get("/api/data");
    EXPECT_THAT(a.body, Not(HasSubstr(secret)));
    EXPECT_THAT(a.body, Not(HasSubstr(password)));
    OJson j = a.json();
    EXPECT_EQ(j["profiles"][0]["secret"], "");
    EXPECT_EQ(j["profiles"][0]["hasSecret"], true);
    EXPECT_EQ(j["profiles"][0]["startTalkgroup"], "226");
    EXPECT_FALSE(j["profiles"][0].contains("localHost"));
    EXPECT_EQ(j["profiles"][1]["hasSecret"], false);
    EXPECT_EQ(j["settings"]["dmrPassword"], "");
    EXPECT_EQ(j["settings"]["hasDmrPassword"], true);
  };
  check();

  // What the page sends back after an edit: an empty secret keeps the stored one.
  expectSaved(post("/api/profile", R"({"id":"p1","name":"Acasă 2","mode":"DMR","host":"h","identity":"2260001","secret":"","startTalkgroup":"226"})"));
  check();
  EXPECT_EQ(store_->GetProfile("p1")->Secret, secret);
  EXPECT_EQ(store_->GetProfile("p1")->Name, "Acasă 2");
  EXPECT_EQ(store_->GetSettings().DmrPassword, password);
}

TEST_F(ApiTest, ReflectorEmailAndTheCaTheUserAccepts) {
  expectSaved(post("/api/profile", R"({"id":"r","name":"R","mode":"ANALOG","host":"h","identity":"YO0AAA",)"
                                   R"("secret":"k","email":"yo0aaa@example.ro","caDigest":"forged"})"));
  ASSERT_TRUE(store_->KeepCaDigest("r", "aaaa"));
  ASSERT_TRUE(store_->OfferCaDigest("r", "bbbb"));
  OJson p = get("/api/data").json()["profiles"][0];
  EXPECT_EQ(p["email"], "yo0aaa@example.ro");
  EXPECT_EQ(p["caDigest"], "aaaa");
  EXPECT_EQ(p["caDigestNew"], "bbbb");

  expectOK(post("/api/profile/accept-ca?id=r"));
  p = get("/api/data").json()["profiles"][0];
  EXPECT_EQ(p["caDigest"], "bbbb");
  EXPECT_FALSE(p.contains("caDigestNew"));
  expectOK(post("/api/profile/accept-ca?id=nimic"));
}

TEST_F(ApiTest, ProfileSaveFillsIdAndPort) {
  struct Case {
    std::string mode;
    int port;
    int want;
  };
  for (const Case& c : {Case{"DMR", 0, 62031}, Case{"ANALOG", 0, 5300}, Case{"altceva", 0, 5300},
                        Case{"dmr", 0, 5300}, Case{"DMR", 1234, 1234}, Case{"ANALOG", 1234, 1234}}) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.port));
    expectSaved(post("/api/profile", OJson{{"name", "n"}, {"mode", c.mode}, {"port", c.port}, {"host", "h"},
                                           {"identity", "2260001"}, {"secret", "s"}}.dump()));
    auto profiles = store_->Snapshot().Profiles;
    ASSERT_FALSE(profiles.empty());
    EXPECT_EQ(profiles.back().Port, c.want);
    EXPECT_THAT(profiles.back().ID, matchers::FullMatch("[0-9a-z]+"));
  }
  // Each new profile got an id of its own.
  auto profiles = store_->Snapshot().Profiles;
  EXPECT_EQ(profiles.size(), 6u);
  for (size_t i = 1; i < profiles.size(); ++i) EXPECT_NE(profiles[i].ID, profiles[i - 1].ID);
}

TEST_F(ApiTest, TalkgroupSave) {
  expectSaved(post("/api/talkgroup", R"({"id":"31337","name":"<b>"})"), "31337");
  expectSaved(post("/api/talkgroup", R"({"id":"0031338"})"), "31338");
  expectErr(post("/api/talkgroup", R"({"name":"Fără număr"})"), "talkgroup fără număr");
  auto tgs = store_->Snapshot().Talkgroups;
  EXPECT_EQ(tgs[5].Name, "<b>");
  EXPECT_EQ(tgs[6], (store::Talkgroup{"31338", "TG 31338"}));

  // Markup characters are escaped in answers; other text stays UTF-8.
  Answer a = get("/api/data");
  EXPECT_THAT(a.body, HasSubstr(R"({"id":"31337","name":"\u003cb\u003e"})"));
  EXPECT_THAT(a.body, Not(HasSubstr("<")));
  EXPECT_THAT(a.body, HasSubstr("România"));
}

// A number already listed under another name is renamed only when the
// request says so; the same name again is no question.
TEST_F(ApiTest, RenamingATalkgroupIsAskedFirst) {
  Answer a = post("/api/talkgroup", R"({"id":"226","name":"Acasă"})");
  EXPECT_EQ(a.status, 409);
  OJson j = a.json();
  EXPECT_EQ(j["confirm"], "rename");
  EXPECT_EQ(j["field"], "id");
  EXPECT_EQ(j["name"], "România");
  EXPECT_EQ(j["error"], "TG 226 există deja, cu numele „România”");
  EXPECT_EQ(store_->Snapshot().Talkgroups[0].Name, "România");

  expectSaved(post("/api/talkgroup", R"({"id":"226","name":"România"})"));
  expectSaved(post("/api/talkgroup?rename=1", R"({"id":"226","name":"Acasă"})"));
  EXPECT_EQ(store_->Snapshot().Talkgroups[0], (store::Talkgroup{"226", "Acasă"})) << "renamed in place";
  EXPECT_EQ(post("/api/talkgroup", R"({"id":"91"})").status, 409) << "no name gives \"TG 91\", another name";
}

// Every field the user types is checked by the server, whichever client
// sent it: 400, the bad fields named in form order, and nothing stored.
TEST_F(ApiTest, BadFieldsAreRefusedAndNamed) {
  const std::string reflector = R"("mode":"ANALOG","name":"R","host":"svx.example.ro","identity":"YO3ABC","secret":"k")";
  const std::string dmr = R"("mode":"DMR","name":"D","host":"h.example","identity":"2260001","secret":"p")";
  struct Case {
    std::string path, body;
    std::vector<std::string> fields;
    std::string first;  // the first message, where the case is about its words
  };
  const Case cases[] = {
      {"/api/profile", "{" + reflector + R"(,"port":99999})", {"port"},
       "Port: trebuie să fie un număr întreg între 1 și 65535"},
      {"/api/profile", "{" + reflector + R"(,"port":-1})", {"port"}, ""},
      {"/api/profile", "{" + reflector + R"(,"port":"1e3"})", {"port"}, ""},
      {"/api/profile", "{" + reflector + R"(,"port":1.5})", {"port"}, ""},
      {"/api/profile", "{" + reflector + R"(,"port":4294967296})", {"port"}, ""},
      {"/api/profile", "{" + dmr + R"(,"identity":"YO3ABC"})", {"identity"},
       "DMR ID: trebuie să fie un număr întreg între 1 și 16777215"},
      {"/api/profile", "{" + dmr + R"(,"identity":"16777216"})", {"identity"}, ""},
      {"/api/profile", "{" + dmr + R"(,"identity":""})", {"identity"}, "DMR ID: lipsește aici și în Setări"},
      {"/api/profile", "{" + dmr + R"(,"secret":""})", {"secret"}, "Parolă hotspot: lipsește"},
      {"/api/profile", "{" + reflector + R"(,"secret":""})", {"secret"},
       "Auth key: lipsește (reflectorul o cere la conectare)"},
      {"/api/profile", "{" + reflector + R"(,"identity":"YO3 ABC"})", {"identity"}, "Nod / indicativ: fără spații"},
      {"/api/profile", "{" + reflector + R"(,"name":")" + std::string(65, 'a') + "\"}", {"name"},
       "Nume: cel mult 64 de caractere"},
      {"/api/profile", "{" + reflector + R"(,"name":"  "})", {"name"}, "Nume: lipsește"},
      {"/api/profile", "{" + reflector + R"(,"host":"svx.example.ro:5300"})", {"host"},
       "Server: portul se scrie în câmpul Port"},
      {"/api/profile", "{" + reflector + R"(,"host":"svx example"})", {"host"}, ""},
      {"/api/profile", "{" + reflector + R"(,"startTalkgroup":"-5"})", {"startTalkgroup"}, ""},
      {"/api/profile", "{" + reflector + R"(,"email":"yo3abc"})", {"email"}, ""},
      {"/api/profile", "{" + dmr + R"(,"dmrOptions":"TS2=91;LANG=ro_RO;Ș"})", {"dmrOptions"},
       "Opțiuni pentru master: opțiunile pot conține doar litere și cifre fără diacritice, semne de punctuație și spații"},
      {"/api/profile", "{" + dmr + R"(,"dmrOptions":")" + std::string(501, 'a') + "\"}", {"dmrOptions"}, ""},
      {"/api/profile", "{" + dmr + R"(,"staticTalkgroup":"da"})", {"staticTalkgroup"}, ""},
      {"/api/profile", "{" + reflector + R"(,"name":["n"]})", {"name"}, "Nume: trebuie să fie text"},
      {"/api/profile", R"({"mode":"ANALOG"})", {"name", "host", "identity", "secret"}, "Nume: lipsește"},
      {"/api/talkgroup", R"({"id":"-5"})", {"id"}, "Număr: trebuie să fie un număr întreg între 1 și 16777215"},
      {"/api/talkgroup", R"({"id":"1.5"})", {"id"}, ""},
      {"/api/talkgroup", R"({"id":"99999999999"})", {"id"}, ""},
      {"/api/talkgroup", R"({"id":"0"})", {"id"}, ""},
      {"/api/talkgroup", R"({"id":"7","name":")" + std::string(65, 'a') + "\"}", {"name"}, ""},
      {"/api/settings", R"({"dmrId":"2e5"})", {"dmrId"}, ""},
      {"/api/settings", R"({"hotspotSuffix":"xyz"})", {"hotspotSuffix"},
       "Sufix hotspot: trebuie să fie un număr întreg între 0 și 99"},
      {"/api/settings", R"({"hotspotSuffix":"100"})", {"hotspotSuffix"}, ""},
      {"/api/settings", R"({"dmrMaster":"m.example:70000"})", {"dmrMaster"}, ""},
      {"/api/settings", R"({"callsign":"YO3 ABC","pttToggle":"da"})", {"callsign", "pttToggle"}, ""},
  };
  const std::string before = get("/api/data").body;
  for (const Case& c : cases) {
    for (const char* query : {"", "?check=1"}) {
      SCOPED_TRACE(c.path + query + " " + c.body);
      Answer a = post(c.path + query, c.body);
      expectFieldErrors(a, c.fields);
      if (!c.first.empty()) {
        EXPECT_EQ(a.json()["error"], c.first);
      }
    }
  }
  EXPECT_EQ(get("/api/data").body, before);
}

// What passes is stored tidied: blanks gone, numbers without leading zeros,
// the suffix as two digits; a dry run stores nothing.
TEST_F(ApiTest, GoodFieldsAreStoredTidy) {
  expectOK(post("/api/profile?check=1", R"({"mode":"DMR","name":"D","host":"h","identity":"2260001","secret":"p"})"));
  EXPECT_TRUE(store_->Snapshot().Profiles.empty());

  expectSaved(post("/api/profile", R"({"id":"d","mode":"DMR","name":" Acasă ","host":" h.example ","port":"62032",)"
                                   R"("identity":" 02260001 ","secret":" p ","startTalkgroup":"0226"})"),
              "d");
  const store::Profile p = *store_->GetProfile("d");
  EXPECT_EQ(p.Name, "Acasă");
  EXPECT_EQ(p.Host, "h.example");
  EXPECT_EQ(p.Port, 62032);
  EXPECT_EQ(p.Identity, "2260001");
  EXPECT_EQ(p.Secret, " p ") << "a secret is taken as typed";
  EXPECT_EQ(p.StartTG, "226");

  expectOK(post("/api/settings", R"({"dmrId":" 2260002","hotspotSuffix":"7","dmrMaster":"[::1]:62031","pttToggle":true})"));
  store::Settings s = store_->GetSettings();
  EXPECT_EQ(s.DmrID, "2260002");
  EXPECT_EQ(s.HotspotSuffix, "07");
  EXPECT_TRUE(s.PttToggle);
  // Keys not sent keep their values: saving the form leaves the latching mode alone.
  expectOK(post("/api/settings", R"({"callsign":"YO3ABC"})"));
  s = store_->GetSettings();
  EXPECT_TRUE(s.PttToggle);
  EXPECT_EQ(s.DmrID, "2260002");

  // A DMR profile may leave its DMR ID to the settings; connecting uses theirs.
  expectSaved(post("/api/profile", R"({"id":"e","mode":"DMR","name":"E","host":"h","identity":"","secret":"p"})"));
  expectOK(post("/api/connect?id=e&tg=0091"));
  EXPECT_EQ(sess_->State().ProfileID, "e");
  EXPECT_EQ(sess_->State().Talkgroup, "91");
  expectErr(post("/api/connect?id=e&tg=abc"), "talkgroup invalid");
}

TEST_F(ApiTest, MalformedBodiesAnswer400WithAnError) {
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/profile", ""},
           {"/api/profile", "[]"},
           {"/api/profile", "{"},
           {"/api/profile", R"({"name":"n"} x)"},
           {"/api/talkgroup", ""},
           {"/api/talkgroup", R"("91")"},
           {"/api/settings", "null"},
       }) {
    SCOPED_TRACE(path + " " + body);
    Answer a = post(path, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    OJson j = a.json();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 1u);
    EXPECT_THAT(j["error"].get<std::string>(), ::testing::StartsWith("JSON invalid: "));
  }
  EXPECT_TRUE(store_->Snapshot().Profiles.empty());
  EXPECT_EQ(store_->Snapshot().Talkgroups.size(), 5u);
}

TEST_F(ApiTest, ConnectAndSelectErrors) {
  expectErr(post("/api/connect?id=x"), "profil inexistent");
  expectErr(get("/api/connect?id=x"), "profil inexistent");
  expectErr(post("/api/connect"), "profil inexistent");
  expectErr(post("/api/talkgroup/select?id=abc"), "talkgroup invalid");
  expectErr(post("/api/talkgroup/select?id=9"), "completează întâi DMR ID-ul și parola în Setări");
  // A DMR profile with no usable DMR ID: the session's own refusal, unchanged.
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("d", "DMR", "h", "abc")));
  expectErr(post("/api/connect?id=d"), "DMR ID invalid");
}

TEST_F(ApiTest, QueryComesFromTheURLOnly) {
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "svx.example")));
  auto c = client();
  auto r = c->Post("/api/connect", "id=p1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  expectOK(post("/api/connect?id=p1"));
  EXPECT_EQ(sess_->State().ProfileID, "p1");
  EXPECT_EQ(get("/api/log").json()[0].get<std::string>().substr(8), "  conectare la svx.example:5300");
  expectOK(post("/api/disconnect"));
  EXPECT_EQ(sess_->State().Status, "deconectat");
}

TEST_F(ApiTest, PushToTalkOnlyForOnEqualToOne) {
  connected();
  struct Case {
    std::string path;
    bool transmitting;
  };
  for (const Case& c : {Case{"/api/ptt?on=1", true}, Case{"/api/ptt?on=true", false}, Case{"/api/ptt?on=1", true},
                        Case{"/api/ptt?on=0", false}, Case{"/api/ptt?on=1", true}, Case{"/api/ptt", false}}) {
    SCOPED_TRACE(c.path);
    expectOK(post(c.path));
    EXPECT_EQ(sess_->State().Transmitting, c.transmitting);
  }
}

TEST_F(ApiTest, WithoutSoundOrAMicrophonePushToTalkIsRefusedWithTheReason) {
  connected();
  OJson st = get("/api/state").json();
  EXPECT_EQ(st["soundAvailable"], true);
  EXPECT_EQ(st["soundDetail"], "");
  engine_.microphone = false;
  expectErr(post("/api/ptt?on=1"), "nu există microfon: Corvimesh poate doar să asculte");
  const std::string none = "nu găsesc nicio placă de sunet; verifică serverul de sunet (Device unavailable)";
  {
    std::lock_guard lock(engine_.mu);
    engine_.sound = {false, none};
  }
  expectErr(post("/api/ptt?on=1"), none);
  st = get("/api/state").json();
  EXPECT_EQ(st["soundAvailable"], false);
  EXPECT_EQ(st["soundDetail"], none);
  EXPECT_EQ(st["detail"], "conectat");  // the connection's own, without the sound's
  EXPECT_FALSE(sess_->State().Transmitting);
  expectOK(post("/api/ptt?on=0"));
  // Dialling a talkgroup by private call needs no microphone; on DMR only.
  expectErr(post("/api/ptt?on=1&private=91"), "apelurile private sunt doar pe DMR");
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("d1", "DMR", "dmr.example", "2260001")));
  expectOK(post("/api/connect?id=d1"));
  expectOK(post("/api/ptt?on=1&private=91"));
  EXPECT_TRUE(sess_->State().Transmitting);
  expectOK(post("/api/ptt?on=0"));
  expectErr(post("/api/ptt?on=1&private=abc"), "apel privat: numărul trebuie să fie între 1 și 16777215");
  EXPECT_FALSE(sess_->State().Transmitting);
}

TEST_F(ApiTest, SoundSettingsAreSavedAppliedAndKeptBySettings) {
  const auto devices = OJson::parse(get("/api/devices").body);
  EXPECT_EQ(devices, OJson::parse(R"({"inputs":[{"key":"alsa_input.usb-mic","name":"Microfon USB"}],)"
                                  R"("outputs":[{"key":"alsa_output.usb-headset","name":"Căști <USB>"},)"
                                  R"({"key":"alsa_output.hdmi","name":"HDMI"}]})"));

  auto settings = [&] { return OJson::parse(get("/api/data").body)["settings"]; };
  EXPECT_EQ(settings()["micGainDb"], 6);
  EXPECT_EQ(settings()["volumeDb"], 0);
  EXPECT_EQ(settings()["noiseSuppression"], true);
  EXPECT_EQ(settings()["inputDevice"], "");

  expectOK(post("/api/audio", R"({"outputDevice":"alsa_output.hdmi","volumeDb":-7,"noiseSuppression":false})"));
  {
    std::lock_guard lock(engine_.mu);
    ASSERT_EQ(engine_.configured.size(), 1u);
    const audio::AudioSettings& a = engine_.configured.back();
    EXPECT_EQ(a.inputDevice, "");
    EXPECT_EQ(a.outputDevice, "alsa_output.hdmi");
    EXPECT_EQ(a.volumeDb, -7);
    EXPECT_EQ(a.micGainDb, 6);  // absent keys keep what was saved
    EXPECT_FALSE(a.noiseSuppression);
  }
  // The other settings' form leaves the sound settings alone.
  expectOK(post("/api/settings", R"({"callsign":"YO0AAA"})"));
  EXPECT_EQ(settings()["outputDevice"], "alsa_output.hdmi");
  EXPECT_EQ(settings()["volumeDb"], -7);
  EXPECT_EQ(settings()["noiseSuppression"], false);
  EXPECT_EQ(store_->GetSettings().OutputDevice, "alsa_output.hdmi");

  for (const char* body : {R"({"micGainDb":21})", R"({"volumeDb":-21})"}) {
    SCOPED_TRACE(body);
    Answer a = post("/api/audio", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["error"], "nivelul trebuie să fie între -20 și +20 dB");
  }
  Answer bad = post("/api/audio", R"({"noiseSuppression":"da"})");
  expectFieldErrors(bad, {"noiseSuppression"});
  EXPECT_EQ(bad.json()["error"], "Reducere zgomot la microfon: trebuie să fie true sau false");
  std::lock_guard lock(engine_.mu);
  EXPECT_EQ(engine_.configured.size(), 1u);
}

TEST_F(ApiTest, PushToTalkSettingsAreCheckedTidiedAndSaved) {
  expectOK(post("/api/inputs/settings",
                R"({"pttKey":"alt + ctrl + t","pttSerialPort":"/dev/ttyUSB0","pttSerialLine":"DSR","vox":true,"voxThresholdDb":-40})"));
  const store::Settings s = store_->GetSettings();
  EXPECT_EQ(s.PttKey, "Ctrl+Alt+T");
  EXPECT_EQ(s.PttSerialPort, "/dev/ttyUSB0");
  EXPECT_EQ(s.PttSerialLine, "DSR");
  EXPECT_TRUE(s.Vox);
  EXPECT_EQ(s.VoxThresholdDb, -40);
  EXPECT_EQ(s.VoxHangMs, 1000);  // absent keys keep what was saved
  // The main form leaves them alone; the file holds only what is not at its default.
  expectOK(post("/api/settings", R"({"callsign":"YO0AAA"})"));
  EXPECT_EQ(store_->GetSettings().PttKey, "Ctrl+Alt+T");
  std::ifstream file(store_->Path());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr(R"("pttKey": "Ctrl+Alt+T")"));
  EXPECT_THAT(text, Not(HasSubstr("pttTones")));

  struct Bad {
    const char* body;
    const char* field;
    const char* error;
  };
  for (const Bad& b : {Bad{R"({"pttKey":"Ctrl+Ș"})", "pttKey", "Tasta de emisie: tastă necunoscută: Ș"},
                       Bad{R"({"pttSerialLine":"RI"})", "pttSerialLine", "Linia portului serial: CTS, DSR sau DCD"},
                       Bad{R"({"voxHangMs":100})", "voxHangMs", nullptr},
                       Bad{R"({"voxThresholdDb":0})", "voxThresholdDb", nullptr},
                       Bad{R"({"pttHidInputs":16})", "pttHidInputs", nullptr},
                       Bad{R"({"vox":"da"})", "vox", "VOX: trebuie să fie true sau false"}}) {
    SCOPED_TRACE(b.body);
    Answer a = post("/api/inputs/settings", b.body);
    expectFieldErrors(a, {b.field});
    if (b.error != nullptr) {
      EXPECT_EQ(a.json()["error"], b.error);
    }
  }
  // Nothing of a refused request was kept.
  store::Settings now = store_->GetSettings();
  now.Callsign = s.Callsign;
  EXPECT_EQ(now, s);
}

TEST_F(ApiTest, PushToTalkInputsNameTheKeysForThePage) {
  const OJson j = OJson::parse(get("/api/inputs").body);
  EXPECT_EQ(j["keyGlobal"], false);
  EXPECT_TRUE(j["serialPorts"].is_array());
  EXPECT_TRUE(j["hidAdapters"].is_array());
  bool found = false;
  for (const auto& k : j["keys"]) found = found || (k["code"] == "KeyT" && k["name"] == "T");
  EXPECT_TRUE(found);
}

TEST_F(ApiTest, DeletingAnUnknownIdIsNoError) {
  expectOK(post("/api/profile/delete?id=nimic"));
  expectOK(post("/api/talkgroup/delete?id=nimic"));
  expectOK(post("/api/talkgroup/delete?id=226"));
  EXPECT_EQ(store_->Snapshot().Talkgroups.size(), 4u);
}

TEST_F(ApiTest, StoreWriteFailureIsWrapped) {
  // A folder where the lock file goes makes every save fail, even as root.
  std::filesystem::remove(store_->Path() + ".lock");
  std::filesystem::create_directory(store_->Path() + ".lock");
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/profile", R"({"name":"n","mode":"DMR","host":"h","identity":"2260001","secret":"p"})"},
           {"/api/talkgroup", R"({"id":"5"})"},
           {"/api/settings", R"({"callsign":"YO0AAA"})"},
           {"/api/profile/delete?id=x", ""},
           {"/api/talkgroup/delete?id=x", ""}}) {
    SCOPED_TRACE(path);
    Answer a = post(path, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_THAT(a.json()["error"].get<std::string>(), ::testing::StartsWith("nu am putut salva: "));
  }
}

TEST_F(ApiTest, StaticFilesAndUnknownPaths) {
  Answer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Corvimesh</title>"));
  EXPECT_EQ(get("/index.html").body, page.body);
  Answer script = call("POST", "/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
  for (const char* path : {"/appXjs", "/nimic", "/api", "/api/state/x", "/static/app.js", "/api/profile/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404);
  }
}

TEST_F(ApiTest, RequestsFromOtherSitesAreRefused) {
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::string own = "http://" + host();
  const std::string port = std::to_string(port_);
  for (const Case& c : {
           Case{{}, 200},
           Case{{{"Host", "localhost:" + port}}, 200},
           Case{{{"Host", "LocalHost"}}, 200},
           Case{{{"Host", "[::1]:" + port}}, 200},
           Case{{{"Host", "127.0.0.1:" + port}, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
           Case{{{"Sec-Fetch-Site", "none"}}, 200},
           Case{{{"Host", "rebind.example:" + port}}, 403},
           Case{{{"Host", "localhost.example"}}, 403},
           Case{{{"Host", "127.0.0.1.nip.io:" + port}}, 403},
           Case{{{"Origin", "http://evil.example"}}, 403},
           Case{{{"Origin", "null"}}, 403},
           Case{{{"Origin", own + "0"}}, 403},
           Case{{{"Sec-Fetch-Site", "cross-site"}}, 403},
           Case{{{"Sec-Fetch-Site", "same-site"}}, 403},
       }) {
    std::string trace;
    for (auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    httplib::Headers h = c.headers;
    if (!h.count("Host")) h.emplace("Host", host());
    Answer a = call("POST", "/api/ptt?on=1", "", h);
    EXPECT_EQ(a.status, c.status);
  }
}

}  // namespace
}  // namespace corvimesh::web::testing

namespace corvimesh::web::testing {
namespace {

TEST_F(ApiTest, TalkerNamesAndTheLastHeardList) {
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("d1", "DMR", "master.example", "2260002")));
  expectOK(post("/api/connect?id=d1"));
  EXPECT_EQ(get("/api/heard").body, "null\n");

  linkReports(session::kEventTalker, "2260001");
  linkReports(session::kEventTalkerAlias, "YO3XYZ <Ion>");
  OJson st = get("/api/state").json();
  EXPECT_EQ(st["talker"], "2260001");
  EXPECT_EQ(st["talkerCallsign"], "YO3XYZ");
  EXPECT_EQ(st["talkerName"], "Ion");
  EXPECT_EQ(st["talkerAlias"], "YO3XYZ <Ion>");
  linkReports(session::kEventTalker, "");
  linkReports(session::kEventTalker, "2269999");

  const Answer heard = get("/api/heard");
  EXPECT_THAT(heard.body, HasSubstr("YO3XYZ \\u003cIon\\u003e"));  // never markup
  OJson list = heard.json();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "talker", "callsign", "name", "alias", "talkgroup", "seconds",
                                            "active", "private", "server"}));
  EXPECT_EQ(list[0]["talker"], "2269999");
  EXPECT_EQ(list[0]["callsign"], "");
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(list[1]["callsign"], "YO3XYZ");
  EXPECT_EQ(list[1]["active"], false);
}

TEST_F(ApiTest, DirectoryStateAndDownload) {
  OJson d = get("/api/directory").json();
  EXPECT_EQ(d["count"], 1);
  EXPECT_NE(d["date"], "");
  EXPECT_EQ(d["downloading"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "date", "downloading", "received", "total", "error"}));

  // The fixture's list comes from a closed port: the download fails, the list stays.
  expectOK(post("/api/directory/download"));
  ASSERT_TRUE(directory_->WaitIdle(std::chrono::seconds(10)));
  d = get("/api/directory").json();
  EXPECT_EQ(d["count"], 1);
  EXPECT_THAT(d["error"].get<std::string>(), HasSubstr("descărcare eșuată"));
}

// The masters the profile form picks from, the user's own first, and the
// state of the list's copies: a failed download leaves them as they were.
TEST_F(ApiTest, MasterListAndItsDownload) {
  OJson list = get("/api/masters").json();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "network", "id", "address", "password", "port", "own"}));
  EXPECT_EQ(list[0]["name"], "Acasa");
  EXPECT_EQ(list[0]["own"], true);
  EXPECT_EQ(list[1]["network"], "BM");
  EXPECT_EQ(list[1]["port"], 62031);

  OJson info = get("/api/masters/info").json();
  EXPECT_EQ(info["count"], 2);
  EXPECT_EQ(info["ownCount"], 1);
  EXPECT_NE(info["date"], "");
  EXPECT_THAT(info["ownFile"].get<std::string>(), HasSubstr("DMR_Hosts_local.txt"));
  ASSERT_EQ(info["rejected"].size(), 1u);
  EXPECT_EQ(info["rejected"][0]["file"], "DMR_Hosts_local.txt");
  EXPECT_EQ(info["rejected"][0]["lines"][0]["line"], 2);
  // Why, in the language of the moment, not the one the file was read in.
  EXPECT_EQ(info["rejected"][0]["lines"][0]["reason"], "câmpuri: 1 în loc de 5 (nume, ID, adresă, parolă, port)");
  expectOK(post("/api/settings", R"({"language":"en"})"));
  EXPECT_EQ(get("/api/masters/info").json()["rejected"][0]["lines"][0]["reason"],
            "fields: 1 instead of 5 (name, ID, address, password, port)");
  expectOK(post("/api/settings", R"({"language":"ro"})"));

  expectOK(post("/api/masters/download"));
  ASSERT_TRUE(masterList_->WaitIdle(std::chrono::seconds(10)));
  info = get("/api/masters/info").json();
  EXPECT_THAT(info["error"].get<std::string>(), HasSubstr("descărcare eșuată"));
  EXPECT_EQ(get("/api/masters").json().size(), 2u);
}

}  // namespace
}  // namespace corvimesh::web::testing
