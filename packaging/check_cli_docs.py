#!/usr/bin/python3
"""Checks the manual page and the bash completion against the program's own command table.

The table is read from the program itself (`darorod help` and `darorod help <command>`), so a flag
added to, renamed in or removed from the parser without the same change in the page or the
completion fails here. Every option must name its environment variable in the help, and the page
must name every variable that the program reads (those that follow the DAROROD_<OPTION> rule
through the rule's own entry) and render without warnings.

usage: check_cli_docs.py --bin BUILD/darorod --man BUILD/packaging/darorod.1
                         --completion packaging/darorod.bash --source-dir .
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

OPTION_NAME = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")


@dataclass
class Option:
    names: list  # every spelling, "--no-" forms included
    placeholder: str | None  # "<cloud>" without the brackets; None for a switch
    env: str | None = None


@dataclass
class Table:
    commands: list = field(default_factory=list)
    global_options: list = field(default_factory=list)
    options: dict = field(default_factory=dict)  # command -> [Option]


def help_text(binary, *args):
    # Help goes to the error stream and exits with status 0.
    r = subprocess.run([binary, "help", *args], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise SystemExit(f"`darorod help {' '.join(args)}` exited with {r.returncode}: {r.stderr}")
    return r.stderr


# An option's first line: two spaces and a short name, or six spaces and a long one; descriptions
# and their continuation lines start further right.
OPTION_LINE = re.compile(r"^(?:  -[^-\s]|      --\S)")


def option_names(spec):
    """The spellings in "-f, --[no-]foreground" or "-c, --cloudurl <cloud>"."""
    names = []
    for word in re.sub(r"<[^>]*>", "", spec).replace(",", " ").split():
        if word.startswith("--[no-]"):
            names += ["--" + word[7:], "--no-" + word[7:]]
        elif word.startswith("-"):
            names.append(word)
    return names


def parse_option_lines(text):
    """Options of one help screen, in the groups whose titles end with "options:". An option reads
    "  -c, --cloudurl <cloud>    Cloud url ... (required) [env: DAROROD_CLOUDURL]", its description
    possibly on the next lines."""
    options = []
    in_options = False
    current = None  # [spec, description]
    entries = []
    for line in text.splitlines():
        if line.rstrip().endswith(":") and not line.startswith(" "):
            in_options = line.lower().rstrip().endswith("options:")
            current = None
            continue
        if not in_options or not line.strip():
            current = None
            continue
        if OPTION_LINE.match(line):
            spec, _, description = line.strip().partition("  ")
            current = [spec, description.strip()]
            entries.append(current)
        elif current is not None and line.startswith(" "):
            current[1] += " " + line.strip()
    for spec, description in entries:
        placeholder = re.search(r"<([^>]*)>", spec)
        env = re.search(r"\[env: (\w+)\]", description)
        options.append(Option(option_names(spec), placeholder.group(1) if placeholder else None,
                              env.group(1) if env else None))
    return options


def read_table(binary):
    top = help_text(binary)
    table = Table()
    in_subcommands = False
    for line in top.splitlines():
        if line.startswith("Subcommands:"):
            in_subcommands = True
        elif in_subcommands and line.startswith("  ") and line.strip():
            table.commands.append(line.split()[0])
        elif in_subcommands and not line.strip():
            in_subcommands = False
    table.global_options = parse_option_lines(top)
    for command in table.commands:
        if command != "help":
            table.options[command] = parse_option_lines(help_text(binary, command))
    if not table.commands or not table.options:
        raise SystemExit("could not read the command table from the help output:\n" + top)
    return table


def all_names(options, skip=()):
    return {n for o in options for n in o.names if n not in skip}


# ---------------------------------------------------------------------------- manual page


def render_man(man_path):
    """The page as plain text, wide enough that no tag line wraps, plus any formatter warnings."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="250", MAN_KEEP_FORMATTING="")
    r = subprocess.run(["man", "--warnings", "-l", str(man_path)], capture_output=True, text=True, env=env,
                       timeout=60)
    text = r.stdout
    # Hyphens and minus signs come out as Unicode; backspace overstrikes as bold or underline.
    text = re.sub(r".\x08", "", text).replace("\u2010", "-").replace("\u2212", "-")
    return text, r.returncode, r.stderr


def man_sections(text):
    """{section: {subsection: [tag lines]}}; tags are the 7-column-indented lines of .TP entries."""
    sections = {}
    section = subsection = None
    for line in text.splitlines():
        if re.match(r"^\S", line):
            section, subsection = line.strip(), ""
            sections.setdefault(section, {}).setdefault(subsection, [])
        elif re.match(r"^   \S", line) and section is not None:
            subsection = line.strip()
            sections[section].setdefault(subsection, [])
        elif re.match(r"^       \S", line) and section is not None:
            sections[section][subsection].append(line.strip())
    return sections


def check_option_tags(where, tags, options, skip, failures):
    documented = {}
    for tag in tags:
        names = OPTION_NAME.findall(tag)
        if not names:
            continue
        # The argument is what follows the last option name.
        last = tag.rfind(names[-1]) + len(names[-1])
        argument = tag[last:].strip() or None
        for n in names:
            documented[n] = argument
    expected = all_names(options, skip)
    for n in sorted(expected - documented.keys()):
        failures.append(f"man page, {where}: option {n} of the command table is not documented")
    for n in sorted(documented.keys() - expected):
        failures.append(f"man page, {where}: documents {n}, which the command table does not have")
    for o in options:
        for n in o.names:
            if n in documented and n not in skip and documented[n] != o.placeholder:
                failures.append(f"man page, {where}: {n} is shown with argument {documented[n]!r}, "
                                f"the command table has {o.placeholder!r}")


def environment_names_in_source(source_dir):
    """Every variable the program reads by name: getenv("X") and the parser's envname("X")."""
    pattern = re.compile(r'(?:getenv|envname)\(\s*"([A-Za-z_][A-Za-z0-9_]*)"')
    skip_dirs = {"tests", "testsupport", "bench", "lab", ".git"}
    names = set()
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if d not in skip_dirs and not d.startswith("build")]
        for f in files:
            if f.endswith((".cpp", ".h")):
                names.update(pattern.findall(Path(root, f).read_text(errors="replace")))
    return names


RULE_TAG = "DAROROD_OPTION"  # how the page's ENVIRONMENT section shows the rule


def derived_variable(name):
    return "DAROROD_" + name.lstrip("-").upper().replace("-", "_")


def check_man(man_path, table, source_dir, failures):
    text, status, warnings = render_man(man_path)
    if status != 0 or warnings.strip():
        failures.append(f"man page: `man --warnings -l` exited with {status}: {warnings.strip()}")
    if shutil.which("mandoc"):
        r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(man_path)], capture_output=True,
                           text=True)
        if r.returncode != 0:
            failures.append("man page: mandoc lint: " + (r.stdout + r.stderr).strip())
    sections = man_sections(text)
    for required in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS",
                     "FILES"):
        if required not in sections:
            failures.append(f"man page: no {required} section")
    if failures:
        return

    documented_commands = {t.split()[0] for t in sections["COMMANDS"][""]}
    if documented_commands != set(table.commands):
        failures.append(f"man page: COMMANDS lists {sorted(documented_commands)}, "
                        f"the program has {sorted(table.commands)}")

    options = sections["OPTIONS"]
    check_option_tags("Global options", options.get("Global options", []), table.global_options, (), failures)
    for command, opts in table.options.items():
        title = f"Options of {command}"
        if title not in options:
            failures.append(f"man page: no subsection {title!r}")
            continue
        # -h/--help belongs to every command; the page describes it once, among the global options.
        check_option_tags(title, options[title], opts, ("-h", "--help"), failures)

    env_documented = set()
    for tag in sections["ENVIRONMENT"][""]:
        env_documented.update(n.strip() for n in tag.split(","))
    # Every flag has a variable. Those named by the rule (DAROROD_ and the long name in upper case,
    # "-" as "_") are covered by the page's entry for the rule; any other must have its own.
    ruled = set()
    if RULE_TAG in env_documented:
        ruled = {derived_variable(n) for opts in table.options.values() for o in opts for n in o.names}
    for command, opts in table.options.items():
        for o in opts:
            if not o.env and not set(o.names) & {"-h", "--help"}:
                failures.append(f"help of {command}: {'/'.join(o.names)} names no environment variable")
    env_needed = {o.env for opts in table.options.values() for o in opts if o.env}
    env_needed |= environment_names_in_source(source_dir)
    for name in sorted(env_needed - env_documented - ruled):
        failures.append(f"man page: environment variable {name} is read by the program but not documented")


# ---------------------------------------------------------------------------- completion


def complete_all(completion, cases, cwd):
    """COMPREPLY for each command line in `cases`, the cursor at the end of its last word; one bash
    process answers them all."""
    script = r"""
source "$1"
while IFS=$'\x1f' read -r -a COMP_WORDS; do
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _darorod
  printf '%s\n' "${COMPREPLY[@]}"
  printf '\x1e\n'
done
"""
    # An empty last word must survive `read -a`: every case ends with a separator.
    stdin = "".join("\x1f".join(words) + "\x1f\n" for words in cases)
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", str(completion)], input=stdin,
                       capture_output=True, text=True, cwd=cwd, timeout=60)
    if r.returncode != 0 or r.stderr:
        raise SystemExit(f"completion script failed: {r.stderr.strip()}")
    answers = r.stdout.split("\x1e\n")[:-1]
    return [{w for w in a.splitlines() if w} for a in answers]


def check_completion(completion, table, failures):
    cases = []  # (words, wanted)
    cases.append((["darorod", ""], table.commands))
    cases.append((["darorod", "-"], all_names(table.global_options)))
    cases.append((["darorod", "help", ""], [c for c in table.commands if c != "help"]))
    for command, opts in table.options.items():
        names = all_names(opts)
        cases.append((["darorod", command, "-"], names))
        cases.append((["darorod", command, "-v", "--"], {n for n in names if n.startswith("--")}))
        # After an option that takes a value no option is offered; after a switch they all are.
        for o in opts:
            for n in o.names:
                if o.placeholder is None:
                    cases.append((["darorod", command, n, "-"], names))
                elif n in ("--logfile", "--ready-file", "--cacert", "--config", "--api-token-file"):
                    cases.append((["darorod", command, n, ""], ["session.log"]))
                    cases.append((["darorod", command, n, "=", "sess"], ["session.log"]))
                elif n in ("-C", "--bdstatuscode"):
                    cases.append((["darorod", command, n, ""], ["403"]))
                elif n == "--outgoingproxyauth":
                    cases.append((["darorod", command, n, ""], ["any", "basic", "negotiate", "ntlm"]))
                    cases.append((["darorod", command, n, "n"], ["negotiate", "ntlm"]))
                elif n == "--log-format":
                    cases.append((["darorod", command, n, ""], ["json", "text"]))
                    cases.append((["darorod", command, n, "=", "j"], ["json"]))
                else:
                    cases.append((["darorod", command, n, ""], []))
    with tempfile.TemporaryDirectory() as cwd:
        Path(cwd, "session.log").touch()
        answers = complete_all(completion, [words for words, _ in cases], cwd)
    for (words, want), got in zip(cases, answers):
        want = set(want)
        if got != want:
            failures.append(f"completion of {' '.join(words)!r}: missing {sorted(want - got)}, "
                            f"unexpected {sorted(got - want)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--completion", required=True)
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()

    table = read_table(args.bin)
    failures = []
    check_man(Path(args.man), table, Path(args.source_dir), failures)
    check_completion(Path(args.completion).resolve(), table, failures)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    count = sum(len(o) for o in table.options.values())
    print(f"man page and completion match the command table ({len(table.commands)} commands, {count} options)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
