"use strict";

// Every text the page shows comes from the program's catalogues, one per
// language (src/texts/ro.json, en.json), which the program's own texts come
// from too; the program serves them as catalogue.js, with the language the
// user chose. Markup names its texts with data-t (the element's text),
// data-t-placeholder, data-t-label (aria-label) and data-t-title; scripts
// take them with tx(). A text with named parts ({name}) is filled by
// tx(key, {name: …}); sentences are never put together from pieces.

const languageShown = [];
// fn() after the page changed its language: redraw what is drawn from texts.
function onLanguage(fn) {
  languageShown.push(fn);
}

// Switches the whole page to `lang` at once ("ro", "en").
function setLanguage(lang) {
  if (!CATALOGUES[lang] || lang === language) return;
  language = lang;
  document.documentElement.lang = lang;
  applyTexts(document);
  for (const fn of languageShown) fn();
}

// The template of `key`: the language's, else the Romanian one, else the key
// (the catalogue test keeps both catalogues complete).
function template(key) {
  const own = CATALOGUES[language][key];
  if (own !== undefined) return own;
  return CATALOGUES.ro[key] !== undefined ? CATALOGUES.ro[key] : key;
}

// The text of `key` with its named parts filled in.
function tx(key, parts) {
  let text = template(key);
  if (parts) text = text.replace(/\{(\w+)\}/g, (m, name) => (name in parts ? String(parts[name]) : m));
  return text;
}

// Fills the texts the markup names under `root`.
function applyTexts(root) {
  for (const el of root.querySelectorAll("[data-t]")) el.textContent = tx(el.dataset.t);
  for (const el of root.querySelectorAll("[data-t-placeholder]")) el.placeholder = tx(el.dataset.tPlaceholder);
  for (const el of root.querySelectorAll("[data-t-label]")) el.setAttribute("aria-label", tx(el.dataset.tLabel));
  for (const el of root.querySelectorAll("[data-t-title]")) el.title = tx(el.dataset.tTitle);
}

// The same as markup: the template's own text escaped, each named part
// given as markup already (built with esc by the caller).
function txHTML(key, htmlParts) {
  const text = template(key);
  return text.split(/(\{\w+\})/).map((piece) => {
    const m = piece.match(/^\{(\w+)\}$/);
    return m && m[1] in htmlParts ? htmlParts[m[1]] : esc(piece);
  }).join("");
}
