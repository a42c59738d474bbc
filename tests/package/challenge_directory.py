"""The challenge directory tells the truth about its build, says what its
author set, and works wherever the organizer puts it.

usage: challenge_directory.py CHALLENGE_DIR ANSWER_FILE [BEHAVIOUR OPTIONS...]

BEHAVIOUR is one of:
  folder (the default): the built folder.  Its flag, read back with a real
    YAML parser, is the configured answer byte for byte; it passes ctfcli's
    lint rules (required fields, every listed file and the solution document
    exist, no listed file holds the flag's lead in its printable strings);
    the default settings are neutral (no author, no attribution, the archive
    alone handed out); its description tells players how to run the file and
    which accepted token is the flag, and names nothing of the mechanism;
    nothing but challenge.yml and the writeup holds a trace of the answer;
    the archive is reproducible and unpacks to a checker that accepts the
    answer; the health check works when run from the folder.
  settings --dist-inputs FILE --work DIR: a table of the author's settings
    (cache variables, an author's YAML file, both) and the keys challenge.yml
    then holds, each written by the dist step run again from the build
    tree's inputs with those settings.
  refusals --dist-inputs FILE --work DIR --source DIR [--cmake-arg ARG...]:
    a table of settings the dist step refuses, each with its message and
    leaving the last challenge directory as it was; and configuring refuses
    a bad setting before anything is built.
  travels: the folder copied alone to a scratch folder runs its
    health check with no arguments; without its solver the check fails with
    one line.
  health_check_arguments --work DIR --version VERSION: bare file names are
    files in the current folder, not commands on PATH; --help and --version
    answer, even among ctfcli's options.
  health_check_proofs --work DIR --variants PATH: a table of folders changed
    after the build (the flag, the archive swapped for another answer's, a
    digest, the sums, a solver that lies), each of which the health check
    run in the folder refuses, naming what broke; and the build's own call,
    given a checker of another answer, refuses it.
"""
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

import yaml

challenge, answer_file = sys.argv[1], sys.argv[2]
behaviour = sys.argv[3] if len(sys.argv) > 3 else "folder"
options = {}
cmake_args = []
rest = sys.argv[4:]
while rest:
    name, value, rest = rest[0], rest[1], rest[2:]
    if name == "--cmake-arg":
        cmake_args.append(value)
    else:
        options[name.lstrip("-")] = value
answer = open(answer_file, "rb").read()
failures = []
# The files the dist step makes that a player may be handed.
PLAYER_FILES = {"checker", "checker.tar.gz", "SHA256SUMS"}


def check(condition, message):
    if not condition:
        failures.append(message)


def finish(what):
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print(f"ok   {what}")
    sys.exit(1 if failures else 0)


def traces(data):
    """Which pieces of the answer a file's bytes hold."""
    found = []
    pieces = {"lead": answer[:5], "tail": answer[37:]}
    for w in range(4):
        pieces[f"body word {w + 1}"] = answer[5 + 8 * w : 13 + 8 * w]
    for i in range(len(answer) - 5):
        pieces[f"the run at {i}"] = answer[i : i + 6]
    return [name for name, piece in pieces.items() if piece in data]


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def read_challenge(folder):
    """challenge.yml as ctfcli reads it, each top-level key once: a YAML
    parser would quietly keep the last of two."""
    text = open(os.path.join(folder, "challenge.yml"), "rb").read()
    keys = re.findall(rb"^([A-Za-z_][A-Za-z0-9_]*)[ \t]*:", text, re.MULTILINE)
    twice = sorted({key.decode() for key in keys if keys.count(key) > 1})
    check(not twice, f"{folder}/challenge.yml has the keys {twice} twice")
    return yaml.safe_load(text)


def ctfcli_lint(folder, described, where):
    """ctfcli 0.1.8's lint: the required fields (value may be left out for a
    dynamic challenge), the listed files and the solution exist, and no
    listed file holds the flag's lead in its printable strings."""
    for field in ("name", "author", "category", "description", "attribution", "value"):
        if field == "value" and described.get("type") == "dynamic":
            continue
        check(described.get(field) is not None, f"{where}: ctfcli's lint wants the field {field}")
    lead = answer[:5]
    for name in described.get("files") or []:
        path = os.path.join(folder, name)
        check(os.path.isfile(path), f"{where}: files: {name} does not exist")
        if os.path.isfile(path):
            strings = re.findall(rb"[\x20-\x7e\t]{4,}", open(path, "rb").read())
            check(not any(lead in s for s in strings), f"{where}: {name}: its strings hold the flag's lead")
    solution = described.get("solution") or {}
    check(isinstance(solution, dict) and solution.get("state") == "hidden", f"{where}: solution: {solution!r}")
    path = solution.get("path", "") if isinstance(solution, dict) else ""
    check(os.path.isfile(os.path.join(folder, path)), f"{where}: solution: {path} does not exist")
    check(path not in (described.get("files") or []), f"{where}: the writeup is one of the player's files")


def run_dist(inputs, work, settings, author_yml=None):
    """The dist step run again from the build tree's inputs, into WORK/dist
    and WORK/challenge, with SETTINGS (cache variable -> value) in place of
    the tree's own.  The settings go through the same writer as a
    configured tree's, handed over as command-line definitions, so that
    their bytes reach it unquoted."""
    os.makedirs(work, exist_ok=True)
    if author_yml is not None:
        with open(os.path.join(work, "author.yml"), "w", newline="") as f:
            f.write(author_yml)
        settings = {**settings, "CHALLENGE_YML": os.path.join(work, "author.yml")}
    script = os.path.join(work, "case.cmake")
    with open(script, "w") as f:
        f.write(f"""cmake_minimum_required(VERSION 3.25)
include([==[{inputs}]==])
include("${{WRITER}}")
foreach(setting IN LISTS CHALLENGE_SETTINGS)
  if(DEFINED CASE_${{setting}})
    set(${{setting}} "${{CASE_${{setting}}}}")
  endif()
endforeach()
challenge_settings_write([==[{work}/settings.cmake]==])
file(WRITE [==[{work}/inputs.cmake]==] "include([==[{inputs}]==])
set(DIST [==[{work}/dist]==])
set(CHALLENGE [==[{work}/challenge]==])
include([==[{work}/settings.cmake]==])
")
""")
    cmake = options.get("cmake", "cmake")
    # The writer comes from the tree's sources, next to dist.cmake.
    package_sources = re.search(r"set\(PACKAGE_SOURCE_DIR \[=+\[(.*?)\]=+\]\)", open(inputs).read()).group(1)
    defines = [f"-DCASE_{name}={value}" for name, value in settings.items()]
    made = subprocess.run([cmake, *defines, f"-DWRITER={package_sources}/challenge_settings.cmake",
                           "-P", script], capture_output=True, text=True)
    if made.returncode != 0:
        return made
    return subprocess.run([cmake, f"-DINPUTS={work}/inputs.cmake", "-P", f"{package_sources}/dist.cmake"],
                          capture_output=True, text=True)


def folder():
    described = read_challenge(challenge)
    ctfcli_lint(challenge, described, "the folder")
    check(described.get("flags") == [answer.decode("ascii")], f"flags: {described.get('flags')!r}")

    # Neutral defaults: nobody's name, no byline, the archive alone (CTFd
    # gives each file a button; the bare file would lose its run bit).
    check(described.get("author") == "", f"author: {described.get('author')!r}")
    check(described.get("attribution") == "", f"attribution: {described.get('attribution')!r}")
    check(described.get("files") == ["checker.tar.gz"], f"files: {described.get('files')}")
    check((described.get("type"), described.get("value")) == ("standard", 500),
          f"type {described.get('type')!r}, value {described.get('value')!r}")
    # ctfcli runs a healthcheck only for a challenge with connection info.
    check("healthcheck" not in described, "challenge.yml names a healthcheck ctfcli cannot run")

    # The header says what wrote it, from what, how to change it and how to
    # install it with ctfcli as ctfcli works.
    header = open(os.path.join(challenge, "challenge.yml")).read().split("\nname:")[0]
    for phrase in ("tools/package/dist.cmake", "tools/package/challenge.yml.in", "ANSWER", "CHALLENGE_*",
                   "-DCHALLENGE_YML=", "ctf init", "from the project's root", "ctf challenge install FOLDER",
                   "./healthcheck.sh"):
        check(phrase in header, f"the header does not say {phrase!r}")

    # The checker accepts more than the flag (terms that cancel), so the text
    # players read must say how to run the file and which accepted token is
    # the flag, in their own terms, without naming the mechanism.
    description = " ".join(str(described.get("description", "")).split())
    for phrase in ("tar xzf checker.tar.gz ./checker", "four lower-case letters, `{`, 32 characters, four digits and `}`",
                   "accepts other tokens besides the flag", "four groups of eight",
                   "add up to zero (in 64-bit arithmetic)",
                   "the number of every group is zero by itself", "ends at its closing brace",
                   f"SHA-256 of checker.tar.gz: `{sha256(os.path.join(challenge, 'checker.tar.gz'))}`"):
        check(phrase in description, f"the description does not say {phrase!r}")
    for word in ("dwarf", "unwind", "r12", "word of the body"):
        check(word not in description.lower(), f"the description names {word!r}")

    solution_path = described["solution"]["path"]
    check(answer in open(os.path.join(challenge, solution_path), "rb").read(), "the writeup lacks the answer")

    # No trace anywhere a player could look: the listed files, the archive's
    # contents, and everything else in the folder but challenge.yml and the writeup.
    for root, _, names in os.walk(challenge):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, challenge)
            if relative in ("challenge.yml", solution_path):
                continue
            found = traces(open(path, "rb").read())
            check(not found, f"{relative} holds {', '.join(found[:3])}")

    checker = open(os.path.join(challenge, "checker"), "rb").read()
    with tarfile.open(os.path.join(challenge, "checker.tar.gz")) as archive:
        members = archive.getmembers()
        check([m.name for m in members] == ["checker"], f"archive members: {[m.name for m in members]}")
        member = members[0]
        check(member.mode == 0o755 and member.isfile(), f"archive mode {oct(member.mode)}")
        check((member.uid, member.gid, member.uname, member.gname) == (0, 0, "", ""),
              f"archive owner {member.uid}:{member.gid} {member.uname}:{member.gname}")
        check(member.mtime == int(os.environ.get("SOURCE_DATE_EPOCH", "0")), f"archive mtime {member.mtime}")
        check(archive.extractfile(member).read() == checker, "the archive's checker is not the checker")
        with tempfile.TemporaryDirectory() as scratch:
            archive.extractall(scratch)
            unpacked = os.path.join(scratch, "checker")
            check(os.access(unpacked, os.X_OK), "the unpacked checker cannot be run")
            run = subprocess.run([unpacked], input=answer + b"\n", capture_output=True)
            check(run.stdout == answer + b"\nyes \n1", f"the unpacked checker says {run.stdout[-8:]!r}")
    gzip_header = open(os.path.join(challenge, "checker.tar.gz"), "rb").read(10)
    check(gzip_header[3] & 0x08 == 0 and gzip_header[4:8] == b"\0\0\0\0", "the gzip header holds a name or a time")

    # Run from the folder, as an organizer does, with the options ctfcli passes.
    run = subprocess.run(["./healthcheck.sh", "--connection-info", "nc localhost 1337"],
                         cwd=challenge, capture_output=True, text=True)
    check(run.returncode == 0, f"the health check from the folder: {run.stderr.strip()}")
    finish(f"{challenge}: flag, defaults, header, description, archive, writeup and health check hold")


# The settings table: what the author sets, and what challenge.yml then says.
# "expect" holds keys and their values; "absent", keys it must not have.
SPECIAL = 'Quote " back\\slash ]=] ]==] $ ${x} @x@ ; semi # hash: colon \'single\' é'
AUTHOR_YML = """# The author's own keys.
author: From the file
description: |
  Mine, with the archive's digest: @ARCHIVE_SHA256@
hints:
  - content: Look at what runs after the throw
    cost: 10
  - A free one
tags:
- compact
- sequence
attempts: 5
"""
SETTINGS_CASES = [
    {"name": "the defaults", "settings": {},
     "expect": {"name": "Unwound Verdict", "author": "", "attribution": "", "category": "reversing",
                "value": 500, "type": "standard", "files": ["checker.tar.gz"], "state": "visible",
                "tags": ["x86-64", "static"],
                "topics": ["DWARF call-frame information", "C++ exception unwinding"]},
     "absent": ["extra", "hints", "healthcheck"]},
    {"name": "text settings keep every byte",
     "settings": {"CHALLENGE_NAME": SPECIAL, "CHALLENGE_AUTHOR": "A. Author \\ \"q\"",
                  "CHALLENGE_ATTRIBUTION": "Written by [A. Author](https://example.org/a)",
                  "CHALLENGE_CATEGORY": "rev: hard"},
     "expect": {"name": SPECIAL, "author": "A. Author \\ \"q\"",
                "attribution": "Written by [A. Author](https://example.org/a)", "category": "rev: hard"}},
    {"name": "a static value",
     "settings": {"CHALLENGE_VALUE": "123"},
     "expect": {"value": 123, "type": "standard"}, "absent": ["extra"]},
    {"name": "dynamic scoring",
     "settings": {"CHALLENGE_SCORING": "dynamic", "CHALLENGE_VALUE": "400", "CHALLENGE_DECAY": "20",
                  "CHALLENGE_MINIMUM": "100"},
     "expect": {"type": "dynamic", "extra": {"initial": 400, "decay": 20, "minimum": 100}},
     "absent": ["value"]},
    {"name": "dynamic scoring with a decay function",
     "settings": {"CHALLENGE_SCORING": "dynamic", "CHALLENGE_VALUE": "400", "CHALLENGE_DECAY": "20",
                  "CHALLENGE_MINIMUM": "400", "CHALLENGE_DECAY_FUNCTION": "linear"},
     "expect": {"type": "dynamic", "extra": {"initial": 400, "decay": 20, "minimum": 400, "function": "linear"}}},
    {"name": "hints, tags, topics and state",
     "settings": {"CHALLENGE_HINTS": "The verdict is not where it is printed;Read what the file says about its frames",
                  "CHALLENGE_TAGS": "", "CHALLENGE_TOPICS": "one topic", "CHALLENGE_STATE": "hidden"},
     "expect": {"hints": ["The verdict is not where it is printed", "Read what the file says about its frames"],
                "topics": ["one topic"], "state": "hidden"},
     "absent": ["tags"]},
    {"name": "other files handed out",
     "settings": {"CHALLENGE_FILES": "checker;SHA256SUMS"},
     "expect": {"files": ["checker", "SHA256SUMS"]},
     "describes": ["chmod +x checker ./checker", "SHA-256 of checker: `{checker}`",
                   "`sha256sum --ignore-missing -c SHA256SUMS`"],
     "undescribed": ["checker.tar.gz"], "sums": "{checker}  checker\n"},
    {"name": "the sums beside the archive",
     "settings": {"CHALLENGE_FILES": "SHA256SUMS;checker.tar.gz"},
     "expect": {"files": ["SHA256SUMS", "checker.tar.gz"]}, "sums": "{archive}  checker.tar.gz\n"},
    {"name": "the author's file replaces keys whole and adds its own",
     "settings": {"CHALLENGE_AUTHOR": "From the cache"}, "author_yml": AUTHOR_YML,
     "expect": {"author": "From the file", "description": "Mine, with the archive's digest: {archive}\n",
                "hints": [{"content": "Look at what runs after the throw", "cost": 10}, "A free one"],
                "tags": ["compact", "sequence"], "attempts": 5, "name": "Unwound Verdict", "value": 500}},
    {"name": "the author's file with CRLF line ends and a document start",
     "settings": {}, "author_yml": "---\r\nname: Crlf\r\ncategory: pwn\r\n",
     "expect": {"name": "Crlf", "category": "pwn", "author": ""}},
]


def settings():
    inputs, work = options["dist-inputs"], options["work"]
    shutil.rmtree(work, ignore_errors=True)
    for number, case in enumerate(SETTINGS_CASES):
        where = case["name"]
        case_work = os.path.join(work, f"case{number}")
        made = run_dist(inputs, case_work, case["settings"], case.get("author_yml"))
        if made.returncode != 0:
            check(False, f"{where}: the dist step failed: {made.stdout[-500:]}{made.stderr[-1500:]}")
            continue
        folder = os.path.join(case_work, "challenge")
        described = read_challenge(folder)
        digests = {"archive": sha256(os.path.join(case_work, "dist", "checker.tar.gz")),
                   "checker": sha256(os.path.join(case_work, "dist", "checker"))}
        def with_digests(text):
            return text.replace("{archive}", digests["archive"]).replace("{checker}", digests["checker"])

        for key, value in case.get("expect", {}).items():
            if isinstance(value, str):
                value = with_digests(value)
            check(described.get(key) == value, f"{where}: {key}: {described.get(key)!r}, not {value!r}")
        for key in case.get("absent", []):
            check(key not in described, f"{where}: {key} is there: {described.get(key)!r}")
        description = " ".join(str(described.get("description", "")).split())
        for phrase in case.get("describes", []):
            phrase = with_digests(phrase)
            check(phrase in description, f"{where}: the description does not say {phrase!r}")
        for phrase in case.get("undescribed", []):
            check(phrase not in description, f"{where}: the description names {phrase!r}")
        # A handed-out SHA256SUMS names the files handed out beside it, and no other.
        if "sums" in case:
            sums = open(os.path.join(folder, "SHA256SUMS")).read()
            check(sums == with_digests(case["sums"]), f"{where}: SHA256SUMS holds {sums!r}")
        # Whatever is set, the flag is the answer, ctfcli's lint passes and
        # the folder holds the files listed and what the health check needs.
        check(described.get("flags") == [answer.decode("ascii")], f"{where}: flags: {described.get('flags')!r}")
        ctfcli_lint(folder, described, where)
        present = {os.path.relpath(os.path.join(root, name), folder)
                   for root, _, names in os.walk(folder) for name in names}
        wanted = set(described.get("files") or []) | {"checker", "challenge.yml", "healthcheck.sh", "tools/solve",
                                                      "writeup/WRITEUP.md"}
        check(present == wanted, f"{where}: the folder holds {sorted(present)}, not {sorted(wanted)}")
    finish(f"{len(SETTINGS_CASES)} settings cases make the keys ctfcli reads")


# Settings the dist step refuses, and a piece of its message.
REFUSED_CASES = [
    ({"CHALLENGE_NAME": ""}, None, "CHALLENGE_NAME is empty"),
    ({"CHALLENGE_SCORING": "sometimes"}, None, "CHALLENGE_SCORING is 'sometimes', not static or dynamic"),
    ({"CHALLENGE_VALUE": "0"}, None, "CHALLENGE_VALUE is '0', not a whole number"),
    ({"CHALLENGE_VALUE": "12a"}, None, "CHALLENGE_VALUE is '12a', not a whole number"),
    ({"CHALLENGE_SCORING": "dynamic", "CHALLENGE_MINIMUM": "10"}, None,
     "CHALLENGE_DECAY is '': dynamic scoring needs a whole number above 0"),
    ({"CHALLENGE_SCORING": "dynamic", "CHALLENGE_DECAY": "5", "CHALLENGE_MINIMUM": "x"}, None,
     "CHALLENGE_MINIMUM is 'x'"),
    ({"CHALLENGE_SCORING": "dynamic", "CHALLENGE_DECAY": "5", "CHALLENGE_MINIMUM": "501"}, None,
     "CHALLENGE_MINIMUM (501) is above CHALLENGE_VALUE (500)"),
    ({"CHALLENGE_SCORING": "dynamic", "CHALLENGE_DECAY": "5", "CHALLENGE_MINIMUM": "50",
      "CHALLENGE_DECAY_FUNCTION": "cubic"}, None, "CHALLENGE_DECAY_FUNCTION is 'cubic', not logarithmic or linear"),
    ({"CHALLENGE_MINIMUM": "50"}, None, "CHALLENGE_MINIMUM is set, but only dynamic scoring uses it"),
    ({"CHALLENGE_STATE": "shown"}, None, "CHALLENGE_STATE is 'shown', not visible or hidden"),
    ({"CHALLENGE_TAGS": "a;;b"}, None, "CHALLENGE_TAGS holds an empty item"),
    ({"CHALLENGE_HINTS": "a;"}, None, "CHALLENGE_HINTS holds an empty item"),
    ({"CHALLENGE_FILES": ""}, None, "CHALLENGE_FILES is empty"),
    ({"CHALLENGE_FILES": "checker.zip"}, None, "CHALLENGE_FILES names 'checker.zip', which the build does not make"),
    ({"CHALLENGE_FILES": "checker;checker"}, None, "CHALLENGE_FILES names 'checker' twice"),
    ({"CHALLENGE_YML": "/nonexistent/author.yml"}, None, "CHALLENGE_YML names '/nonexistent/author.yml', which does not exist"),
    ({}, "name: x\nflags:\n  - abcd{x}\n", "line 2: the flag is the configured ANSWER"),
    ({}, "files:\n  - checker\n", "line 1: the files handed out are CHALLENGE_FILES"),
    ({}, "name: a\n# between\nname: b\n", "line 3: the key name comes a second time"),
    ({}, "{name: a}\n", "line 1: '{name: a}' is not a top-level `key:`"),
    ({}, "- name\n", "line 1: '- name' is not a top-level `key:`"),
    ({}, "\"name\": quoted\n", "is not a top-level `key:`"),
    ({}, "name: a\n---\nname: b\n", "line 2: a second YAML document"),
]


def refusals():
    inputs, work = options["dist-inputs"], options["work"]
    shutil.rmtree(work, ignore_errors=True)
    for number, (settings_of_case, author_yml, message) in enumerate(REFUSED_CASES):
        where = f"refusal {number} ({message})"
        case_work = os.path.join(work, f"case{number}")
        # A folder made before: a refusal leaves it as it was.
        made = run_dist(inputs, case_work, {})
        if made.returncode != 0:
            check(False, f"{where}: the dist step with the defaults failed: {made.stderr[-800:]}")
            continue
        before = open(os.path.join(case_work, "challenge", "challenge.yml"), "rb").read()
        refused = run_dist(inputs, case_work, settings_of_case, author_yml)
        said = " ".join((refused.stdout + refused.stderr).split())
        check(refused.returncode != 0, f"{where}: the dist step did not refuse")
        check(" ".join(message.split()) in said, f"{where}: the dist step said: {said[-600:]}")
        path = os.path.join(case_work, "challenge", "challenge.yml")
        check(os.path.isfile(path) and open(path, "rb").read() == before,
              f"{where}: the refusal changed the challenge directory")

    # Configuring refuses a bad setting before anything is built, with the same message.
    configure = os.path.join(work, "configure")
    configured = subprocess.run([options.get("cmake", "cmake"), "-S", options["source"], "-B", configure,
                                 "-G", "Ninja", "-DBUILD_TESTING=OFF", *cmake_args, "-DCHALLENGE_VALUE=lots"],
                                capture_output=True, text=True)
    said = " ".join((configured.stdout + configured.stderr).split())
    check(configured.returncode != 0, "configuring with CHALLENGE_VALUE=lots did not fail")
    check("CHALLENGE_VALUE is 'lots', not a whole number" in said, f"configuring said: {said[-600:]}")
    check(not os.path.exists(os.path.join(configure, "build.ninja")), "configuring wrote a build")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    finish(f"{len(REFUSED_CASES)} refused settings and a refused configuration")


def is_static(path):
    """Whether an ELF file has no program interpreter (PT_INTERP): it runs
    with no library of the machine it is copied to."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    types = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    return 3 not in types


def health_check(script, *arguments, cwd, environment=None):
    environment = {**{k: v for k, v in os.environ.items() if k != "SOLVE"}, **(environment or {})}
    return subprocess.run([script, *arguments], cwd=cwd, capture_output=True, text=True, env=environment)


def travels():
    solve = os.path.join(challenge, "tools", "solve")
    if not os.path.isfile(solve):
        check(False, "the folder carries no solver at tools/solve")
        finish("")
    if not is_static(solve):
        print(f"skipped: {solve} is not one static program (a sanitizer build links it dynamically)")
        sys.exit(77)
    # Alone in a scratch folder outside the build tree: nothing beside it or above it.
    scratch = tempfile.TemporaryDirectory()
    work = scratch.name
    copy = os.path.join(work, "organizer", "unwound-verdict")
    shutil.copytree(challenge, copy, symlinks=True)
    environment = {"PATH": "/usr/bin:/bin"}
    run = health_check("./healthcheck.sh", cwd=copy, environment=environment)
    check(run.returncode == 0, f"the copied folder's health check: status {run.returncode}: {run.stderr.strip()}")
    run = health_check(os.path.join(copy, "healthcheck.sh"), cwd=work, environment=environment)
    check(run.returncode == 0, f"the copied folder's health check from elsewhere: {run.stderr.strip()}")
    os.remove(os.path.join(copy, "tools", "solve"))
    run = health_check("./healthcheck.sh", cwd=copy, environment=environment)
    lines = run.stderr.splitlines()
    check(run.returncode == 1, f"without its solver the health check exits {run.returncode}")
    check(len(lines) == 1 and re.match(r"healthcheck: .*: no solver at .*/tools/solve", lines[0]) is not None,
          f"without its solver the health check says: {run.stderr!r}")
    scratch.cleanup()
    finish("the challenge folder proves its checker copied alone, and says so when its solver is missing")


def health_check_arguments():
    work = options["work"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    script = os.path.join(challenge, "healthcheck.sh")
    shutil.copy2(os.path.join(challenge, "checker"), os.path.join(work, "checker"))
    shutil.copy2(os.path.join(challenge, "tools", "solve"), os.path.join(work, "solve"))
    shutil.copy2(answer_file, os.path.join(work, "answer.txt"))
    # A PATH without the folder: a bare name must not be looked up there.
    environment = {"PATH": "/usr/bin:/bin"}
    for arguments in (["checker", "solve", "answer.txt"], ["checker", "./solve"], ["./checker", "solve"]):
        run = health_check(script, *arguments, cwd=work, environment=environment)
        check(run.returncode == 0, f"healthcheck.sh {' '.join(arguments)}: {run.stderr.strip()}")
    # A bare name that is no file here fails as a missing file, not as a command found elsewhere.
    run = health_check(script, "checker", "sh", cwd=work, environment=environment)
    check(run.returncode == 1 and "no solver at ./sh" in run.stderr, f"healthcheck.sh checker sh: {run.stderr!r}")

    version = options["version"]
    for arguments, expected in ((["--version"], f"healthcheck.sh (unwound_verdict) {version}\n"),
                                (["--connection-info", "nc host 1", "--version"],
                                 f"healthcheck.sh (unwound_verdict) {version}\n"),
                                (["--help"], "usage: healthcheck.sh [CHECKER [SOLVE [ANSWER_FILE]]]\n"),
                                (["./nothing", "--help"], "usage: healthcheck.sh [CHECKER [SOLVE [ANSWER_FILE]]]\n")):
        run = health_check(script, *arguments, cwd=work, environment=environment)
        check(run.returncode == 0 and run.stdout.startswith(expected) and run.stderr == "",
              f"healthcheck.sh {' '.join(arguments)}: status {run.returncode}, {run.stdout[:80]!r} {run.stderr!r}")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    finish("the health check takes bare names as files here, and answers --help and --version")




def health_check_proofs():
    """Each case changes a copy of the folder as a slip or a swap after the
    build would, then runs its health check as ctfcli does: it must fail
    with one line naming the file and what broke."""
    work, variants = options["work"], options["variants"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    other = os.path.join(work, "other")
    os.makedirs(other)
    # Another team's answer: the same lead and tail, another body.
    other_answer = answer.decode()[:5] + "4n0th3r_t34ms_4nsw3r_0f_32_byt3s" + answer.decode()[37:]
    stamped = subprocess.run([variants, "stamp", "--answer-env", "OTHER_ANSWER", "--out", f"{other}/checker",
                              "--archive", f"{other}/checker.tar.gz"], env={**os.environ, "OTHER_ANSWER": other_answer},
                             capture_output=True, text=True)
    if stamped.returncode != 0:
        check(False, f"no checker of another answer: {stamped.stderr.strip()}")
        finish("")
    archive_sum = sha256(os.path.join(challenge, "checker.tar.gz"))
    other_sum = sha256(os.path.join(other, "checker.tar.gz"))
    flag = answer.decode()
    real_solve = os.path.abspath(os.path.join(challenge, "tools", "solve"))

    def edit(name, old, new):
        def change(folder):
            path = os.path.join(folder, name)
            text = open(path).read()
            assert old in text, f"{name} lacks {old!r}"
            open(path, "w").write(text.replace(old, new))
        return change

    def swap_archive(folder, digest_too=False):
        shutil.copy(os.path.join(other, "checker.tar.gz"), os.path.join(folder, "checker.tar.gz"))
        if digest_too:
            edit("challenge.yml", archive_sum, other_sum)(folder)

    def hand_out(names, sums):
        def change(folder):
            edit("challenge.yml", '  - "checker.tar.gz"\n', "".join(f'  - "{n}"\n' for n in names))(folder)
            edit("challenge.yml", f"SHA-256 of checker.tar.gz: `{archive_sum}`",
                 f"SHA-256 of checker: `{checker_sum(folder)}`")(folder)
            with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
                f.write(sums(folder))
        return change

    def checker_sum(folder):
        return sha256(os.path.join(folder, "checker"))

    def lying_solver(folder):
        path = os.path.join(folder, "tools", "solve")
        os.remove(path)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\n[ "$1" = --other ] && shift\nexec \'{real_solve}\' "$@"\n')
        os.chmod(path, 0o755)

    def not_a_checker(folder):
        with tarfile.open(os.path.join(folder, "checker.tar.gz"), "w:gz") as archive:
            archive.add(os.path.join(folder, "checker"), arcname="checker-README.txt")
        edit("challenge.yml", archive_sum, sha256(os.path.join(folder, "checker.tar.gz")))(folder)

    other_lead = "unwe" + flag[4:]
    # name | the change | the file named | what the line says (None: the check passes)
    cases = [
        ("the folder as built", lambda folder: None, None, None),
        ("the flag changed", edit("challenge.yml", f"'{flag}'", f"'{other_lead}'"),
         "checker.tar.gz", "its checker does not accept the flag in challenge.yml"),
        ("the flag another token the checker accepts",
         edit("challenge.yml", f"'{flag}'", "'" + subprocess.run([real_solve, "--other", os.path.join(challenge, "checker")],
                                                                 capture_output=True, text=True).stdout.strip() + "'"),
         "checker.tar.gz", "the flag in challenge.yml is not the answer recovered from its checker"),
        ("the archive swapped for another answer's", swap_archive,
         "checker.tar.gz", "its checker does not accept the flag in challenge.yml"),
        ("the archive and its digest swapped", lambda folder: swap_archive(folder, True),
         "checker.tar.gz", "its checker does not accept the flag in challenge.yml"),
        ("the description's digest changed", edit("challenge.yml", archive_sum, other_sum),
         "challenge.yml (description)", "its SHA-256 of checker.tar.gz is not the file's"),
        ("a digest of no file in the description", edit("challenge.yml", "Only half", f"{other_sum} Only half"),
         "challenge.yml (description)", f"it gives a SHA-256 ({other_sum}) of no file handed out"),
        ("an archive holding no checker", not_a_checker,
         "checker.tar.gz", "it does not unpack to one runnable file named checker"),
        ("a solver whose second answer is the first", lying_solver, "checker.tar.gz", "the second answer is the first"),
        ("the bare checker and its sums", hand_out(["checker", "SHA256SUMS"], lambda f: f"{checker_sum(f)}  checker\n"),
         None, None),
        ("the bare checker swapped", lambda folder: (hand_out(["checker", "SHA256SUMS"], checker_sum)(folder),
                                                     shutil.copy(os.path.join(other, "checker"), os.path.join(folder, "checker")),
                                                     open(os.path.join(folder, "SHA256SUMS"), "w").write(
                                                         f"{checker_sum(folder)}  checker\n")),
         "checker", "its checker does not accept the flag in challenge.yml"),
        ("sums of a file not handed out",
         hand_out(["checker", "SHA256SUMS"], lambda f: f"{checker_sum(f)}  checker\n{archive_sum}  checker.tar.gz\n"),
         "SHA256SUMS", "it names checker.tar.gz, which is not handed out"),
        ("a wrong sum", hand_out(["checker", "SHA256SUMS"], lambda f: f"{other_sum}  checker\n"),
         "SHA256SUMS", "its SHA-256 of checker is not the file's"),
        ("sums missing a file handed out", hand_out(["checker", "SHA256SUMS"], lambda f: ""),
         "SHA256SUMS", "it has no line for checker, which is handed out"),
        ("two flags", edit("challenge.yml", f"  - '{flag}'\n", f"  - '{flag}'\n  - '{other_lead}'\n"),
         "challenge.yml", "flags: is not one single-quoted flag, as the build writes it"),
    ]
    for number, (name, change, at_fault, expected) in enumerate(cases):
        copy = os.path.join(work, f"case{number}")
        shutil.copytree(challenge, copy, symlinks=True)
        change(copy)
        run = health_check("./healthcheck.sh", "--connection-info", "nc localhost 1337", cwd=copy,
                           environment={"PATH": "/usr/bin:/bin"})
        lines = run.stderr.splitlines()
        if expected is None:
            check(run.returncode == 0 and not lines, f"{name}: status {run.returncode}: {run.stderr.strip()}")
        else:
            line = f"healthcheck: {copy}/{at_fault}: {expected}"
            check(run.returncode == 1 and lines == [line], f"{name}: status {run.returncode}: {run.stderr!r}, not {line!r}")
        check(flag not in run.stdout + run.stderr, f"{name}: the health check printed the flag")

    # The build's own call: a checker of another answer is not the configured one.
    run = health_check(os.path.join(challenge, "healthcheck.sh"), os.path.join(other, "checker"), real_solve,
                       os.path.abspath(answer_file), cwd=work)
    check(run.returncode == 1 and run.stderr == f"healthcheck: {other}/checker: the recovered answer is not the configured one\n",
          f"another answer's checker with ANSWER_FILE: status {run.returncode}: {run.stderr!r}")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    finish(f"{len(cases) - 2} changed folders and another answer's checker fail the health check, each naming what broke")


behaviours = {"folder": folder, "settings": settings, "refusals": refusals, "travels": travels,
              "health_check_arguments": health_check_arguments, "health_check_proofs": health_check_proofs}
if behaviour not in behaviours:
    print(f"challenge_directory.py: no behaviour '{behaviour}'", file=sys.stderr)
    sys.exit(2)
behaviours[behaviour]()
