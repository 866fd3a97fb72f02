#!/usr/bin/env python3
"""Runs the examples of the manual's pages and compares what they print.

A page's fenced blocks are of three kinds, by their info string:

  console       a terminal session: each line starting with "$ " is a command (a line
                ending in a backslash goes on on the next), the lines after it are what it
                prints: its stdout, then its stderr. The command runs and its output must
                match. In the shown output:
                  <wall>   a wall-clock figure (a number that changes from run to run)
                  <path>   a path that depends on the machine (one word)
                  <...>    within a line: any text; alone on a line: any number of lines
                  [exit N] as the last line: the command exits N (else it must exit 0)
  sh            commands that are run (they must exit 0) but whose output is not shown
  sh not-run    commands shown, never run: the text beside the block says why (a board,
                a cluster, a terminal of one's own)

Any other block (text, toml, json, ...) is not a command. A block in a shell language
not named above is an error, so that no example escapes the check.

Every page runs in a scratch folder of its own that looks like the source tree: its
entries are links to the source tree's, `build` is a link to the build tree, and
`scenarios` is a copy (its image paths, "../build/firmware/...", resolve through the
scratch folder's `build`). The blocks of one page run in order in that folder, so one
block can use a file an earlier one wrote; the build tree's bin/ comes first on PATH, and
GDB_PORT is a free TCP port for an example that serves a debugger.

Exit status: 0 when every example of every page matched, 1 otherwise (each mismatch is
shown as a diff, with the page and line of its block), 2 for a page the checker cannot
read.

--options PAGE checks instead that every `linksim SUB` table of PAGE (a table after a
line `<!-- options: linksim SUB -->`) lists exactly the options that `linksim SUB --help`
shows, each with the value form and default the help shows.
"""
import argparse
import difflib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

COMMAND_TIMEOUT_S = 120
SHELL_LANGUAGES = {"sh", "bash", "shell", "console", "shell-session", "zsh"}


class PageError(Exception):
    pass


def fenced_blocks(text):
    """(line number of the opening fence, info string, lines) of each fenced block."""
    blocks, lines = [], text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^(```+|~~~+)\s*(.*)$", lines[i])
        if not m:
            i += 1
            continue
        fence, info, start = m.group(1), m.group(2).strip(), i + 1
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise PageError(f"line {start}: a fenced block that is never closed")
        blocks.append((start, info, body))
        i += 1
    return blocks


def console_steps(body, first_line):
    """(line number, command, expected output lines) of each command of a console block."""
    steps, i = [], 0
    while i < len(body):
        if not body[i].startswith("$ "):
            raise PageError(f"line {first_line + 1 + i}: a console block's text before its first command")
        at, command = first_line + 1 + i, [body[i][2:]]
        while command[-1].endswith("\\") and i + 1 < len(body):
            i += 1
            command.append(body[i])
        i += 1
        shown = []
        while i < len(body) and not body[i].startswith("$ "):
            shown.append(body[i])
            i += 1
        steps.append((at, "\n".join(command), shown))
    return steps


MARKERS = {"<wall>": r"[0-9]+(?:\.[0-9]+)?", "<path>": r"\S+", "<...>": r".*?"}
MARKER_RE = re.compile("|".join(re.escape(m) for m in MARKERS))


def line_pattern(line):
    parts, last = [], 0
    for m in MARKER_RE.finditer(line):
        parts.append(re.escape(line[last:m.start()]))
        parts.append(MARKERS[m.group(0)])
        last = m.end()
    parts.append(re.escape(line[last:]))
    return "".join(parts)


def expected_exit(shown):
    if shown and (m := re.fullmatch(r"\[exit (\d+)\]", shown[-1])):
        return int(m.group(1)), shown[:-1]
    return 0, shown


def matches(shown, output_lines):
    """Whether the output lines are what the shown lines describe (markers as above)."""
    pattern = "".join(r"(?:[^\n]*\n)*?" if line == "<...>" else line_pattern(line) + r"\n" for line in shown)
    text = "".join(line + "\n" for line in output_lines)
    return re.fullmatch(pattern, text) is not None


def normalised(output):
    lines = [line.rstrip() for line in output.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def scratch_tree(source, build):
    """A folder that looks like the source tree, with build/ the build tree (see above)."""
    root = tempfile.mkdtemp(prefix="linkbench-docs-")
    source = os.path.abspath(source)
    for entry in os.listdir(source):
        if entry in (".git", "build", "scenarios"):
            continue
        os.symlink(os.path.join(source, entry), os.path.join(root, entry))
    shutil.copytree(os.path.join(source, "scenarios"), os.path.join(root, "scenarios"))
    os.symlink(os.path.abspath(build), os.path.join(root, "build"))
    return root


def free_port():
    """A TCP port nothing listens on now, for a page's debugger example ($GDB_PORT): a
    fixed one would meet the same page run at the same time from another build tree."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(command, cwd, env):
    """Exit status and output (stdout, then stderr: through pipes the two would interleave
    by the programs' buffering, not as a terminal shows them). The output goes to files,
    so that a command that leaves a process running in the background (`... &`) ends
    when its shell does."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            code = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=COMMAND_TIMEOUT_S).returncode
        except subprocess.TimeoutExpired:
            return None, f"(no end after {COMMAND_TIMEOUT_S} s)"
        out.seek(0)
        err.seek(0)
        return code, (out.read() + err.read()).decode("utf-8", "backslashreplace")


def check_page(page, source, build, verbose):
    """Runs the page's examples; returns the number of failures (each one is printed)."""
    with open(page, encoding="utf-8") as f:
        blocks = fenced_blocks(f.read())
    root = scratch_tree(source, build)
    env = dict(os.environ, PATH=os.path.join(os.path.abspath(build), "bin") + os.pathsep + os.environ["PATH"],
               GDB_PORT=str(free_port()))
    failures = 0
    try:
        for line, info, body in blocks:
            words = info.split()
            language = words[0] if words else ""
            if language not in SHELL_LANGUAGES:
                continue
            if language == "sh" and words[1:2] == ["not-run"]:
                continue
            if language == "sh" and len(words) == 1:
                steps = [(line, "set -e\n" + "\n".join(body), None)]
            elif language == "console" and len(words) == 1:
                steps = console_steps(body, line)
            else:
                raise PageError(f"line {line}: a ```{info} block: write console, sh or sh not-run")
            for at, command, shown in steps:
                if verbose:
                    print(f"{page}:{at}: {command.splitlines()[0]}", flush=True)
                code, output = run(command, root, env)
                if shown is None:
                    if code != 0:
                        failures += 1
                        print(f"{page}:{at}: the block exits {code}:\n{output}")
                    continue
                want_code, want = expected_exit([line.rstrip() for line in shown])
                got = normalised(output)
                if code == want_code and matches(want, got):
                    continue
                # In the diff, a printed line that a marked line of the page matches is
                # shown as that line, so that only the real differences stand out.
                marked = [line for line in want if MARKER_RE.search(line) and line != "<...>"]
                got = [next((m for m in marked if re.fullmatch(line_pattern(m), g)), g) for g in got]
                failures += 1
                print(f"{page}:{at}: `{command.splitlines()[0]}` exits {code} (the page shows {want_code})"
                      if code != want_code else f"{page}:{at}: `{command.splitlines()[0]}` prints otherwise:")
                for d in difflib.unified_diff(want, got, "shown on the page", "printed", lineterm="", n=2):
                    print("    " + d)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return failures


# ---- Option tables against --help ----

def help_options(linksim, sub):
    """{option: ({value forms it may be given as}, default)} of `linksim SUB --help`.

    CLI11's layout: "  --seconds SECONDS   Simulated seconds to run, 1e-6 to 3600 (default 5)",
    the description on the next line when the names are long. The value form is the
    value's first word, with " ..." when the description calls the option repeatable; the
    default is CLI11's "=X" after the value or the description's "default X"."""
    done = subprocess.run([linksim, *sub.split(), "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=30)
    if done.returncode != 0:
        raise PageError(f"`linksim {sub} --help` exits {done.returncode}")
    lines = done.stdout.decode().split("\n")
    options = {}
    for i, line in enumerate(lines):
        m = re.match(r"^  (-\S+)((?: \S+)*)(?: {2,}(.*))?$", line)
        if not m:
            continue
        names = [n.lstrip("!").split("{")[0] for n in m.group(1).split(",")]
        value, description = m.group(2).strip(), m.group(3)
        if description is None and i + 1 < len(lines) and lines[i + 1].startswith(" " * 8):
            description = lines[i + 1].strip()
        description = description or ""
        if value.endswith(" ..."):
            value = value[: -len(" ...")]  # CLI11's mark of an option that takes several values
        form = re.match(r"[^=\s]*(?:=[A-Z][\w,.\]]*)?", value).group(0)
        default = d.group(1) if (d := re.search(r"=(\S+)$", value[len(form):])) else ""
        if not default and (d := re.search(r"\bdefault ([^\s;:)]+)", description)):
            default = d.group(1)
        repeat = " ..." if "repeatable" in description else ""
        # CLI11 writes a validator's name after the type's, with the same ":" that a
        # type name such as NODE:PORT holds: the table may give the form either way.
        forms = {form + repeat, form.split(":")[0] + repeat} if form else {""}
        for name in names:
            if name.startswith("--") and name not in ("--help", "--version"):
                options[name] = (forms, default)
    return options


def table_options(lines, start):
    """{option: (value form, default)} of the table that follows lines[start]."""
    rows, i = {}, start + 1
    while i < len(lines) and not lines[i].startswith("|"):
        i += 1
    header = [c.strip().lower() for c in lines[i].strip().strip("|").split("|")]
    if header[:3] != ["option", "value", "default"]:
        raise PageError(f"line {i + 1}: an options table starts with | option | value | default |")
    i += 2
    while i < len(lines) and lines[i].startswith("|"):
        cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
        unquote = lambda c: "" if c in ("", "-") else c.strip("`")
        for name in re.findall(r"`(--[\w-]+)`", cells[0]):
            rows[name] = (unquote(cells[1]), unquote(cells[2]))
        i += 1
    return rows


def check_options(page, linksim):
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    failures, seen = 0, 0
    for n, line in enumerate(lines):
        m = re.match(r"^<!-- options: linksim ([\w ]+?) -->$", line.strip())
        if not m:
            continue
        sub, seen = m.group(1), seen + 1
        shown, documented = help_options(linksim, sub), table_options(lines, n)
        for name in sorted(shown.keys() | documented.keys()):
            where = f"{page}:{n + 1}: linksim {sub} {name}"
            if name not in documented:
                print(f"{where}: in --help, not in the table")
            elif name not in shown:
                print(f"{where}: in the table, not in --help")
            elif documented[name][0] not in shown[name][0] or documented[name][1] != shown[name][1]:
                print(f"{where}: --help shows value {' or '.join(sorted(shown[name][0])) or '-'}, "
                      f"default {shown[name][1] or '-'}; the table value {documented[name][0] or '-'}, "
                      f"default {documented[name][1] or '-'}")
            else:
                continue
            failures += 1
    if seen == 0:
        raise PageError(f"{page}: no <!-- options: linksim SUB --> table")
    return failures


def main():
    parser = argparse.ArgumentParser(description="Run the manual's examples and compare their output.")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--build", required=True, help="the build tree (its bin/ and firmware/)")
    parser.add_argument("--options", action="store_true", help="check the option tables against --help instead")
    parser.add_argument("-v", "--verbose", action="store_true", help="name each command as it runs")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    failures = 0
    for page in args.pages:
        try:
            if args.options:
                failures += check_options(page, os.path.join(args.build, "bin", "linksim"))
            else:
                failures += check_page(page, args.source, args.build, args.verbose)
        except (PageError, OSError) as e:
            print(f"check_docs: {page}: {e}", file=sys.stderr)
            return 2
    if failures:
        print(f"{failures} example(s) or option(s) differ from the program")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
