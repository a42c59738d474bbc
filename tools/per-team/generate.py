#!/usr/bin/python3
"""One team's checker, for a platform that runs an author's script once a team.

The platform sets, in the environment:
  FLAG         this team's flag, already in the event's format
  INPUT        the file the author uploaded: the `variants` executable (may be
               read-only, without the run bit, on a noexec mount); empty: the
               `variants` beside this script, else that of an install
  OUTPUT_DIR   where the one file goes
  OUTPUT_NAME  its name: the checker.tar.gz archive when it ends in .tar.gz,
               else the checker itself

`variants stamp` makes and proves the checker; the flag reaches it through
its environment only, never its arguments.  OUTPUT_DIR receives the file by a
rename, or nothing at all.  Any refusal is one line on standard error and
exit status 1.  Python 3 standard library only.
"""
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile

PROGRAM = "generate.py"
FORM = ("42 bytes: four lower-case letters and '{', 32 printable ASCII bytes "
        "other than space, four digits and '}'")
ARCHIVE_SUFFIX = ".tar.gz"
FLAG_VARIABLE = "FLAG"


class Refusal(Exception):
    """A reason to stop, said in one line."""


class PassedOn(Refusal):
    """variants' own line, shown as it said it."""


class CannotRunHere(Exception):
    """A location that does not let the copy of variants be written or run."""


def flag_fault(flag):
    """What keeps FLAG (bytes) from the answer form, or None when it fits."""
    if len(flag) != 42:
        return f"it holds {len(flag)} bytes"
    for position, byte in enumerate(flag):
        if position < 4:
            fits, wanted = 0x61 <= byte <= 0x7A, "a lower-case letter"
        elif position == 4:
            fits, wanted = byte == ord("{"), "'{'"
        elif position < 37:
            fits, wanted = 0x21 <= byte <= 0x7E, "a printable ASCII byte other than space"
        elif position < 41:
            fits, wanted = 0x30 <= byte <= 0x39, "a digit"
        else:
            fits, wanted = byte == ord("}"), "'}'"
        if not fits:
            # The byte itself is not shown: the line reaches the admin's log.
            return f"position {position} is not {wanted}"
    return None


def required(name):
    value = os.environ.get(name, "")
    if not value:
        raise Refusal(f"{name} is not set")
    return value


def check_flag():
    flag = os.environb.get(FLAG_VARIABLE.encode())
    if not flag:
        raise Refusal(f"{FLAG_VARIABLE} is not set")
    fault = flag_fault(flag)
    if fault:
        raise Refusal(f"{FLAG_VARIABLE} does not fit the form ({FORM}): {fault}")


def output_place():
    output_dir = os.path.abspath(required("OUTPUT_DIR"))
    name = required("OUTPUT_NAME")
    if "/" in name or name in (".", ".."):
        raise Refusal(f"OUTPUT_NAME {name!r} is not a plain file name")
    if not os.path.isdir(output_dir):
        raise Refusal(f"OUTPUT_DIR {output_dir} is not a directory")
    return output_dir, name


def uploaded_variants():
    """The executable to run: INPUT, or the variants beside this script."""
    path = os.environ.get("INPUT", "")
    if path:
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(here, "variants")
    # Else where an install puts it: PREFIX/bin, this being
    # PREFIX/share/unwound-verdict/per-team.
    installed = os.path.join(here, "..", "..", "..", "bin", "variants")
    for candidate in (beside, installed):
        if os.path.isfile(candidate):
            return candidate
    raise Refusal("INPUT is empty and no variants lies beside this script: "
                  "upload the variants executable as the challenge's file")


def exec_locations(output_dir):
    """Where a private copy of variants may be run from, best first.  /tmp is
    often mounted noexec; OUTPUT_DIR is the last resort, and is left holding
    nothing of it."""
    locations = [os.environ.get("TMPDIR", ""), "/tmp", os.path.dirname(output_dir), output_dir]
    unique = []
    for location in locations:
        if location and os.path.abspath(location) not in unique:
            unique.append(os.path.abspath(location))
    return unique


def private_copy(source, folder):
    """Copies the executable into FOLDER with mode 0700, closed before it is
    run (an executable open for writing cannot be run)."""
    target = os.path.join(folder, "variants")
    try:
        src = open(source, "rb")
    except OSError as error:
        raise Refusal(f"INPUT {source}: {error.strerror}") from None
    with src:
        try:
            descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o700)
            with os.fdopen(descriptor, "wb") as out:
                shutil.copyfileobj(src, out)
                os.fchmod(out.fileno(), 0o700)
        except OSError as error:
            raise CannotRunHere(error.strerror) from None
    return target


def one_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[0] if len(lines) == 1 else None


def stamp(variants, folder, want_archive):
    """Runs `variants stamp` in FOLDER; returns the file it made that is
    wanted.  Raises CannotRunHere when FOLDER does not let it run."""
    checker = os.path.join(folder, "checker")
    arguments = [variants, "stamp", "--answer-env", FLAG_VARIABLE, "--out", checker]
    if want_archive:
        arguments += ["--archive", checker + ARCHIVE_SUFFIX]
    environment = dict(os.environb)
    environment[b"TMPDIR"] = folder.encode()  # anything it sets aside goes where it is removed
    try:
        run = subprocess.run(arguments, env=environment, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=folder)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EPERM):
            raise CannotRunHere(error.strerror) from None
        if error.errno == errno.ENOEXEC:
            raise Refusal("INPUT is not an executable for this machine: "
                          "upload the variants executable") from None
        raise Refusal(f"cannot run INPUT: {error.strerror}") from None
    if run.returncode != 0:
        said = one_line(run.stderr.decode("utf-8", "replace"))
        if said:
            raise PassedOn(said)
        reason = (f"was killed by signal {-run.returncode}" if run.returncode < 0
                  else f"exited with status {run.returncode}")
        raise Refusal(f"variants stamp {reason}")
    made = checker + ARCHIVE_SUFFIX if want_archive else checker
    if not os.path.isfile(made) or os.path.getsize(made) == 0:
        raise Refusal(f"variants stamp wrote no {os.path.basename(made)}")
    return made


def make_in_some_location(variants, output_dir, want_archive, publish_to):
    """Tries each location in turn until one lets variants run; the private
    folder is removed whatever happens."""
    tried = []
    for location in exec_locations(output_dir):
        try:
            folder = tempfile.mkdtemp(prefix=".variants-", dir=location)
        except OSError as error:
            tried.append(f"{location}: {error.strerror}")
            continue
        try:
            copy = private_copy(variants, folder)
            made = stamp(copy, folder, want_archive)
            publish_to(made)
            return
        except CannotRunHere as reason:
            tried.append(f"{location}: {reason}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    raise Refusal("no location lets variants run (" + "; ".join(tried) + ")")


def publish(made, output_dir, name, mode):
    """Copies MADE to OUTPUT_DIR/NAME through a temporary file beside it and a
    rename, so the name holds the whole file or nothing."""
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.tmp-", dir=output_dir)
    except OSError as error:
        raise Refusal(f"OUTPUT_DIR {output_dir}: {error.strerror}") from None
    try:
        with os.fdopen(descriptor, "wb") as out, open(made, "rb") as src:
            shutil.copyfileobj(src, out)
            out.flush()
            os.fchmod(out.fileno(), mode)
            os.fsync(out.fileno())
        os.replace(temporary, os.path.join(output_dir, name))
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def stop_on_signal(number, _frame):
    # Unwinds through every `finally`, so the temporary files go too.
    raise SystemExit(128 + number)


def main():
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    try:
        check_flag()
        output_dir, name = output_place()
        variants = uploaded_variants()
        want_archive = name.endswith(ARCHIVE_SUFFIX)
        mode = 0o644 if want_archive else 0o755
        make_in_some_location(variants, output_dir, want_archive,
                              lambda made: publish(made, output_dir, name, mode))
    except PassedOn as line:
        print(line, file=sys.stderr)
        return 1
    except Refusal as refusal:
        print(f"{PROGRAM}: {refusal}", file=sys.stderr)
        return 1
    except OSError as error:
        where = f" {error.filename}:" if error.filename else ""
        print(f"{PROGRAM}:{where} {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
