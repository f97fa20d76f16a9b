#!/usr/bin/env python3
"""Follows docs/getting-started.md as a reader does.

Usage: getting_started.py SOURCE_DIR BUILD_DIR [SANITIZER]

Runs the page's `sh` blocks in their order, from a folder laid out like the top of a clone
(build/, examples/ and scripts/ lead to the tree and the build under test), with HOME pointing
into a fresh temporary folder. Blocks after `<!-- walkthrough: server PORT -->` start a server:
they run in the background, and the next block waits until the port accepts connections.
Blocks after `<!-- walkthrough: skip ... -->` (building the tree, removing the folders) are not
run. The page's ports 8080, 8081 and 8443 are replaced by free ports of NIVEX_PORT_RANGE.

Every block must succeed, every `text` block that follows a block must match what that block
printed (line by line, in any order, with numbers, MD5s and times taken as they come), and at
the end every verified download must hold exactly the served file. Exit status 0 when all
holds, 1 otherwise, 77 (skipped) for a sanitizer build: the page builds programs against the
installed library, which a program built without the sanitizer cannot load when it is
instrumented. Everything this starts is stopped and the folder removed.
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PAGE_PORTS = ("8080", "8081", "8443")


def blocks(page):
    """(kind, argument, language, text) per fenced block; kind is run, server or skip."""
    lines = open(page, encoding="utf-8").read().split("\n")
    marker = None
    i = 0
    while i < len(lines):
        m = re.match(r"<!-- walkthrough: (skip|server)\b ?([^ ]*)", lines[i])
        if m:
            marker = (m.group(1), m.group(2))
        fence = re.match(r"^```(\w*)$", lines[i])
        if fence:
            end = lines.index("```", i + 1)
            kind, argument = marker if marker else ("run", "")
            yield kind, argument, fence.group(1), "\n".join(lines[i + 1:end])
            marker = None
            i = end
        i += 1


def free_port(source, taken):
    while True:
        port = subprocess.run(
            ["bash", "-c", f'source "{source}/scripts/shared-machine.sh" && nivex_free_port'],
            check=True, capture_output=True, text=True).stdout.strip()
        if port not in taken:
            return port


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", int(port))) == 0


def stop(server):
    """Ends a server this script started (its whole process group), also one that ended."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(server.pid, sig)
        except ProcessLookupError:
            pass
        try:
            server.wait(timeout=5)
            return
        except subprocess.TimeoutExpired:
            continue


def as_pattern(line, home):
    """The regular expression an expected output line stands for."""
    line = line.replace("/home/you", home)
    parts = re.split(r"([0-9a-f]{32}|[0-9]+)", line)
    return "".join(
        ("[0-9a-f]{32}" if re.fullmatch(r"[0-9a-f]{32}", p) else "[0-9]+") if i % 2 else re.escape(p)
        for i, p in enumerate(parts))


def main(source, build, sanitizer):
    if sanitizer:
        print(f"skipped: the walkthrough builds against the installed normal library, not a "
              f"{sanitizer} sanitizer build")
        return 77
    work = tempfile.mkdtemp(prefix="nivex-getting-started-")
    home = os.path.join(work, "home")
    clone = os.path.join(work, "clone")
    os.makedirs(home)
    os.makedirs(clone)
    os.symlink(os.path.abspath(build), os.path.join(clone, "build"))
    for name in ("examples", "scripts"):
        os.symlink(os.path.join(source, name), os.path.join(clone, name))
    env = dict(os.environ, HOME=home)
    ports = {}
    for page_port in PAGE_PORTS:
        ports[page_port] = free_port(source, set(ports.values()))
    servers = []
    failures = []
    try:
        previous_output = None
        for number, (kind, argument, language, text) in enumerate(
                blocks(os.path.join(source, "docs", "getting-started.md")), 1):
            for page_port, port in ports.items():
                text = re.sub(rf"\b{page_port}\b", port, text)
            if language == "text" and previous_output is not None:
                for expected in text.split("\n"):
                    pattern = as_pattern(expected, home)
                    if not any(re.fullmatch(pattern, got) for got in previous_output.split("\n")):
                        failures.append(f"block {number}: no output line like: {expected}")
            previous_output = None
            if language != "sh" or kind == "skip":
                continue
            if kind == "server":
                log = open(os.path.join(work, f"server-{number}.log"), "w")
                servers.append((subprocess.Popen(["bash", "-c", text], cwd=clone, env=env,
                                                 stdout=log, stderr=log, start_new_session=True),
                                log.name))
                port = ports[argument]
                deadline = time.monotonic() + 15
                while not port_open(port):
                    if time.monotonic() > deadline or servers[-1][0].poll() is not None:
                        raise RuntimeError(f"block {number}: the server on {port} did not start:\n"
                                           + open(log.name).read())
                    time.sleep(0.1)
                continue
            run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=clone, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=240)
            print(f"--- block {number}\n{text}\n--- its output\n{run.stdout}")
            if run.returncode != 0:
                raise RuntimeError(f"block {number} failed with status {run.returncode}")
            previous_output = run.stdout

        served = open(os.path.join(home, "nivex-www/pkg/agent.bin"), "rb").read()
        out = os.path.join(home, "nivex-out")
        verified = ["agent.bin", "agent-2.bin", "agent-3.bin", "agent-tls.bin", "resumed.bin",
                    "slow.bin", "mine.bin"] + [os.path.join("kinds", name)
                                               for name in os.listdir(os.path.join(out, "kinds"))]
        if len(verified) != 7 + 6:
            failures.append(f"expected six files from download_kinds, found {verified[7:]}")
        for name in verified:
            path = os.path.join(out, name)
            if not os.path.isfile(path) or open(path, "rb").read() != served:
                failures.append(f"{path} does not hold the served file")
        if not os.path.isfile(os.path.join(out, ".slow.bin.validator")):
            failures.append("the interrupted download kept no .slow.bin.validator beside its file")
        for name in ("no-ca.bin", "missing.bin", "lonely.bin"):
            if os.path.exists(os.path.join(out, name)):
                failures.append(f"a failed download left {name}")
        standalone = os.path.join(home, "nivex-examples", "first_download")
        ldd = subprocess.run(["ldd", standalone], capture_output=True, text=True).stdout
        if os.path.join(home, "nivex-sdk") not in ldd:
            failures.append(f"{standalone} does not load the installed library:\n{ldd}")
        print(f"served MD5 {hashlib.md5(served).hexdigest()}, ports {ports}")
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        failures.append(str(error))
    finally:
        for server, log in servers:
            stop(server)
            print(f"--- {log}\n{open(log).read()}")
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""))
