#!/usr/bin/env python3
"""Runs the examples of the manuals whose output they show, and compares.

Usage: scripts/check-doc-examples.py BUILD_DIR [FILE.md ...]
       (default: README.md and every docs/*.md)

An example is checked when its fenced block has the info string `console`:

    ```console
    $ quarn-host -e "SELECT mask_pan('4111111111111111') AS pan"
    +------------------+
    ...
    ```

Each line that starts with `$ ` is a command (a line ending in a backslash
goes on on the next one, and so do the lines after it that start with `> `,
as a shell shows them; the `> ` is not part of the command); the lines
after it, up to the next command or the end of the block, are what it must
print, standard output and standard error together, in order. A line
`...` stands for any lines (none included); within a line, `...` stands for
any text, for what differs from run to run (a port, a time stamp, a PID);
trailing blanks are not compared. The commands of one file run in order, in
one scratch folder of their own that is their current folder and HOME, with
the build's bin/ first on PATH (so `quarn-host` is the built one, with the
build's plug-ins) and /usr/share/quarn/ read as the build's share/quarn/ (the
files the package installs there). The scratch folder holds `build`, a link to the build
folder, and `examples`, a link to the tree's examples/, so that a command
written as it runs from the tree's root (`build/bin/test-directory start
slapd examples/dirgate_demo.ldif`) runs as written. A test directory that an
example started in the scratch folder and left running is stopped when the
file's examples end. Every other fenced block is left alone.

Exits 0 when every checked example printed what its manual says, 1 otherwise
(each difference is shown), 2 on bad usage.
"""
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMAND_LIMIT_S = 120
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def examples(path):
    """(line number, command, expected lines) of each command in `path`."""
    found = []
    block = None
    with open(path, encoding="utf-8") as text:
        lines = text.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(\s*)```(\S*)\s*$", line)
        if block is None:
            if fence and fence.group(2) == "console":
                block = []
        elif fence and fence.group(2) == "":
            current = None
            for number, entry in block:
                if entry.startswith("$ "):
                    current = [number, entry[2:], []]
                    found.append(current)
                elif current is not None and current[1].endswith("\\"):
                    current[1] = current[1] + "\n" + (
                        entry[2:] if entry.startswith("> ") else entry)
                elif (current is not None and not current[2] and
                      entry.startswith("> ")):
                    current[1] += "\n" + entry[2:]
                elif current is not None:
                    current[2].append(entry)
            block = None
        else:
            block.append((i + 1, line))
        i += 1
    return found


def line_matches(expected, actual):
    """Whether one line fits, where `...` within it is any text."""
    if "..." not in expected:
        return expected == actual
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual, re.DOTALL) is not None


def matches(expected, actual):
    """Whether `actual` lines fit `expected`, where `...` is any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:])
                   for k in range(len(actual) + 1))
    return bool(actual) and line_matches(expected[0], actual[0]) and matches(
        expected[1:], actual[1:])


def stop_directories(scratch, build):
    """Stops the test directories left running under `scratch`."""
    tool = os.path.join(build, "bin", "test-directory")
    # os.walk does not enter the links to the build and examples folders.
    for folder, _, names in os.walk(scratch):
        if "test-directory.pid" in names:
            subprocess.run([tool, "stop", folder], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)


def run_file(path, build):
    failures = 0
    checked = examples(path)
    if not checked:
        return 0, 0
    scratch = tempfile.mkdtemp(prefix="quarn-doc-")
    env = dict(os.environ)
    env["PATH"] = os.path.join(build, "bin") + os.pathsep + env["PATH"]
    env["HOME"] = scratch
    share = os.path.join(build, "share", "quarn") + "/"
    os.symlink(build, os.path.join(scratch, "build"))
    os.symlink(os.path.join(ROOT, "examples"),
               os.path.join(scratch, "examples"))
    try:
        for number, command, expected in checked:
            script = command.replace("/usr/share/quarn/", share)
            try:
                done = subprocess.run(["bash", "-c", script], cwd=scratch,
                                      env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT,
                                      timeout=COMMAND_LIMIT_S)
                out = done.stdout.decode("utf-8", "replace")
            except subprocess.TimeoutExpired:
                out = "(did not end within %d s)\n" % COMMAND_LIMIT_S
            actual = [l.rstrip() for l in out.split("\n")]
            while actual and actual[-1] == "":
                actual.pop()
            want = [l.rstrip() for l in expected]
            while want and want[-1] == "":
                want.pop()
            if not matches(want, actual):
                failures += 1
                print("%s:%d: `%s` printed something else:" %
                      (path, number, command.split("\n")[0]))
                for d in difflib.unified_diff(want, actual, "manual",
                                              "printed", lineterm=""):
                    print("    " + d)
    finally:
        stop_directories(scratch, build)
        shutil.rmtree(scratch, ignore_errors=True)
    return len(checked), failures


def main(argv):
    if len(argv) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    build = os.path.abspath(argv[1])
    files = argv[2:] or [os.path.join(ROOT, "README.md")] + sorted(
        glob.glob(os.path.join(ROOT, "docs", "*.md")))
    total = failed = 0
    for path in files:
        n, f = run_file(path, build)
        total += n
        failed += f
    print("doc examples: %d checked, %d differ" % (total, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
