#!/usr/bin/python3
"""Runs the shell blocks of the README and of docs/ as a reader would paste them.

  doc_blocks.py prepare SOURCE WORK       copy SOURCE's tracked files into WORK/clone
                                          and run README.md's blocks there (its first
                                          block builds the tree every document shares)
  doc_blocks.py run SOURCE WORK DOC       run DOC's blocks in WORK/clone, after README.md's
  doc_blocks.py list SOURCE               the documents, README.md first

A block is a fence whose info string is `sh`; each runs in its own
`bash -euo pipefail` in the copy's root, in the order the document gives,
so a block may use what an earlier block made.  The documents share one
clone, and its build tree cannot move (CMake records its path), so their
tests take turns on it.  A
block is left unrun only when the comment line before its fence says
`<!-- not run: KIND -->`, and each KIND is checked another way:

  test-command  the README's test command: the same commands, in the same
                order, as the stages .ci/run runs
  apt           apt lines: every package they name is one .ci/install-deps installs
  ctfcli        ctf commands: each is a command ctfcli 0.1.8 has, and ctf init's
                --no-git comes after the folder (before it, it takes the folder
                as its value); the folder a cp line copies into the ctfcli
                project holds a challenge.yml once the shared build has run
  ctfd          commands against a running CTFd at https://ctfd.example: each
                curl asks for a path the plugin's Python names, says
                Content-Type: application/json (CTFd reads a token on no other
                request), takes its Authorization header from a file or its
                standard input and its data from a file, never from its
                arguments; healthcheck.py exists after the build and takes
                every option given; a read of the token echoes nothing
  compose       a compose override copied beside CTFd's docker-compose.yml: the
                file, after the build, names the plugin's data folder and key
                to the plugin, mounts both (the key read-only, never made as a
                folder), and its permissions service gives both to uid 1001
                (the key mode 0600) while still chowning CTFd's own folders;
                the key variants makes is the one it mounts, and docker compose
                is run on CTFd's file and then this one
  dockerfile    (a fence whose info string is `dockerfile`, always): FROM names a
                Debian image, every COPY source exists after the shared build, and
                the entry point's interpreter is one that image has (/bin/sh)

Nothing runs in SOURCE or its build trees: the copy is made from `git ls-files`.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import urllib.parse

import yaml

NOT_RUN = re.compile(r"<!--\s*not run:\s*([a-z-]+)\s*-->")
FENCE = re.compile(r"^(\s*)```\s*([A-Za-z0-9_+-]*)\s*$")
CTFCLI_COMMANDS = {("init",), ("challenge", "install"), ("challenge", "sync"), ("challenge", "lint"),
                   ("challenge", "healthcheck"), ("challenge", "add"), ("challenge", "new")}
# What a Debian image has in its base system: the interpreters a script may name.
DEBIAN_INTERPRETERS = {"/bin/sh", "/bin/bash", "/usr/bin/env"}


class Block:
    def __init__(self, doc, line, kind, text, not_run):
        self.doc, self.line, self.kind, self.text, self.not_run = doc, line, kind, text, not_run

    def where(self):
        return f"{self.doc}:{self.line}"


def blocks_of(root, doc):
    """Every fenced block of DOC, with its language and any not-run mark."""
    lines = open(os.path.join(root, doc), encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        indent, kind = fence.group(1), fence.group(2)
        mark = None
        for before in reversed(lines[:i]):
            if before.strip():
                m = NOT_RUN.search(before)
                mark = m.group(1) if m else None
                break
        body, j = [], i + 1
        while j < len(lines) and not re.match(r"^\s*```\s*$", lines[j]):
            body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j].lstrip())
            j += 1
        if j == len(lines):
            sys.exit(f"{doc}:{i + 1}: a fence that is never closed")
        found.append(Block(doc, i + 1, kind, "\n".join(body) + "\n", mark))
        i = j + 1
    return found


def documents(root):
    """README.md, then docs/*.md in name order."""
    docs = ["README.md"]
    folder = os.path.join(root, "docs")
    if os.path.isdir(folder):
        docs += sorted("docs/" + name for name in os.listdir(folder) if name.endswith(".md"))
    return docs


def copy_tracked(source, clone):
    names = subprocess.run(["git", "-C", source, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.decode().split("\0")
    shutil.rmtree(clone, ignore_errors=True)
    for name in filter(None, names):
        origin = os.path.join(source, name)
        if not os.path.lexists(origin):
            continue  # deleted in the work tree, not yet committed
        target = os.path.join(clone, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)


# --- the checks of blocks that are not run -------------------------------

def commands_of(text):
    """The shell's commands of a block, split at && and line ends, without comments."""
    joined = re.sub(r"\\\n", " ", text)
    commands = []
    for line in joined.split("\n"):
        line = line.split(" #", 1)[0].strip()
        if line and not line.startswith("#"):
            commands += [part.strip() for part in line.split("&&") if part.strip()]
    return commands


def check_test_command(block, root):
    stages = []
    for line in open(os.path.join(root, ".ci/run"), encoding="utf-8"):
        m = re.match(r"^stage\s+\S+\s+(.*)$", line.strip())
        if m:
            stages.append(m.group(1).strip())
    expected = commands_of(block.text)
    # The stages of the test command: the dependencies, then one workflow a stage.
    ci = [stage for stage in stages if stage.startswith(("bash .ci/install-deps", "cmake --workflow"))]
    if expected != ci:
        return f"the README's test command is {expected}, but .ci/run's stages run {ci}"
    return None


def check_apt(block, root):
    deps = open(os.path.join(root, ".ci/install-deps"), encoding="utf-8").read()
    m = re.search(r"packages=\((.*?)\)", deps, re.S)
    installed = set(m.group(1).split()) if m else set()
    for command in commands_of(block.text):
        words = shlex.split(command)
        if words[:1] == ["sudo"]:
            words = words[1:]
        if words[:2] not in (["apt-get", "install"], ["apt", "install"]):
            return f"not an apt line: {command}"
        missing = [w for w in words[2:] if not w.startswith("-") and w not in installed]
        if missing:
            return f"packages .ci/install-deps does not install: {' '.join(missing)}"
    return None


def check_ctfcli(block, clone):
    for command in commands_of(block.text):
        words = shlex.split(command)
        if words[:1] == ["cd"]:
            continue
        if words[:1] == ["cp"]:
            source = [w for w in words[1:] if not w.startswith("-")][0]
            if not os.path.isfile(os.path.join(clone, source, "challenge.yml")):
                return f"{source} holds no challenge.yml after the build"
            continue
        if words[:1] == ["chmod"]:
            continue
        if words[:1] != ["ctf"]:
            return f"not a ctf command: {command}"
        verb = tuple(w for w in words[1:3] if not w.startswith("-"))
        if verb[:1] != ("init",) and verb not in CTFCLI_COMMANDS:
            return f"ctfcli 0.1.8 has no command '{' '.join(verb)}'"
        if verb[:1] == ("init",):
            # ctfcli's options are Fire's: a flag followed by a word takes that word as its value.
            for flag, value in zip(words[2:], words[3:]):
                if flag in ("--no-git", "--no_git", "--no-commit", "--no_commit") and not value.startswith("-"):
                    return f"ctf init {flag} {value} takes {value} as {flag}'s value: put the folder first"
    return None


CTFD_URL = "https://ctfd.example"


def on_ctfd(url):
    return urllib.parse.urlsplit(url)[:2] == urllib.parse.urlsplit(CTFD_URL)[:2]


def plugin_names(clone, path):
    """Whether the plugin's Python names PATH, as its routes do."""
    folder = os.path.join(clone, "tools/ctfd/unwound_verdict")
    for where, _, names in os.walk(folder):
        for name in (n for n in names if n.endswith(".py")):
            with open(os.path.join(where, name), encoding="utf-8") as f:
                if f'"{path}"' in f.read():
                    return True
    return False


def options_of(words, names):
    """The values of the options NAMES among WORDS (`-H VALUE` and `-HVALUE`)."""
    values = []
    for i, word in enumerate(words):
        for name in names:
            if word == name and i + 1 < len(words):
                values.append(words[i + 1])
            elif name.startswith("--") and word.startswith(name + "="):
                values.append(word.split("=", 1)[1])
    return values


def check_curl(words, clone):
    urls = [w for w in words if w.startswith(("http://", "https://"))]
    if not urls:
        return "a curl without an address"
    for url in urls:
        if not on_ctfd(url):
            return f"{url} is not on {CTFD_URL}"
        path = urllib.parse.urlsplit(url).path
        if not plugin_names(clone, path):
            return f"the plugin names no route {path}"
    headers = options_of(words, ("-H", "--header"))
    if not any(re.fullmatch(r"content-type:\s*application/json", h.strip(), re.I) for h in headers):
        return "a curl without Content-Type: application/json, on which CTFd reads no token"
    if any(h.lower().startswith("authorization") for h in headers):
        return "a curl with its Authorization header in its arguments"
    if not any(h.startswith("@") for h in headers):
        return "a curl with no header from a file or its standard input: where is the token?"
    for data in options_of(words, ("-d", "--data", "--data-binary", "--data-raw")):
        if not data.startswith("@"):
            return f"a curl whose data is its argument ({data[:40]}): too long for one argument for a real file"
    return None


def check_ctfd(block, clone):
    for command in commands_of(block.text):
        for part in (p.strip() for p in command.split("|")):
            words = shlex.split(part)
            if words[:1] in (["export"], ["cd"], ["printf"]):
                continue
            if words[:1] == ["read"]:
                if not any(w.startswith("-") and "s" in w for w in words[1:]):
                    return f"a read that echoes what is typed: {part}"
                continue
            if words[:1] == ["curl"]:
                problem = check_curl(words, clone)
                if problem:
                    return problem
                continue
            if words[:1] and words[0].endswith("healthcheck.py"):
                script = os.path.join(clone, words[0])
                if not os.path.isfile(script):
                    return f"{words[0]} does not exist after the build"
                usage = subprocess.run([script, "--help"], capture_output=True, text=True).stdout
                for option in (w.split("=", 1)[0] for w in words[1:] if w.startswith("--")):
                    if not re.search(rf"(^|[\s\[]){re.escape(option)}(?=[\s\]=]|$)", usage, re.M):
                        return f"{words[0]} takes no {option}"
                if not any(on_ctfd(u) for u in options_of(words, ("--url",))):
                    return f"{words[0]} is given no --url on {CTFD_URL}"
                continue
            return f"not a command against CTFd: {part}"
    return None


def mounts_of(service):
    """(source, target, read-only, bind options) of each volume of SERVICE."""
    mounts = []
    for volume in service.get("volumes") or []:
        if isinstance(volume, str):
            parts = volume.split(":")
            mounts.append((parts[0], parts[1], "ro" in parts[2:], None))
        else:
            mounts.append((volume.get("source"), volume.get("target"), bool(volume.get("read_only")),
                           volume.get("bind") or {}))
    return mounts


def environment_of(service):
    env = service.get("environment") or {}
    if isinstance(env, list):
        env = dict(e.split("=", 1) for e in env)
    return env


def check_compose_file(path):
    """What is wrong with the compose override at PATH, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            compose = yaml.safe_load(f)
        ctfd, permissions = compose["services"]["ctfd"], compose["services"]["permissions"]
    except (OSError, yaml.YAMLError, KeyError, TypeError) as e:
        return f"{path}: no services ctfd and permissions in it ({e})"
    env = environment_of(ctfd)
    data, key = env.get("UNWOUND_VERDICT_DATA"), env.get("UNWOUND_VERDICT_KEY")
    if not data or not key:
        return f"{path}: the ctfd service names no UNWOUND_VERDICT_DATA and UNWOUND_VERDICT_KEY"
    mounts = {target: (source, read_only, bind) for source, target, read_only, bind in mounts_of(ctfd)}
    if data not in mounts:
        return f"{path}: nothing is mounted at the data folder {data}: it would not be kept"
    if key not in mounts:
        return f"{path}: nothing is mounted at the key {key}"
    key_source, read_only, bind = mounts[key]
    if not read_only:
        return f"{path}: the key is mounted writable"
    if bind is None or bind.get("create_host_path") is not False:
        return f"{path}: the key's mount would make an empty folder in its place when the file is missing"
    # What the permissions service sees of the data folder and of the key's folder.
    seen = {source: target for source, target, _, _ in mounts_of(permissions)}
    data_there = seen.get(mounts[data][0])
    folder_there = seen.get(os.path.dirname(key_source))
    if not data_there or not folder_there:
        return f"{path}: the permissions service mounts no {mounts[data][0]} or {os.path.dirname(key_source)}"
    key_there = f"{folder_there}/{os.path.basename(key_source)}"
    command = permissions.get("command")
    command = " ".join(command) if isinstance(command, list) else str(command or "")
    chowned = set()
    for paths in re.findall(r"chown -R 1001:1001 ([^&;]*)", command):
        chowned |= set(paths.split())
    for folder in ("/var/uploads", "/var/log/CTFd", data_there):
        if folder not in chowned:
            return f"{path}: the permissions command chowns no {folder} to uid 1001"
    if not re.search(rf"chown 1001:1001 {re.escape(key_there)}(\s|$)", command):
        return f"{path}: the permissions command does not give the key {key_there} to uid 1001"
    if not re.search(rf"chmod 0?600 {re.escape(key_there)}(\s|$)", command):
        return f"{path}: the permissions command does not make the key {key_there} mode 0600"
    return None


def check_compose(block, clone):
    override = folder = made_key = None
    for command in commands_of(block.text):
        words = shlex.split(command)
        if words[:1] == ["cp"]:
            source, target = [w for w in words[1:] if not w.startswith("-")][-2:]
            if not os.path.isfile(os.path.join(clone, source)):
                return f"{source} does not exist after the build"
            override, folder = os.path.join(clone, source), os.path.normpath(target)
            problem = check_compose_file(override)
            if problem:
                return problem
        elif words[:1] == ["mkdir"]:
            continue
        elif words[:1] == ["cd"]:
            if override is None or os.path.normpath(words[1]) != folder:
                return f"docker compose is run in {words[1]}, not where the override was copied"
        elif words[:1] and words[0].endswith("variants") and words[1:2] == ["new-key"]:
            made_key = os.path.normpath(words[2])
        elif words[:2] == ["docker", "compose"]:
            files = options_of(words, ("-f", "--file"))
            if override is None or files != ["docker-compose.yml", os.path.basename(override)]:
                return f"docker compose takes {files}: CTFd's docker-compose.yml first, then the override"
        else:
            return f"not a command of the compose steps: {command}"
    if override is None:
        return "no compose override is copied"
    with open(override, encoding="utf-8") as f:
        compose = yaml.safe_load(f)
    key = environment_of(compose["services"]["ctfd"])["UNWOUND_VERDICT_KEY"]
    mounted = {t: s for s, t, _, _ in mounts_of(compose["services"]["ctfd"])}[key]
    if made_key != os.path.normpath(os.path.join(folder, mounted)):
        return f"variants new-key makes {made_key}, but the override mounts {os.path.join(folder, mounted)}"
    return None


def check_dockerfile(block, clone):
    lines = [l.strip() for l in block.text.split("\n") if l.strip() and not l.strip().startswith("#")]
    froms = [l.split()[1] for l in lines if l.upper().startswith("FROM ")]
    if not froms or not all(re.match(r"^(docker\.io/(library/)?)?debian(:|$)", f) for f in froms):
        return f"FROM names no Debian image: {froms}"
    for line in lines:
        if line.upper().startswith("COPY "):
            sources = shlex.split(line)[1:-1]
            for source in (s for s in sources if not s.startswith("--")):
                if not os.path.exists(os.path.join(clone, source)):
                    return f"COPY source {source} does not exist after the build"
        if line.upper().startswith("ENTRYPOINT "):
            entry = json.loads(line.split(None, 1)[1])  # the exec form, a JSON list of strings
            script = entry[0]
            local = [l for l in lines if l.upper().startswith("COPY ") and os.path.basename(script) in l]
            if not local:
                return f"the entry point {script} is copied by no COPY line"
            source = next(s for s in shlex.split(local[0])[1:-1] if os.path.basename(s) == os.path.basename(script))
            first = open(os.path.join(clone, source), "rb").readline().decode(errors="replace").strip()
            interpreter = first[2:].split()[0] if first.startswith("#!") else None
            if interpreter not in DEBIAN_INTERPRETERS:
                return f"the entry point needs {interpreter}, which a Debian image lacks"
    return None


def reader_env(clone):
    """The environment a block runs in: a home of its own beside the copy, so
    that `~/.local` and the like stay in the scratch folder."""
    home = os.path.join(os.path.dirname(clone), "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home)
    # CTest's and the test preset's settings are not a reader's.
    for name in list(env):
        if name.startswith(("CTEST_", "CMAKE_", "CCACHE_")) or name in ("DESTDIR", "MAKEFLAGS"):
            del env[name]
    return env


def run_blocks(doc, clone, log):
    failures = 0
    for block in blocks_of(clone, doc):
        if block.kind == "dockerfile":
            problem = check_dockerfile(block, clone)
        elif block.kind != "sh":
            continue
        elif block.not_run == "test-command":
            problem = check_test_command(block, clone)
        elif block.not_run == "apt":
            problem = check_apt(block, clone)
        elif block.not_run == "ctfcli":
            problem = check_ctfcli(block, clone)
        elif block.not_run == "ctfd":
            problem = check_ctfd(block, clone)
        elif block.not_run == "compose":
            problem = check_compose(block, clone)
        elif block.not_run is not None:
            problem = f"'not run: {block.not_run}' is no kind this test knows how to check"
        else:
            print(f"--- {block.where()}\n{block.text}", end="", file=log, flush=True)
            run = subprocess.run(["bash", "-euo", "pipefail", "-c", block.text], cwd=clone, env=reader_env(clone),
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            problem = None if run.returncode == 0 else f"exited with status {run.returncode}"
        if problem:
            print(f"FAIL {block.where()}: {problem}", flush=True)
            failures += 1
        else:
            print(f"ok   {block.where()} ({block.not_run or block.kind})", flush=True)
    return failures


def main(argv):
    if len(argv) >= 2 and argv[0] == "list":
        print("\n".join(documents(argv[1])))
        return 0
    if len(argv) == 3 and argv[0] == "prepare":
        source, work = argv[1:]
        clone = os.path.join(work, "clone")
        copy_tracked(source, clone)
        with open(os.path.join(work, "README.md.log"), "w") as log:
            failures = run_blocks("README.md", clone, log)
        if failures:
            print(f"the blocks' output: {work}/README.md.log")
        return 1 if failures else 0
    if len(argv) == 4 and argv[0] == "run":
        source, work, doc = argv[1:]
        clone = os.path.join(work, "clone")
        log_path = os.path.join(work, doc.replace("/", "_") + ".log")
        with open(log_path, "w") as log:
            failures = run_blocks(doc, clone, log)
        if failures:
            print(f"the blocks' output: {log_path}")
        return 1 if failures else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
