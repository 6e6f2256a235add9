"use strict";

// Every text the page shows, in one table. Markup names its texts with
// data-t (the element's text), data-t-placeholder, data-t-label (aria-label)
// and data-t-title; scripts take them with tx(). A text with named parts
// ({name}) is filled by tx(key, {name: …}); sentences are never put together
// from pieces. Another language is another table with the same keys.
const TEXTS = {
  title: "Corvimesh",
  starting: "pornire…",

  tabRadio: "Radio",
  tabProfiles: "Profiluri",
  tabTalkgroups: "Talkgroups",
  tabSettings: "Setări",
  tabLog: "Jurnal",

  // Connection states, as the session names them.
  "status.deconectat": "deconectat",
  "status.conectare": "conectare",
  "status.conectat": "conectat",
  "status.eroare": "eroare",
  statusWithDetail: "{status} · {detail}",

  // Radio
  radioProfile: "Profil",
  radioNoProfile: "niciun profil",
  radioAddProfile: "Adaugă un profil",
  radioSettingsProfile: "DMR din Setări",
  radioTalkgroups: "Talkgroup",
  radioTalkgroupsNone: "Niciun talkgroup — adaugă unul în Talkgroups.",
  usesDmr: "DMR ID {id}, masterul {master}, parola profilului.",
  usesDmrSettingsId: "DMR ID {id} din Setări, masterul {master}, parola profilului.",
  usesSettings: "DMR ID {id}, masterul {master} și parola din Setări.",
  usesReflector: "Reflectorul {server}, ca {node}.",
  usesNoDmrId: "Lipsește DMR ID-ul: completează-l în Setări sau în profil.",
  usesNoSecret: "Lipsește parola sau cheia: completeaz-o în Profiluri.",
  connect: "Conectează",
  disconnect: "Deconectează",
  notConnected: "neconectat",
  analog: "ANALOGIC",
  dmr: "DMR",
  tgLabel: "TG {id}",
  noTalker: "nimeni pe recepție",
  talkerFrom: "recepție de la {who}",
  // The button's name holds its visible words.
  pttReady: "Emisie",
  pttOnAir: "EMISIE",
  pttSub: "(PTT)",
  pttName: "Emisie (PTT)",
  pttUnavailable: "indisponibil — {why}",
  "why.deconectat": "neconectat",
  "why.conectare": "se conectează",
  "why.eroare": "conexiunea a eșuat",
  pttHold: "ține apăsat ca să vorbești",
  pttHoldOnAir: "în emisie — eliberează ca să termini",
  pttLatch: "apasă o dată ca să vorbești, încă o dată ca să termini",
  pttLatchOnAir: "în emisie — apasă din nou ca să termini",
  pttSpaceHold: "sau ține bara de spațiu",
  pttSpaceLatch: "sau apasă bara de spațiu",
  announceTalker: "recepție de la {who}",
  announceServer: "anunț al serverului",
  announceTalkgroup: "talkgroup {id} {name}",
  heardTitle: "Auziți recent",
  heardNone: "nimeni încă",
  heardNow: "acum",
  heardTalkgroup: "TG {id}",
  heardPrivate: "privat",
  heardServer: "serverul",
  talkerFromOn: "recepție de la {who} pe TG {tg}",
  talkerPrivate: "apel privat de la {who}",
  talkerServer: "anunț al serverului pe TG {tg}",
  talkerServerAll: "anunț al serverului, către toți",
  tgDial: "dial-a-TG",
  tgDialName: "{name} · dial-a-TG",
  privateNumber: "Apel privat către",
  privateCall: "Apel privat",
  privateOnAir: "Apel privat în emisie",
  privateHint: "Ține apăsat ca să vorbești doar cu numărul acesta; o apăsare scurtă doar îl formează. Pe FreeDMR: un talkgroup de ascultat pe TG 9, 4000 îl lasă. Pe BrandMeister: un DMR ID, sau 9990 pentru ecou.",
  privateNeedsNumber: "Scrie întâi numărul.",

  // Profiles
  profilesNone: "Niciun profil — adaugă unul mai jos.",
  profileNew: "Profil nou",
  profileEdit: "Editează „{name}”",
  profileSaved: "Profil salvat",
  profileSavedReconnect: "Profil salvat — conexiunea se reface cu datele noi",
  clearForm: "Golește",
  fieldName: "Nume",
  sampleName: "Reflector local",
  fieldMode: "Tip",
  modeAnalog: "SvxLink (analogic)",
  modeDmr: "DMR (BrandMeister)",
  modeShortAnalog: "SvxLink",
  modeShortDmr: "DMR",
  fieldHost: "Server",
  fieldPort: "Port",
  fieldNode: "Nod / indicativ",
  fieldDmrId: "DMR ID",
  fieldAuthKey: "Auth key",
  fieldHotspotPassword: "Parolă hotspot",
  keepKey: "lasă gol ca să păstrezi cheia salvată",
  keepPassword: "lasă gol ca să păstrezi parola salvată",
  fieldStartTg: "TG implicit (opțional)",
  fieldLocal: "Adresă în rețeaua locală (opțional)",
  noteLocal: "Dacă ești în aceeași rețea cu reflectorul și sunetul nu pornește pe adresa publică, se trece singură pe asta.",
  fieldEmail: "E-mail pentru certificat (opțional)",
  noteEmail: "Unele reflectoare cer o adresă de e-mail în cererea de certificat.",
  noteDmrId: "Gol: DMR ID-ul din Setări ({id}). Completează-l doar dacă acest master te știe după alt DMR ID.",
  noteDmrIdNone: "Gol: DMR ID-ul din Setări, care încă lipsește.",
  notePassword: "Parola de hotspot pentru acest master; cea din Setări e doar pentru „DMR din Setări”.",
  save: "Salvează",
  profileConnect: "Conectează",
  profileConnected: "Conectat",
  profileConnectLabel: "Conectează „{name}”",
  profileConnectedLabel: "Conectat „{name}”",
  profileEditButton: "Editează",
  profileEditLabel: "Editează „{name}”",
  profileDelete: "Șterge",
  profileDeleteLabel: "Șterge „{name}”",
  profileDeleteAsk: "Ștergi „{name}”?",
  confirmDelete: "Da, șterge",
  cancel: "Renunță",
  profileNoKey: "fără cheie",
  profileCaChanged: "certificat CA schimbat",
  profileSummary: "{mode} · {server}",
  caKept: "Certificatul CA reținut: {kept}",
  caOffered: "Reflectorul prezintă alt certificat CA (amprenta {offered}) decât cel reținut. Acceptă-l doar dacă știi că s-a schimbat.",
  caOfferedKept: "Reflectorul prezintă alt certificat CA (amprenta {offered}) decât cel reținut ({kept}). Acceptă-l doar dacă știi că s-a schimbat.",
  acceptCa: "Acceptă noul certificat CA",
  masterSearch: "Caută un master în listă",
  masterList: "Mastere DMR",
  masterOwnGroup: "Ale mele",
  masterOtherGroup: "Altele",
  masterOption: "{name} · {address}:{port}",
  masterFound: "{count} mastere găsite",
  masterInfo: "{count} mastere · copie din {date}",
  masterInfoOwn: "{count} mastere, dintre care {own} ale tale · copie din {date}",
  masterNone: "nicio copie a listei de mastere",
  masterNoneOwn: "{own} mastere ale tale · nicio copie a listei publice",
  masterDownload: "Descarcă lista de mastere",
  masterNote: "Lista publică (a lui Pi-Star) se păstrează lângă configurare. Masterele tale pune-le în {file}, în același format: apar primele. Alegerea completează serverul, portul și parola; poți scrie și o adresă de mână.",
  masterRejected: "{file}: {count} linii ignorate",
  masterRejectedLine: "linia {line}: {reason}",
  masterPicked: "Completat din lista: {name}",
  fieldDmrOptions: "Opțiuni pentru master (opțional)",
  noteDmrOptions: "Trimise masterului după fiecare logare, de exemplu TS2=91;VOICE=0. Le citesc FreeDMR și rețelele înrudite; altfel lasă gol.",
  fieldStatic: "Păstrează TG-ul ca static",
  noteStatic: "Masterul te ține pe talkgroup-ul ales chiar dacă doar asculți: trimite TS2=<TG> la fiecare schimbare (FreeDMR și rețelele înrudite).",

  // Talkgroups
  tgNumber: "Număr",
  tgName: "Nume",
  tgAdd: "Adaugă",
  tgAdded: "TG {id} adăugat",
  tgSelect: "Mută-te",
  tgSelectLabel: "Mută-te pe TG {id} {name}",
  tgDelete: "Șterge",
  tgDeleteLabel: "Șterge TG {id} {name}",
  tgRenameAsk: "TG {id} există deja, cu numele „{old}”. Îl redenumești „{name}”?",
  tgRename: "Redenumește",

  // Settings
  settingsIdentity: "Identitatea ta DMR",
  noteIdentity: "Folosite la fiecare conexiune DMR. Un profil DMR poate avea DMR ID-ul lui; fără el, îl folosește pe acesta.",
  settingsQuick: "DMR fără profil",
  noteQuick: "Masterul și parola pentru „DMR din Setări” de pe Radio, și pentru un talkgroup ales când nu ești conectat.",
  fieldCallsign: "Indicativ",
  fieldSuffix: "Sufix hotspot",
  fieldMaster: "Master DMR",
  settingsSaved: "Setări salvate",
  settingsSavedReconnect: "Setări salvate — conexiunea se reface cu datele noi",
  dataPath: "Datele se păstrează în {path}",
  settingsTransmit: "Emisie",
  fieldPttToggle: "Emisie cu o apăsare",
  notePttToggle: "Apeși o dată ca să pornești emisia și încă o dată ca s-o oprești, în loc să ții apăsat.",
  fieldPttKey: "Tasta de emisie",
  notePttKey: "Pe lângă bara de spațiu. Apasă butonul, apoi tasta dorită, cu Ctrl, Alt sau Shift dacă vrei.",
  pttNoKey: "niciuna",
  pttKeyPress: "apasă tasta dorită… (Esc renunță)",
  pttKeyNotChoosable: "tasta aceasta nu poate fi aleasă; încearcă alta",
  pttKeyClear: "Fără tastă",
  pttKeyGlobal: "Tasta merge în orice fereastră.",
  pttKeyFocusOnly: "Tasta merge doar cât fereastra Corvimesh e în față: {why}",
  fieldPttSwallow: "Tasta rămâne doar la Corvimesh (Windows)",
  fieldPttSerial: "Port serial (pedală, microfon cu PTT)",
  fieldPttSerialLine: "Linia butonului",
  fieldPttHid: "Adaptor USB de sunet (CM108)",
  fieldPttHidInputs: "Butonul adaptorului",
  pttHidAny: "oricare",
  pttHidVolumeUp: "Volum +",
  pttHidVolumeDown: "Volum −",
  pttHidPlaybackMute: "Mut redare",
  pttHidRecordMute: "Mut înregistrare",
  pttNone: "niciunul",
  pttAbsent: "{name} (nu e conectat)",
  fieldVox: "VOX: emisia pornește când vorbești",
  fieldVoxThreshold: "Pragul VOX: {db} dBFS",
  fieldVoxHang: "VOX se oprește după {s} s de liniște",
  noteVox: "Nu pornește cât cineva e pe recepție. Limita de 180 s e aceeași ca la orice emisie.",
  fieldPttTones: "Tonuri scurte la începutul și la sfârșitul emisiei (doar în difuzorul tău)",
  dbTitle: "Baza de date DMR ID",
  dbCount: "{count} ID-uri · copie din {date}",
  dbNone: "nicio copie a listei DMR ID",
  dbDownload: "Descarcă lista DMR ID",
  dbProgress: "{received}",
  dbProgressOf: "{received} din {total}",
  dbNote: "Indicativul și numele celui care vorbește pe DMR vin din lista publică RadioID, păstrată lângă configurare.",
  soundTitle: "Sunet",
  fieldInput: "Microfon",
  fieldOutput: "Difuzor sau căști",
  deviceDefault: "implicit",
  fieldVolume: "Volum la recepție: {db}",
  fieldMicGain: "Amplificare microfon: {db}",
  fieldNoise: "Reducere zgomot la microfon",
  noteSound: "Schimbările se aplică imediat, și în timpul unei conexiuni.",

  // Log
  logTitle: "Jurnal",
  logEmpty: "gol",

  // Requests
  requestFailed: "Programul nu răspunde. Încearcă din nou.",
};

// The text of `key` with its named parts filled in.
function tx(key, parts) {
  let text = TEXTS[key];
  if (text === undefined) return key;
  if (parts) text = text.replace(/\{(\w+)\}/g, (m, name) => (name in parts ? String(parts[name]) : m));
  return text;
}

// Fills the texts the markup names under `root`.
function applyTexts(root) {
  for (const el of root.querySelectorAll("[data-t]")) el.textContent = tx(el.dataset.t);
  for (const el of root.querySelectorAll("[data-t-placeholder]")) el.placeholder = tx(el.dataset.tPlaceholder);
  for (const el of root.querySelectorAll("[data-t-label]")) el.setAttribute("aria-label", tx(el.dataset.tLabel));
}

// The same as markup: the template's own text escaped, each named part
// given as markup already (built with esc by the caller).
function txHTML(key, htmlParts) {
  const text = TEXTS[key] === undefined ? key : TEXTS[key];
  return text.split(/(\{\w+\})/).map((piece) => {
    const m = piece.match(/^\{(\w+)\}$/);
    return m && m[1] in htmlParts ? htmlParts[m[1]] : esc(piece);
  }).join("");
}
