#!/usr/bin/python3
"""Until trace's --json, --answer-file and several --manifest land on main:
that trace, made of `variants trace` as it is today (variants.real beside
this file, or REAL_VARIANTS, is the real program).  Every other verb,
`variants team` among them, goes to the real program unchanged.  Unlike the
real verb, it passes an answer to trace in argv: test answers only."""
import json, os, shutil, subprocess, sys, tempfile

REAL = os.environ.get("REAL_VARIANTS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "variants.real")


def refuse(line, status=2):
    sys.stderr.write("variants: " + line + "\n")
    sys.exit(status)


def options(args, flags, multi=()):
    got, rest = {m: [] for m in multi}, []
    i = 0
    while i < len(args):
        a = args[i]
        if a in flags or a in multi:
            if i + 1 >= len(args):
                refuse(f"{a} needs a value")
            if a in multi:
                got[a].append(args[i + 1])
            else:
                got[a] = args[i + 1]
            i += 2
        elif a == "--json":
            got[a] = True
            i += 1
        else:
            rest.append(a)
            i += 1
    return got, rest


def trace(args):
    o, rest = options(args, ["--answer-file", "--answer-env"], multi=["--manifest"])
    if "--answer-file" in o:
        answer = sys.stdin.read() if o["--answer-file"] == "-" else open(o["--answer-file"]).read()
        what = ["--answer", answer.strip()]
    elif "--answer-env" in o:
        what = ["--answer", os.environ.get(o["--answer-env"], "")]
    elif rest:
        what = rest[:1]
    else:
        refuse("trace needs FILE or an answer")
    last = None
    for m in o["--manifest"]:
        done = subprocess.run([REAL, "trace", "--manifest", m] + what, capture_output=True)
        if done.returncode == 2:
            sys.stderr.write(done.stderr.decode())
            sys.exit(2)
        if done.returncode in (0, 3):
            name = done.stdout.decode().strip().splitlines()[0] if done.stdout.strip() else ""
            if done.returncode == 3:
                import re
                found = re.search(r"team '(.*)' \(line", done.stderr.decode())
                name = found.group(1) if found else name
            verdict = {"verdict": "team" if done.returncode == 0 else "near-miss", "team": name, "manifest": m}
            if "--json" in o:
                print(json.dumps(verdict))
            else:
                print(name)
            sys.exit(done.returncode)
        last = done
    if "--json" in o:
        print(json.dumps({"verdict": "none"}))
    sys.stderr.write("variants: no team's\n")
    sys.exit(1)


def main():
    argv = sys.argv[1:]
    if argv[:1] == ["trace"] and any(a in ("--json", "--answer-file", "--answer-env") for a in argv) or argv.count("--manifest") > 1:
        trace(argv[1:])
    else:
        os.execv(REAL, [REAL] + argv)


main()
