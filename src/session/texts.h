// The user texts of the session and its links: the state's detail, the log
// lines and what the Radio card says about a transmission's end. Texts with
// numbers or names are templates with named parts:
//
//   fmt::format(fmt::runtime(kTextConnectingTo), fmt::arg("address", "127.0.0.1:62031"))
#pragma once

#include <string_view>

namespace corvimesh::session {

// The connection.
inline constexpr std::string_view kTextConnectingTo = "conectare la {address}";
inline constexpr std::string_view kTextReconnectingTo = "reconectare la {address}";
inline constexpr std::string_view kTextRetryIn = "reconectare în {seconds} s";
inline constexpr std::string_view kTextRetryInWhy = "reconectare în {seconds} s ({why})";
inline constexpr std::string_view kTextChangedReconnect = "datele conexiunii s-au schimbat: conectare la {address}";
// A failure no retry mends, and what the user should change.
inline constexpr std::string_view kTextFailedFix = "{reason} — {fix}";
inline constexpr std::string_view kTextFixDmrIdentity = "verifică DMR ID-ul din profil sau din Setări și sufixul hotspot";
inline constexpr std::string_view kTextFixSettingsIdentity = "verifică DMR ID-ul și sufixul hotspot din Setări";
inline constexpr std::string_view kTextFixReflectorIdentity = "verifică indicativul din profil";
inline constexpr std::string_view kTextFixDmrSecret = "verifică parola hotspot din profil";
inline constexpr std::string_view kTextFixSettingsSecret = "verifică parola DMR din Setări";
inline constexpr std::string_view kTextFixReflectorSecret = "verifică auth key-ul din profil";
inline constexpr std::string_view kTextFixCertificate =
    "dacă știi că reflectorul și-a schimbat certificatul, acceptă-l în Profiluri";
inline constexpr std::string_view kTextFixAddress = "verifică serverul și portul din profil";
inline constexpr std::string_view kTextFixSettingsAddress = "verifică masterul DMR din Setări";
inline constexpr std::string_view kTextFixServer = "alege alt reflector";

// The end of a transmission the user did not end.
inline constexpr std::string_view kTextOverCut = "emisie întreruptă de conexiune ({why}); apasă din nou ca să vorbești";
inline constexpr std::string_view kTextOverCutByChange =
    "emisie întreruptă: conexiunea se reface cu datele noi; apasă din nou ca să vorbești";
inline constexpr std::string_view kTextTransmitTimeout = "emisie oprită după {seconds} s: durata maximă a unei emisii";
inline constexpr std::string_view kTextPageClosed = "emisie oprită: interfața s-a închis";
inline constexpr std::string_view kTextSourceGone = "emisie oprită: {source} nu mai răspunde";

// The DMR link's log-in, step by step.
inline constexpr std::string_view kTextDmrWaitMaster = "aștept răspunsul masterului";
inline constexpr std::string_view kTextDmrAuth = "autentificare";
inline constexpr std::string_view kTextDmrConfig = "configurare";
inline constexpr std::string_view kTextDmrRelogin = "reautentificare: {step}";
inline constexpr std::string_view kTextDmrLoggedIn = "logat la master";
inline constexpr std::string_view kTextDmrClosed = "conexiune închisă";

}  // namespace corvimesh::session
