#!/usr/bin/env python3
"""Checks the options and sub-commands that a README names for each program against that
program's --help.

Usage: readme_options_test.py README NAME=COMMAND...

NAME is how the README names a program (tolvane_job, scripts/demo, ...); COMMAND runs it (a path,
or words split on blanks). Each program's help is taken once, by COMMAND --help (any exit status).

What counts as named, in code spans and fenced code blocks only:
- a long option (--name, --name=VALUE, --name[=VALUE]) belongs to the program named last before it
  in the same paragraph or list item (in a code block: the program its line runs, else one named
  on an earlier line), or failing that to one named earlier there; an option with no program named
  before it fails the check, so that each option stays beside its program;
- in a span or line that begins with a program's name (a command), also its short options (-o)
  and the lower-case words between the name and the first option (sub-commands: `aws list`).
A program may be named with a path (`tools/tolvane_job`, `build/tools/tolvane_job`). Each must
appear in that program's help. Lines the README gains or loses change nothing here: the check
reads whatever the README holds.
"""
import re
import shlex
import subprocess
import sys

LONG = re.compile(r"(?<![\w-])--([a-z0-9][a-z0-9-]*)")
SHORT = re.compile(r"(?<![\w-])-([a-zA-Z])(?![\w-])")
WORD = re.compile(r"^[a-z][a-z0-9_]*$")


def blocks(text):
    """Paragraphs and list items (lists of lines), and fenced code blocks (marked True)."""
    out, current, fence = [], [], None
    for line in text.splitlines():
        if fence is not None:
            if line.strip().startswith("```"):
                out.append((True, fence))
                fence = None
            else:
                fence.append(line)
            continue
        if line.strip().startswith("```"):
            if current:
                out.append((False, current))
            current, fence = [], []
            continue
        starts_item = re.match(r"\s*([-*]|\d+\.)\s", line) is not None or line.startswith("#")
        if not line.strip() or starts_item:
            if current:
                out.append((False, current))
            current = []
        if line.strip():
            current.append(line)
    if current:
        out.append((False, current))
    return out


class Checker:
    def __init__(self, programs):
        self.programs = programs  # name -> command
        self.helps = {}
        self.names = sorted(programs, key=len, reverse=True)
        self.name_re = re.compile(
            r"(?<![\w.-])(" + "|".join(re.escape(n) for n in self.names) + r")(?![\w/-])"
        )
        self.problems = []
        self.checked = 0

    def help_of(self, name):
        if name not in self.helps:
            command = shlex.split(self.programs[name]) + ["--help"]
            try:
                run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, timeout=120)
                text = run.stdout.decode("utf-8", "replace")
            except (OSError, subprocess.TimeoutExpired) as e:
                self.problems.append(f"{name}: cannot run {' '.join(command)}: {e}")
                text = ""
            self.helps[name] = (
                set(LONG.findall(text)),
                set(SHORT.findall(text)),
                set(re.findall(r"[a-z][a-z0-9_]*", text)),
            )
        return self.helps[name]

    def check(self, name, kind, value, where, others=()):
        """`value` must be in the help of `name` or, for a long option, of one of `others` (the
        programs named earlier in the same paragraph)."""
        self.checked += 1
        for candidate in [name, *others]:
            longs, shorts, words = self.help_of(candidate)
            if value in {"long": longs, "short": shorts, "word": words}[kind]:
                return
        shown = {"long": "--" + value, "short": "-" + value, "word": value}[kind]
        self.problems.append(f"{where}: {name} {shown}: not in `{name} --help`")

    def command(self, span, where):
        """A span or code line that begins with a program's name: its short options and words."""
        m = self.name_re.match(span.strip())
        if not m:
            return
        name = m.group(1)
        tokens = span.strip()[m.end():].split()
        before_options = True
        for token in tokens:
            if token.startswith("-"):
                before_options = False
                s = SHORT.fullmatch(token)
                if s:
                    self.check(name, "short", s.group(1), where)
            elif before_options and WORD.match(token):
                self.check(name, "word", token, where)
            else:
                before_options = False

    def options(self, text, owners, where):
        """Long options in `text`: each of the last of `owners` (the programs named so far in the
        paragraph), or else of an earlier one."""
        for m in LONG.finditer(text):
            if not owners:
                self.problems.append(
                    f"{where}: --{m.group(1)} is named with no program before it")
            else:
                self.check(owners[-1], "long", m.group(1), where, reversed(owners[:-1]))

    def run(self, readme):
        text = open(readme, encoding="utf-8").read()
        all_lines = text.splitlines()
        for is_code, lines in blocks(text):
            first = all_lines.index(lines[0]) + 1 if lines else 0
            owners = []  # the programs named so far in this paragraph or block, in order
            if is_code:
                where = f"{readme} (code block at line {first})"
                for line in lines:
                    named = self.name_re.findall(line)
                    # A command line's options are those of the program it runs.
                    self.command(line, where)
                    self.options(line, owners + named[:1], where)
                    owners += named
                continue
            para = " ".join(lines)
            where = f"{readme}:{first}: \"{para[:50]}...\""
            # Plain text names programs; spans name programs, options and commands.
            pos = 0
            for m in re.finditer(r"`([^`]+)`", para):
                owners += self.name_re.findall(para[pos : m.start()])
                span = m.group(1)
                self.command(span, where)
                start = self.name_re.match(span.strip())
                if start:
                    owners.append(start.group(1))
                self.options(span, owners, where)
                owners += self.name_re.findall(span)[1 if start else 0 :]
                pos = m.end()
        return self.problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    programs = {}
    for arg in argv[2:]:
        name, _, command = arg.partition("=")
        programs[name] = command
    checker = Checker(programs)
    problems = checker.run(argv[1])
    for p in problems:
        print(p)
    print(f"{checker.checked} names checked against {len(checker.helps)} programs' help, "
          f"{len(problems)} problems")
    if checker.checked == 0:
        print("the README names no option of any program: is it the right file?")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
