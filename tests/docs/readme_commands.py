#!/usr/bin/env python3
"""Runs every shell command that README.md shows, so that the README cannot
drift from what the project does. Each command is matched against the table
below, which says how it is checked:

  run     run as written, in its block's order, against the build directory
          under test (the README's build/dev) in a view of the clone;
  script  a long or machine-wide script (the test command, soak, fuzzing,
          benchmarks, Windows): the script exists, bash -n accepts it, and
          the parts or targets it is given exist;
  skip    what this very suite or the packaging test already runs, or what
          would rebuild the build directory under test: checked to name
          things that exist;
  apt     a package install: every package named is known to apt, every
          package file named is one that cpack makes.

A command that no entry matches fails the test: a new README command needs a
line here. Meant to run in a network namespace of its own (ports 9002, 9005).

  readme_commands.py <source dir> <build dir> <version>
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

source, build, version = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def sh_blocks(readme):
    """The ```sh blocks of the README: (first line number, [lines])."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(open(readme, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if current is None and line.strip() == "```sh":
            current, start = [], number + 1
        elif current is not None and line.strip() == "```":
            blocks.append((start, current))
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def commands_of(lines):
    """Whole commands: continued lines joined, a quoted text over several lines kept whole."""
    commands, pending = [], ""
    for line in lines:
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        pending = pending + "\n" + line if pending else line
        if pending.endswith("\\"):
            continue
        try:
            shlex.split(pending, comments=True)
        except ValueError:  # a quote still open
            continue
        commands.append(pending)
        pending = ""
    if pending:
        commands.append(pending)
    return commands


ENV = r"(?:[A-Z_]+=(?:\"[^\"]*\"|'[^']*'|\S+) )*"
TABLE = [
    (r"^bash scripts/run-main\.sh\b", "run"),
    (r"^" + ENV + r"bash scripts/(run-(tests|soak|fuzz|bench|leak-check|windows-tests|tidy)|check-format)\.sh\b",
     "script"),
    (r"^cmake -S \. -B build/dev\b", "skip"),
    (r"^cmake --build build/dev -j2$", "skip"),
    (r"^ctest --test-dir build/dev\b", "skip"),
    (r"^cmake --build build/dev -j2 && \(cd build/dev && cpack -G DEB\)$", "skip"),
    (r"^cmake -S \. -B build/windows -DCMAKE_TOOLCHAIN_FILE=\S+$", "skip"),
    (r"^cmake --build build/windows\b", "skip"),
    (r"^apt-get install ", "apt"),
    (r"^build/dev/tools/qor_host/qor_host ", "run"),
    (r"^build/dev/tools/terminal_simulator/qor-terminal-simulator .*& sleep 1$", "run"),
    (r"^kill %1$", "run"),
    (r"^/usr/bin/python3 -m venv ", "run"),
    (r"^python3 -m venv ", "run"),
    (r"^~/qor-(wheel-)?venv/bin/pip install ", "run"),
    (r"^PYTHONPATH=bindings/python ", "run"),
]

# What a block's output must show, beside its exit status 0.
EXPECTED = [
    (r"^bash scripts/run-main\.sh", ['"status":"APPROVED"', "it worked", "library:", "tools:", "try next:"]),
    (r"qor_host ip ", ['"status":"APPROVED"']),
    (r"qor_host state", ["version: " + version]),
    (r"qor_host --help", ["Exit status:"]),
    (r"^PYTHONPATH=", ['"status":"APPROVED"']),
]


def policy(command):
    first = command.split("\n")[0].split("#")[0].strip() if "\n" in command else command.split(" #")[0].strip()
    for pattern, action in TABLE:
        if re.search(pattern, first):
            return action, first
    return None, first


def check_script(first):
    words = shlex.split(first, comments=True)
    while words and re.match(r"^[A-Z_]+=", words[0]):
        words.pop(0)
    script = os.path.join(source, words[1])
    if not os.path.isfile(script):
        return fail("the README names %s, which does not exist" % words[1])
    if subprocess.run(["bash", "-n", script]).returncode != 0:
        return fail("bash -n refuses " + words[1])
    arguments = words[2:]
    if words[1].endswith("run-fuzz.sh"):
        for target in arguments:
            if not os.path.isfile(os.path.join(source, "tests/fuzz", target + ".cpp")):
                fail("run-fuzz.sh has no target " + target)
    if words[1].endswith("run-bench.sh"):
        for part in arguments:
            if part not in ("digest", "ip", "usb", "instructions"):
                fail("run-bench.sh has no part " + part)
    if words[1].endswith("run-tests.sh"):
        for step in arguments:
            if step not in ("normal", "asan", "tsan", "format", "tidy"):
                fail("run-tests.sh has no step " + step)
    if words[1].endswith("check-format.sh"):
        for place in arguments:
            if place != "--fix" and not os.path.exists(os.path.join(source, place)):
                fail("check-format.sh is given %s, which does not exist" % place)


def check_skip(first):
    for word in shlex.split(first, comments=True):
        if word.startswith("-DCMAKE_TOOLCHAIN_FILE="):
            if not os.path.isfile(os.path.join(source, word.split("=", 1)[1])):
                fail("no toolchain file " + word)
    if "build/dev" in first and not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        fail("the build directory under test is not configured")


def check_apt(command):
    words = shlex.split(command.replace("\\\n", " "), comments=True)[2:]
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    have_lists = any(name.endswith("Packages") for name in os.listdir("/var/lib/apt/lists")) \
        if os.path.isdir("/var/lib/apt/lists") else False
    for word in words:
        if word.startswith("./"):
            name = os.path.basename(word)
            made = ["%s_%s-1_%s.deb" % (p, version, arch)
                    for p in ("libqor-pos-sdk-core1", "libqor-pos-sdk-core-dev", "qor-pos-sdk-tools")]
            if name not in made:
                fail("the README installs %s; cpack makes %s" % (name, ", ".join(made)))
            continue
        installed = subprocess.run(["dpkg-query", "-W", word], capture_output=True).returncode == 0
        known = installed or subprocess.run(["apt-cache", "show", word], capture_output=True).returncode == 0
        if not known and have_lists:
            fail("apt knows no package " + word)


def make_view(scratch):
    """The clone as the README's commands see it, with build/dev the build under test.
    The bindings are copied: pip builds in the tree it installs from."""
    view = os.path.join(scratch, "clone")
    os.makedirs(os.path.join(view, "build"))
    for entry in os.listdir(source):
        if entry in ("build", ".git"):
            continue
        if entry == "bindings":
            shutil.copytree(os.path.join(source, entry), os.path.join(view, entry), symlinks=True)
        else:
            os.symlink(os.path.join(source, entry), os.path.join(view, entry))
    os.symlink(build, os.path.join(view, "build", "dev"))
    return view


def run_block(view, home, start, commands):
    script = "set -eu\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + "\n".join(commands) + "\n"
    environment = dict(os.environ, HOME=home, QOR_JOBS="2", PIP_CONFIG_FILE="/dev/null")
    for name in [n for n in environment if n.startswith("PIP_") and n != "PIP_CONFIG_FILE"]:
        del environment[name]
    environment.pop("QOR_POS_SDK_LIBRARY", None)
    limit = 1200 if any(c.startswith("bash scripts/run-main.sh") for c in commands) else 180
    print("--- README line %d: %s" % (start, " / ".join(c.split("\n")[0] for c in commands)), flush=True)
    try:
        result = subprocess.run(["bash", "-c", script], cwd=view, env=environment, capture_output=True,
                                text=True, errors="replace", timeout=limit)
    except subprocess.TimeoutExpired:
        return fail("README line %d: the block ran longer than %d s" % (start, limit))
    output = result.stdout + result.stderr
    if result.returncode != 0:
        print(output)
        return fail("README line %d: the block exited with %d" % (start, result.returncode))
    for command in commands:
        for pattern, parts in EXPECTED:
            if re.search(pattern, command):
                for part in parts:
                    if part not in output:
                        print(output)
                        fail("README line %d: '%s' does not show %s" % (start, command.split("\n")[0], part))


def main():
    counts = {}
    scratch = tempfile.mkdtemp(prefix="qor-readme.")
    try:
        view = make_view(scratch)
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        for start, lines in sh_blocks(os.path.join(source, "README.md")):
            to_run = []
            for command in commands_of(lines):
                action, first = policy(command)
                counts[action] = counts.get(action, 0) + 1
                if action is None:
                    fail("README line %d: a command this test does not know: %s" % (start, first))
                elif action == "script":
                    check_script(first)
                elif action == "skip":
                    check_skip(first)
                elif action == "apt":
                    check_apt(command)
                else:
                    to_run.append(command)
            if to_run:
                run_block(view, home, start, to_run)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("commands: " + ", ".join("%s %d" % (k or "unknown", v) for k, v in sorted(counts.items(), key=str)))
    if not counts.get("run"):
        fail("no README command was run")
    if failures:
        sys.exit(1)
    print("PASS")


main()
