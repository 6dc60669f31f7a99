#!/usr/bin/env python3
"""Checks the documentation: README.md and every Markdown file under docs/.

- Every relative link and image ([text](path), ![alt](path)) names a file or folder that
  exists, and a link to a heading of a Markdown file (path#heading, #heading) names a
  heading that file has.
- Every function named in the guides (README.md and docs/*.md; the generated reference
  pages in docs/api/ list the tables themselves) is exported: a name in backticks counts as
  a function name when it is one identifier that starts with an exported family's prefix
  (ADC_, DAC, DIO_, CTR_, WDG_, PIO_, BRD_, KXB_, DEB_, KORIX_, TALMOR_; also in its
  underscore and VB forms) and has a lower-case letter after the prefix; such a name must
  be in usb/core/exports.tbl or pci/core/exports.tbl, or be a constant of a public header.

Usage: scripts/check-docs.py [SOURCE_DIR]; prints each problem and exits 1 when there is one.
"""
import os
import re
import sys

LINK_RE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN_RE = re.compile(r"`([^`\n]+)`")
FENCE_RE = re.compile(r"^\s*(```|~~~)")
FUNCTION_RE = re.compile(
    r"^_?(?:VB)?(?:ADC_|DAC|DIO_|CTR_|WDG_|PIO_|BRD_|KXB_|DEB_|KORIX_|TALMOR_)(\w*)$")


def slug(heading):
    """The anchor a heading gets, as the usual Markdown renderers make it."""
    text = re.sub(r"[`*_]", lambda m: "_" if m.group(0) == "_" else "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def headings(path):
    out = set()
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE_RE.match(line):
                in_fence = not in_fence
            elif not in_fence and line.startswith("#"):
                out.add(slug(line.lstrip("#")))
    return out


def prose(path):
    """(line number, text) of the lines outside fenced code blocks."""
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE_RE.match(line):
                in_fence = not in_fence
            elif not in_fence:
                yield number, line


def exported_names(root):
    names = set()
    for table in ("usb/core/exports.tbl", "pci/core/exports.tbl"):
        with open(os.path.join(root, table), encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                cols = [c.strip() for c in line.split("|")]
                name, forms = cols[0], cols[3].split()
                names.update({name, "_" + name, "VB" + name})
                for word in forms:
                    if word.startswith(("also=", "underscore=")):
                        other = word.split("=", 1)[1]
                        names.update({other, "_" + other, "VB" + other})
    for header in ("usb/include/korix.h", "pci/include/talmor.h"):
        with open(os.path.join(root, header), encoding="utf-8") as f:
            names.update(re.findall(r"^#define\s+(\w+)", f.read(), re.M))
    return names


def check(root):
    problems = []
    docs = [os.path.join(root, "README.md")]
    for folder, _, files in os.walk(os.path.join(root, "docs")):
        docs += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    exported = exported_names(root)
    anchors = {}
    for doc in docs:
        where = os.path.relpath(doc, root)
        guide = os.path.dirname(os.path.relpath(doc, root)) in ("", "docs")
        for number, line in prose(doc):
            for target in LINK_RE.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # a URL
                path, _, anchor = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                if not os.path.exists(full):
                    problems.append(f"{where}:{number}: link to {target}: no such file")
                elif anchor and full.endswith(".md"):
                    if full not in anchors:
                        anchors[full] = headings(full)
                    if anchor not in anchors[full]:
                        problems.append(f"{where}:{number}: link to {target}: no such heading")
            if not guide:
                continue
            for span in CODE_SPAN_RE.findall(line):
                name = span[:-2] if span.endswith("()") else span
                m = FUNCTION_RE.match(name)
                if m and re.search(r"[a-z]", m.group(1)) and name not in exported:
                    problems.append(f"{where}:{number}: `{span}` is not an exported function")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) in the documentation")
        return 1
    print("documentation: links and function names check out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
