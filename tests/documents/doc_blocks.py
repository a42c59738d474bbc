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
  ctfcli        ctf commands: each is a command ctfcli 0.1.8 has; the folder a cp
                line copies into the ctfcli project holds a challenge.yml once
                the shared build has run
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
        if words[:1] != ["ctf"]:
            return f"not a ctf command: {command}"
        verb = tuple(w for w in words[1:3] if not w.startswith("-"))
        if verb[:1] != ("init",) and verb not in CTFCLI_COMMANDS:
            return f"ctfcli 0.1.8 has no command '{' '.join(verb)}'"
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
