#!/usr/bin/env python3
"""Writes the package's documentation files from the program's own texts.

  docs.py copyright LICENCE_TS OUT
      the licence agreement the About panel shows (web/src/lib/legal/licence/en.ts) as a plain-text copyright file
  docs.py changelog HISTORY_HTML PACKAGE VERSION MAINTAINER EPOCH OUT
      the page's version history (web/public/history.html) as one changelog entry for VERSION, dated EPOCH
"""
import ast
import datetime
import email.utils
import html
import re
import sys
import textwrap

WIDTH = 78

_TOKEN = re.compile(r"""\s+|//[^\n]*|/\*.*?\*/|'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|[A-Za-z_$][\w$]*|[{}\[\],:]""",
                    re.S)


def read_literal(ts_source):
    """The object literal after the first '=' of `export const x: T = {...};`, as Python values. Only strings,
    arrays and objects with plain keys are understood; anything else stops with an error."""
    start = ts_source.index("=", ts_source.index("export const")) + 1
    body = ts_source[start:].strip().rstrip(";")
    out, pos, tokens = [], 0, []
    while pos < len(body):
        m = _TOKEN.match(body, pos)
        if not m:
            raise ValueError(f"unexpected text in the licence source: {body[pos:pos + 40]!r}")
        pos = m.end()
        t = m.group(0)
        if t.isspace() or t.startswith(("//", "/*")):
            continue
        tokens.append(t)
    for i, t in enumerate(tokens):
        if re.fullmatch(r"[A-Za-z_$][\w$]*", t):
            if i + 1 >= len(tokens) or tokens[i + 1] != ":":
                raise ValueError(f"not a plain literal: {t}")
            t = repr(t)
        out.append(t)
    return ast.literal_eval(" ".join(out))


def paragraph(text, indent=""):
    return textwrap.fill(text, WIDTH, initial_indent=indent, subsequent_indent=indent, break_on_hyphens=False)


def copyright_text(licence):
    parts = [paragraph(p) for p in licence["intro"]]
    for section in licence["sections"]:
        parts.append(section["title"])
        parts.extend(paragraph(p) for p in section["body"])
    parts.append(licence["copyright"])
    return "\n\n".join(parts) + "\n"


def history_entries(history_html):
    """[(version, kind, [items])] in the document's order (newest first)."""
    entries = []
    for block in re.findall(r'<div class="entry">(.*?)</div>', history_html, re.S):
        version = re.search(r'<span class="ver">(.*?)</span>', block, re.S)
        kind = re.search(r'<p class="rel">(.*?)</p>', block, re.S)
        items = re.findall(r"<li>(.*?)</li>", block, re.S)
        if not version:
            raise ValueError("a history entry without a version")
        text = lambda s: " ".join(html.unescape(re.sub(r"<[^>]+>", "", s)).split())
        entries.append((text(version.group(1)), text(kind.group(1)) if kind else "", [text(i) for i in items]))
    if not entries:
        raise ValueError("no entries in the version history")
    return entries


def changelog_text(entries, package, version, maintainer, epoch):
    lines = [f"{package} ({version}) stable; urgency=medium", ""]
    for ver, kind, items in entries:
        head = f"{ver}, {kind}" if kind else ver
        if not items:
            lines.append(f"  * {head}.")
            continue
        lines.append(f"  * {head}:")
        for item in items:
            lines.append(textwrap.fill(item, WIDTH, initial_indent="    - ", subsequent_indent="      ",
                                       break_on_hyphens=False))
    date = email.utils.format_datetime(datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc))
    lines += ["", f" -- {maintainer}  {date}", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) == 4 and argv[1] == "copyright":
        with open(argv[2], encoding="utf-8") as f:
            text = copyright_text(read_literal(f.read()))
        out = argv[3]
    elif len(argv) == 8 and argv[1] == "changelog":
        with open(argv[2], encoding="utf-8") as f:
            text = changelog_text(history_entries(f.read()), *argv[3:7])
        out = argv[7]
    else:
        sys.stderr.write(__doc__)
        return 2
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
