#!/usr/bin/env python3
"""No user text outside the catalogues, in the page and in the program.

The rules (what a reader of a failure needs to know):

  Ids. Every id the program names (Tx("id", ...), and any literal shaped
  "<module>.<name>" with a module the catalogue has) and every id the page
  names (tx/txHTML, data-t, data-t-placeholder, data-t-label, data-t-title)
  is in the catalogue; every catalogue id is named somewhere (a text no code
  shows is a text left behind).

  The page (src/web/static). In the markup, no text node and no placeholder,
  title, aria-label, alt or label attribute holds a letter: texts come by
  data-t. The one exception is the title, the product's name. In the
  scripts, a string literal with its markup tags taken out holds no letter
  outside ASCII and no two words (letters, a blank, letters); a one-word
  literal is not a catalogue text of either language. Code tokens such as
  "use strict" and the mode value "DMR" are listed below.

  The program (src/**/*.h, *.cc). No string literal holds a Romanian word
  or a letter with a Romanian diacritic. Left out: the diagnostics written
  to standard error (the arguments of LogStderr and of the writers listed
  below, and the few pieces of them listed), the API's status words, and
  the files listed below with their reason. No literal that becomes an
  error, an event's text or verbatim words of the user's (the arguments of
  Error, Fail, Wrap, UserText::Verbatim, Event::Saying, and an Event's
  text) holds two words: sentences are catalogue texts; names of protocol
  messages, system calls and files (one word) pass.

  CORVIMESH_SOURCE_DIR names the tree (default: this file's, two up).
"""

import json
import os
import re
import sys
import unittest

ROOT = os.environ.get("CORVIMESH_SOURCE_DIR") or os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")
STATIC = os.path.join(SRC, "web", "static")

# Writers of diagnostics (standard error or the log file), by the name they
# are called with: LogStderr, and module helpers that call it.
DIAGNOSTIC_CALLS = ("LogStderr", "log", "logf")

# Files whose literals are not user texts, and why.
NOT_USER_TEXT = {
    "app/flags.cc": "the command line's usage and flag errors, in the style of Go's flag package, written before the "
                    "configuration (where the language is kept) is read",
    "app/tools/ambe_tool.cc": "corvimesh-ambe, a developer's tool on the command line",
    "store/defaults.cc": "the default talkgroups' names: data the user may rename, stored in the file",
}

# Diagnostics put together before they reach a writer above, by file.
DIAGNOSTIC_LITERALS = {
    "audio/stream_keeper.cc": {"captura se revarsă des; latență mai mare", "redarea se golește des; latență mai mare",
                               "latență", " captură {:.1f} ms"},
}

# Page literals and markup that are code, not text.
PAGE_TOKENS = {
    "use strict",            # the scripts' mode
    "DMR", "ANALOG",         # the profile modes, as the API names them
    "deconectat", "conectare", "conectat", "eroare",  # the state's status, as the API gives it
    "CTS", "DSR", "DCD",     # the serial port's lines, by their names
    "TS2=91;VOICE=0",        # a sample of the master options' syntax
}

# Program literals that are values of the API and the configuration, the
# same in every language: the state's status (the page shows it by
# status.<word>) and the id of the settings' DMR connection.
PROGRAM_TOKENS = {"deconectat", "conectare", "conectat", "eroare", "dmr-setari"}

# Common Romanian words that no code token is: a literal holding one is a
# Romanian text (with or without its diacritics).
ROMANIAN_WORDS = set("""
    si sau in nu la de cu pe din pentru este sunt mai fara dupa cand care pana prea iar nici doar inca deja
    acum aici lipseste lipsesc trebuie poate pot am ai are avem au fost fi fie nicio niciun niciunul nimeni
    conectare conectat deconectat eroare reconectare emisie receptie setari jurnal profil profiluri adresa
    portul parola cheia tasta mesaj serverul masterul reflectorul conexiune conexiunea citire scriere
    asteapta astept incerc alege alegeti apasa tine eliberează
""".split())
DIACRITICS = "ăâîșțşţĂÂÎȘȚŞŢ"


def fold(word):
    table = str.maketrans("ăâîșțşţ", "aaistst")
    return word.lower().translate(table)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def catalogue(lang):
    return json.loads(read(os.path.join(SRC, "texts", lang + ".json")))


# ---- C++ -------------------------------------------------------------------

def cpp_tokens(src):
    """(offset, literal text) of each string literal, comments left out."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif src.startswith("/*", i):
            i = src.find("*/", i) + 2
        elif c == "'":
            j = i + 1
            while src[j] != "'":
                j += 2 if src[j] == "\\" else 1
            i = j + 1
        elif c == "R" and src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            d = src.index("(", i)
            end = ")" + src[i + 2:d] + '"'
            j = src.index(end, d)
            out.append((i, src[d + 1:j]))
            i = j + len(end)
        elif c == '"':
            j = i + 1
            while src[j] != '"':
                j += 2 if src[j] == "\\" else 1
            out.append((i, src[i + 1:j].replace("\\n", "\n").replace('\\"', '"')))
            i = j + 1
        elif c.isalnum() or c == "_":
            j = i
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            i = j
        else:
            i += 1
    return out


def call_spans(src, names):
    if not names:
        return []
    """(start, end) of the argument lists of calls to `names` (and of
    Event{...} braces), found in the code outside literals and comments."""
    spans = []
    pattern = re.compile(r"(?<![\w.])(?:" + "|".join(re.escape(n) for n in names) + r")\s*([({])")
    for m in pattern.finditer(src):
        open_at = m.end(1) - 1
        close = {"(": ")", "{": "}"}[src[open_at]]
        depth, j, instr = 0, open_at, None
        while j < len(src):
            ch = src[j]
            if instr:
                if ch == "\\":
                    j += 1
                elif ch == instr:
                    instr = None
            elif ch == '"':
                instr = ch
            elif ch in "({[":
                depth += 1
            elif ch in ")}]":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        spans.append((open_at, j))
    return spans


def inside(offset, spans):
    return any(a < offset < b for a, b in spans)


def without_markup(text):
    # Tags (also one begun or ended outside the literal) and entities.
    return re.sub(r"^[^<]*>|<[^>]*(?:>|$)|&\w+;", " ", text)


def two_words(text):
    # Placeholders and markup are no words.
    text = re.sub(r"\{[\w:.]*\}", " ", without_markup(text))
    return re.search(r"[^\W\d_]{2,}\s+[^\W\d_]{2,}", text) is not None


def romanian(text):
    if any(c in DIACRITICS for c in text):
        return True
    return any(fold(w) in ROMANIAN_WORDS for w in re.findall(r"[^\W\d_]+", text))


def cpp_files():
    for base, _, files in os.walk(SRC):
        for name in sorted(files):
            if name.endswith((".h", ".cc")):
                path = os.path.join(base, name)
                yield os.path.relpath(path, SRC).replace(os.sep, "/"), path


class ProgramTexts(unittest.TestCase):
    maxDiff = None

    def test_no_romanian_literal_outside_the_catalogue_and_diagnostics(self):
        found = []
        for rel, path in cpp_files():
            if rel in NOT_USER_TEXT or rel.startswith("texts/"):
                continue
            src = read(path)
            diag = call_spans(src, DIAGNOSTIC_CALLS)
            for at, text in cpp_tokens(src):
                if text in PROGRAM_TOKENS or text in DIAGNOSTIC_LITERALS.get(rel, ()) or inside(at, diag):
                    continue
                if romanian(text):
                    found.append(f"{rel}:{src.count(chr(10), 0, at) + 1}: {text!r}")
        self.assertEqual(found, [], "Romanian texts outside the catalogue (src/texts/*.json); use Tx(\"id\")")

    def test_no_sentence_becomes_an_error_or_an_event_but_from_the_catalogue(self):
        found = []
        for rel, path in cpp_files():
            if rel in NOT_USER_TEXT or rel.startswith("texts/"):
                continue
            src = read(path)
            user = call_spans(src, ("Error", "Fail", "Wrap", "UserText::Verbatim", "Verbatim", "Saying"))
            # A fixed error: const Error kErrX{"..."}.
            user += call_spans(src, tuple(set(re.findall(r"\bError\s+(k\w+)\s*[{(]", src))))
            user += [(m.start(), m.end()) for m in re.finditer(r"\{\s*(?:\w+::)*kEvent\w+\s*,\s*\"[^\"]*\"", src)]
            tx = call_spans(src, ("Tx",))
            diag = call_spans(src, DIAGNOSTIC_CALLS)
            for at, text in cpp_tokens(src):
                if inside(at, user) and not inside(at, tx) and not inside(at, diag) and two_words(text):
                    found.append(f"{rel}:{src.count(chr(10), 0, at) + 1}: {text!r}")
        self.assertEqual(found, [], "sentences made into errors or events outside the catalogue; use Tx(\"id\")")


# ---- the page --------------------------------------------------------------

def js_literals(src):
    """Each string literal's text (a template literal's text parts), with
    comments and regular expressions left out."""
    out = []
    i, n, prev = 0, len(src), ""
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            i = src.find("*/", i) + 2
            continue
        if c in "\"'`":
            j, parts, start = i + 1, [], i + 1
            while src[j] != c:
                if src[j] == "\\":
                    j += 2
                    continue
                if c == "`" and src.startswith("${", j):
                    parts.append(src[start:j])
                    depth = 0
                    while True:
                        if src[j] == "{":
                            depth += 1
                        elif src[j] == "}":
                            depth -= 1
                            if depth == 0:
                                break
                        j += 1
                    start = j + 1
                j += 1
            parts.append(src[start:j])
            out.extend(parts)
            i, prev = j + 1, "x"
            continue
        if c == "/" and prev in "(,=:[!&|?{};":
            j, cls = i + 1, False
            while True:
                if src[j] == "\\":
                    j += 2
                    continue
                if src[j] == "[":
                    cls = True
                elif src[j] == "]":
                    cls = False
                elif src[j] == "/" and not cls:
                    break
                j += 1
            i, prev = j + 1, "x"
            continue
        if not c.isspace():
            prev = c
        i += 1
    return out


def page_scripts():
    for name in sorted(os.listdir(STATIC)):
        if name.endswith(".js"):
            yield name, read(os.path.join(STATIC, name))


class PageTexts(unittest.TestCase):
    maxDiff = None

    def test_markup_has_no_text_of_its_own(self):
        html = read(os.path.join(STATIC, "index.html"))
        html = re.sub(r"<!--.*?-->|<style>.*?</style>|<script[^>]*>.*?</script>", "", html, flags=re.S)
        found = []
        for m in re.finditer(r">([^<]*)<", html):
            text = m.group(1).strip()
            if re.search(r"[^\W\d_]", text) and text not in PAGE_TOKENS and not html[:m.start() + 1].endswith("<title>"):
                found.append("text " + repr(text))
        for m in re.finditer(r"\s(placeholder|title|aria-label|alt|label)=\"([^\"]*)\"", html):
            if re.search(r"[^\W\d_]", m.group(2)) and m.group(2) not in PAGE_TOKENS:
                found.append(f"{m.group(1)}={m.group(2)!r}")
        self.assertEqual(found, [], "index.html: texts come from the catalogue by data-t, data-t-placeholder, …")

    def test_scripts_write_no_text_of_their_own(self):
        texts = set(catalogue("ro").values()) | set(catalogue("en").values())
        found = []
        for name, src in page_scripts():
            for lit in js_literals(src):
                if lit in PAGE_TOKENS or not re.search(r"[^\W\d_]", lit):
                    continue
                bare = without_markup(lit)
                if (re.search(r"[^\x00-\x7f]", bare) and re.search(r"[^\W\d_]", bare)) or two_words(bare):
                    found.append(f"{name}: {lit!r}")
                elif lit.strip() in texts:
                    found.append(f"{name}: {lit!r} is a catalogue text written again")
        self.assertEqual(found, [], "page texts outside the catalogue; use tx(\"id\")")


# ---- ids -------------------------------------------------------------------

class Ids(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.ids = set(catalogue("ro"))
        self.modules = {i.split(".")[0] for i in self.ids if "." in i}

    def named_by_program(self):
        named = {}
        for rel, path in cpp_files():
            if rel.startswith("texts/"):
                continue
            src = read(path)
            tx = [(a, b) for a, b in call_spans(src, ("Tx",))]
            for at, text in cpp_tokens(src):
                first_of_tx = any(a < at and src[a + 1:at].strip() == "" for a, _ in tx)
                module_shaped = re.fullmatch(r"([a-z]+)\.[A-Za-z][A-Za-z0-9]*", text) and text.split(".")[0] in self.modules
                if first_of_tx or module_shaped:
                    named.setdefault(text, f"{rel}:{src.count(chr(10), 0, at) + 1}")
        return named

    def named_by_page(self):
        named = {}
        html = read(os.path.join(STATIC, "index.html"))
        for m in re.finditer(r"data-t(?:-placeholder|-label|-title)?=\"([^\"]+)\"", html):
            named.setdefault(m.group(1), "index.html")
        for name, src in page_scripts():
            for m in re.finditer(r"\btx(?:HTML)?\(\s*\"([^\"]+)\"", src):
                if not m.group(1).endswith("."):  # a prefix: tx("status." + status)
                    named.setdefault(m.group(1), name)
        return named

    def test_every_id_named_is_in_the_catalogue(self):
        missing = [f"{where}: {i}" for i, where in {**self.named_by_program(), **self.named_by_page()}.items()
                   if i not in self.ids]
        self.assertEqual(sorted(missing), [])

    def test_every_catalogue_id_is_named_somewhere(self):
        sources = [read(p) for _, p in cpp_files()] + [s for _, s in page_scripts()]
        sources.append(read(os.path.join(STATIC, "index.html")))
        words = set()
        for s in sources:
            words.update(re.findall(r"[\"']([\w.]+)[\"']", s))
        # Ids made of a named prefix and a state: tx("status." + status).
        prefixes = {w for w in words if w.endswith(".")}
        unused = [i for i in self.ids if i not in words and not any(i.startswith(p) for p in prefixes)]
        self.assertEqual(sorted(unused), [], "catalogue texts no code shows")


if __name__ == "__main__":
    if not os.path.isdir(STATIC):
        print("skipped: no source tree at " + ROOT)
        sys.exit(0)
    unittest.main()
