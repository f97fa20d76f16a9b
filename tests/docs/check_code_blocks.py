#!/usr/bin/env python3
"""Checks every fenced code block of README.md, CONTRIBUTING.md and docs/*.md.

Usage: check_code_blocks.py SOURCE_DIR CXX [FLAG...] -- LIBRARY...

Each block names its language, and is checked by it:
  cpp    either an example included by name, whose first line is "// examples/NAME.cpp" (the
         block is then the whole file) or "// examples/NAME.cpp (excerpt)" (the rest of the block
         stands in the file as it is, line by line); or an excerpt of a unit or header of the
         product, "// PATH (excerpt)" with PATH under include/, src/, platform/, ResourceMonitor/
         or tools/ (the contributors' pages show the tree's own code, which its build
         compiles); or it is compiled with CXX and FLAGs against
         the installed headers, as a translation unit when it is one (linked with the LIBRARYs
         when it has a main), otherwise as the body of a function; the installed headers and a
         few standard ones (PREAMBLE) come first;
  sh     parsed by bash -n;
  cmake  parsed by cmake -P (inside if(FALSE), so nothing runs);
  ini    every line a comment or KEY=VALUE with a key that the domaincfg.ini reader reads;
  json   parsed as JSON;
  text   output, log lines and command synopses: not checked.
A block without a language, with another one, or written by indentation alone fails. Exit status
0 when every block passes, 1 otherwise (each failure named by file and line).
"""
import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

LANGUAGES = ("cpp", "sh", "cmake", "ini", "json", "text")
EXAMPLE = re.compile(r"^// (examples/[\w-]+\.cpp)( \(excerpt\))?$")
EXCERPT = re.compile(
    r"^// ((?:include|src|platform|ResourceMonitor|tools)/[\w/.-]+\.(?:cpp|h)) \(excerpt\)$")
# What a block compiled on its own may use without including it: the installed interface and
# the standard headers the documentation's snippets take for granted.
PREAMBLE = """#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include "nivexCommon.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"
#include "vek/ToolUtil.h"
"""


def fenced_blocks(path):
    """(line of the opening fence, language, lines) per fenced block, and the indented blocks."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, indented = [], []
    i = 0
    while i < len(lines):
        fence = re.match(r"^( *)```(\S*)\s*$", lines[i])
        if fence:
            indent = len(fence.group(1))
            end = i + 1
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            body = [line[indent:] if line.startswith(" " * indent) else line
                    for line in lines[i + 1:end]]
            blocks.append((i + 1, fence.group(2), body))
            i = end + 1
            continue
        # An indented code block: four spaces after a blank line that does not continue a list.
        if (lines[i].startswith("    ") and lines[i].strip() and i > 0 and not lines[i - 1].strip()):
            previous = next((l for l in reversed(lines[:i]) if l.strip()), "")
            if not previous.startswith(("  ", "- ", "* ", "|")) and not re.match(r"\d+\. ",
                                                                               previous):
                indented.append(i + 1)
        i += 1
    return blocks, indented


def check_example(source, body):
    match = EXAMPLE.match(body[0])
    excerpt = bool(match and match.group(2))
    if not match:
        match, excerpt = EXCERPT.match(body[0]), True
    path = os.path.join(source, match.group(1))
    if not os.path.isfile(path):
        return f"names {match.group(1)}, which does not exist"
    text = open(path, encoding="utf-8").read().rstrip("\n").split("\n")
    shown = body[1:]
    if not excerpt:
        return None if shown == text else \
            f"is not the whole of {match.group(1)} (an excerpt says \"(excerpt)\")"
    for start in range(len(text) - len(shown) + 1):
        if text[start:start + len(shown)] == shown:
            return None
    return f"is not an excerpt of {match.group(1)}: its lines do not stand there in this order"


def compile_cpp(body, cxx, flags, libraries, work, name):
    """None when the block compiles (and links, with a main); the compiler's words otherwise."""
    code = "\n".join(body)
    unit = os.path.join(work, name + ".cpp")
    attempts = [("unit", PREAMBLE + code + "\n")]
    if "int main(" not in code:
        attempts.append(("fragment", PREAMBLE + "void NivexDocBlock() {\n" + code + "\n}\n"))
    errors = ""
    for kind, text in attempts:
        open(unit, "w").write(text)
        if kind == "unit" and "int main(" in code:
            command = [cxx, *flags, unit, "-o", os.path.join(work, name), *libraries]
        else:
            command = [cxx, *flags, "-c", unit, "-o", os.path.join(work, name + ".o")]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode == 0:
            return None
        errors = run.stderr
    return "does not compile:\n" + errors


def domaincfg_keys(source):
    text = open(os.path.join(source, "src/domain/DomainCfgFile.cpp"), encoding="utf-8").read()
    return set(re.findall(r'Get\w*Value\(section, "(\w+)"', text))


def main(argv):
    source, cxx = argv[1], argv[2]
    rest = argv[3:]
    split = rest.index("--") if "--" in rest else len(rest)
    flags, libraries = rest[:split], rest[split + 1:]
    pages = [os.path.join(source, name) for name in ("README.md", "CONTRIBUTING.md")]
    pages += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    keys = domaincfg_keys(source)
    failures, compiles = [], []
    work = tempfile.mkdtemp(prefix="nivex-doc-blocks-")
    counted = {language: 0 for language in LANGUAGES}
    for page in pages:
        where = os.path.relpath(page, source)
        blocks, indented = fenced_blocks(page)
        for line in indented:
            failures.append(f"{where}:{line}: an indented code block; write it fenced, with a "
                            f"language ({', '.join(LANGUAGES)})")
        for line, language, body in blocks:
            place = f"{where}:{line}"
            if language not in LANGUAGES:
                failures.append(f"{place}: a code block needs its language, one of "
                                f"{', '.join(LANGUAGES)} (found '{language}')")
                continue
            counted[language] += 1
            if language == "cpp":
                if body and (EXAMPLE.match(body[0]) or EXCERPT.match(body[0])):
                    error = check_example(source, body)
                    if error:
                        failures.append(f"{place}: the block {error}")
                else:
                    name = re.sub(r"\W", "_", place)
                    compiles.append((place, body, name))
            elif language == "sh":
                run = subprocess.run(["bash", "-n"], input="\n".join(body) + "\n",
                                     capture_output=True, text=True)
                if run.returncode != 0:
                    failures.append(f"{place}: the shell block does not parse:\n{run.stderr}")
            elif language == "cmake":
                script = os.path.join(work, re.sub(r"\W", "_", place) + ".cmake")
                open(script, "w").write("if(FALSE)\n" + "\n".join(body) + "\nendif()\n")
                run = subprocess.run(["cmake", "-P", script], capture_output=True, text=True)
                if run.returncode != 0:
                    failures.append(f"{place}: the CMake block does not parse:\n{run.stderr}")
            elif language == "ini":
                for text in body:
                    entry = re.match(r"^\s*([\w.]+)\s*=", text)
                    if text.strip() and not text.lstrip().startswith((";", "#")) and (
                            not entry or entry.group(1).lower() not in keys):
                        failures.append(f"{place}: '{text}' is no key of domaincfg.ini "
                                        f"({', '.join(sorted(keys))})")
            elif language == "json":
                try:
                    json.loads("\n".join(body))
                except ValueError as error:
                    failures.append(f"{place}: the JSON block does not parse: {error}")
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        results = pool.map(lambda job: (job[0], compile_cpp(job[1], cxx, flags, libraries, work,
                                                            job[2])), compiles)
        for place, error in results:
            if error:
                failures.append(f"{place}: the C++ block {error}")
    subprocess.run(["rm", "-rf", work])
    summary = ", ".join(f"{count} {language}" for language, count in counted.items())
    print(f"{len(pages)} pages, code blocks: {summary}; {len(compiles)} C++ blocks compiled")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
