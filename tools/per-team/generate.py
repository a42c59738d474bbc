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

INPUT is looked at before it is copied or run: at most 64 MiB, an ELF file,
and then, run, answering --help with variants' usage line.  It runs from
memory (a memfd) where the system lets it, else from a private copy.
`variants stamp` makes and proves the checker; the flag reaches it through
its environment only, never its arguments.  OUTPUT_DIR receives the file by a
rename, or nothing at all.  Any refusal is one line on standard error and
exit status 1.  Python 3 standard library only.

Each run works in a private folder that it holds an flock on while it lives;
a keeper process removes it should the run be killed outright, and a later
run removes any folder whose lock it can take (runs for many teams go at
once: a live one's lock is held).

  --help     this text
  --version  the version of the project the script comes from
"""
import errno
import fcntl
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

PROGRAM = "generate.py"
VERSION = "@PROJECT_VERSION@"
USE = "usage: generate.py (FLAG, INPUT, OUTPUT_DIR and OUTPUT_NAME in the environment)"
FORM = ("42 bytes: four lower-case letters and '{', 32 printable ASCII bytes "
        "other than space, four digits and '}'")
ARCHIVE_SUFFIX = ".tar.gz"
FLAG_VARIABLE = "FLAG"
FOLDER_PREFIX = ".variants-"
# A static variants is some 20 MiB: room to grow, and a bound on a wrong
# INPUT such as an endless device.
INPUT_LIMIT = 64 << 20
ELF_MAGIC = b"\x7fELF"
USAGE_LINE = "usage: variants"
HELP_SECONDS = 60
UPLOAD_HINT = "upload the variants executable"
# Linux 6.3's flag for a memfd that may be run; Python 3.11 does not name it.
MFD_EXEC = getattr(os, "MFD_EXEC", 0x0010)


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


def read_input(path):
    """INPUT's bytes, refused unless they may be variants: an ELF file (its
    first bytes are read first: an endless device ends there) of at most
    INPUT_LIMIT bytes (read no further)."""
    try:
        with open(path, "rb") as src:
            image = src.read(len(ELF_MAGIC))
            if image != ELF_MAGIC:
                raise Refusal(f"INPUT {path} is not an ELF executable: {UPLOAD_HINT}")
            too_large = os.fstat(src.fileno()).st_size > INPUT_LIMIT
            if not too_large:
                image += src.read(INPUT_LIMIT + 1 - len(image))
                too_large = len(image) > INPUT_LIMIT
    except OSError as error:
        raise Refusal(f"INPUT {path}: {error.strerror}") from None
    if too_large:
        raise Refusal(f"INPUT {path} is larger than {INPUT_LIMIT >> 20} MiB: {UPLOAD_HINT}")
    return image


def write_all(descriptor, image):
    view = memoryview(image)
    while view:
        view = view[os.write(descriptor, view):]


class Executable:
    """Where variants is run from: a path, and the descriptor the child must
    keep open for that path to work (the memfd), if any."""

    def __init__(self, path, descriptor=None):
        self.path = path
        self.descriptor = descriptor

    @property
    def in_memory(self):
        return self.descriptor is not None

    def pass_fds(self):
        return () if self.descriptor is None else (self.descriptor,)


def in_memory(image):
    """IMAGE in a memfd, to run with no copy on disk that a kill could leave;
    None where no memfd may be run (vm.memfd_noexec=2 refuses MFD_EXEC)."""
    if not hasattr(os, "memfd_create"):
        return None
    try:
        descriptor = os.memfd_create("variants", os.MFD_CLOEXEC | MFD_EXEC)
    except OSError as error:
        if error.errno != errno.EINVAL:
            return None
        # A kernel before MFD_EXEC: every memfd may be run there.
        try:
            descriptor = os.memfd_create("variants", os.MFD_CLOEXEC)
        except OSError:
            return None
    try:
        write_all(descriptor, image)
    except OSError:
        os.close(descriptor)
        return None
    return Executable(f"/proc/self/fd/{descriptor}", descriptor)


def private_copy(image, folder):
    """IMAGE copied into FOLDER with mode 0700, closed before it is run (an
    executable open for writing cannot be run)."""
    target = os.path.join(folder, "variants")
    try:
        descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o700)
        try:
            write_all(descriptor, image)
            os.fchmod(descriptor, 0o700)
        finally:
            os.close(descriptor)
    except OSError as error:
        raise CannotRunHere(error.strerror) from None
    return Executable(target)


def exec_locations(output_dir):
    """Where the private folder may go, best first.  /tmp is often mounted
    noexec, which matters only for a copy; OUTPUT_DIR is the last resort,
    and is left holding nothing of it."""
    locations = [os.environ.get("TMPDIR", ""), "/tmp", os.path.dirname(output_dir), output_dir]
    unique = []
    for location in locations:
        if location and os.path.abspath(location) not in unique:
            unique.append(os.path.abspath(location))
    return unique


def clear_abandoned(locations):
    """Removes the private folders of runs that ended without removing them
    (the run and its keeper killed at once): those whose lock can be taken.
    A live run holds its folder's lock, so its folder stays."""
    for location in locations:
        try:
            names = [name for name in os.listdir(location) if name.startswith(FOLDER_PREFIX)]
        except OSError:
            continue
        for name in names:
            path = os.path.join(location, name)
            try:
                descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
            except OSError:
                continue  # another user's, or gone already
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(path, ignore_errors=True)
            except OSError:
                pass  # held: a run under way
            finally:
                os.close(descriptor)


def locked_folder(location):
    """A new private folder in LOCATION and a descriptor holding its lock.
    Another run's sweep may take the lock and remove the folder between its
    making and its locking: then it is made again."""
    while True:
        folder = tempfile.mkdtemp(prefix=FOLDER_PREFIX, dir=location)
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        try:
            held, there = os.fstat(descriptor), os.stat(folder)
            if (held.st_dev, held.st_ino) == (there.st_dev, there.st_ino):
                return folder, descriptor
        except FileNotFoundError:
            pass
        os.close(descriptor)


class Keeper:
    """A process forked beside the run that outlives it: should the run end
    without saying it is done (a SIGKILL runs no `finally`), the keeper kills
    the child the run last named and removes the folder and the temporary
    file it was told of.  Forked after the folder's lock is taken, it holds
    the lock too while it lives."""

    def __init__(self, folder):
        self.channel, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.pid = os.fork()
        if self.pid == 0:
            self.channel.close()
            self._keep(theirs, folder)
        theirs.close()

    @staticmethod
    def _keep(channel, folder):
        try:
            for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(number, signal.SIG_DFL)
            child = temporary = None
            while True:
                message, descriptors, _, _ = socket.recv_fds(channel, 4096, 1)
                if descriptors:
                    if child is not None:
                        os.close(child)
                    child = descriptors[0]
                if message == b"done":
                    return
                if not message:
                    break  # the run ended without saying so: it was killed
                if message.startswith(b"temporary "):
                    temporary = message[len(b"temporary "):]
            if child is not None:
                try:
                    signal.pidfd_send_signal(child, signal.SIGKILL)
                    select.select([child], [], [])  # readable once it has ended
                except OSError:
                    pass
            shutil.rmtree(folder, ignore_errors=True)
            if temporary:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
        finally:
            os._exit(0)

    def _say(self, message, descriptors=()):
        try:
            socket.send_fds(self.channel, [message], list(descriptors))
        except OSError:
            pass  # a keeper stopped by a signal of its own: the run cleans up itself

    def watch_child(self, pid):
        try:
            descriptor = os.pidfd_open(pid)
        except (AttributeError, OSError):
            return  # no pidfds here: the keeper can still remove the folder
        try:
            self._say(b"child", [descriptor])
        finally:
            os.close(descriptor)

    def watch_temporary(self, path):
        self._say(b"temporary " + os.fsencode(path))

    def done(self):
        self._say(b"done")
        self.channel.close()
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass


def run_variants(executable, arguments, folder, keeper, environment, stdout, timeout=None):
    """Runs variants ARGUMENTS in FOLDER; returns (status, stdout, stderr).
    Raises CannotRunHere when the system does not let it run from there."""
    try:
        child = subprocess.Popen([executable.path] + arguments, env=environment, cwd=folder,
                                 pass_fds=executable.pass_fds(), stdin=subprocess.DEVNULL,
                                 stdout=stdout, stderr=subprocess.PIPE)
    except OSError as error:
        # /proc missing, or a memfd refused at exec: a copy may yet run.
        if error.errno in (errno.EACCES, errno.EPERM) or (executable.in_memory and error.errno == errno.ENOENT):
            raise CannotRunHere(error.strerror) from None
        if error.errno == errno.ENOEXEC:
            raise Refusal("INPUT is not an executable for this machine: " + UPLOAD_HINT) from None
        raise Refusal(f"cannot run INPUT: {error.strerror}") from None
    keeper.watch_child(child.pid)
    try:
        said, complaint = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        raise Refusal(f"INPUT {' '.join(arguments)} did not end within {timeout} seconds: {UPLOAD_HINT}") from None
    except BaseException:
        child.kill()
        child.wait()
        raise
    return child.returncode, said or b"", complaint or b""


def answers_as_variants(executable, folder, keeper, input_path):
    """Refuses an ELF that is not variants: run as its owner would first run
    it, with --help, its first line must be variants' usage."""
    environment = {key: value for key, value in os.environb.items() if key != FLAG_VARIABLE.encode()}
    status, said, _ = run_variants(executable, ["--help"], folder, keeper, environment,
                                   subprocess.PIPE, HELP_SECONDS)
    lines = said.decode("utf-8", "replace").splitlines()
    first = lines[0] if lines else ""
    if status != 0 or not (first == USAGE_LINE or first.startswith(USAGE_LINE + " ")):
        raise Refusal(f"INPUT {input_path} does not answer --help with '{USAGE_LINE}': {UPLOAD_HINT}")


def one_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[0] if len(lines) == 1 else None


def stamp(executable, folder, keeper, want_archive):
    """Runs `variants stamp` in FOLDER; returns the file it made that is
    wanted."""
    # variants takes an flock on the folder it renames its files into, and
    # this run holds FOLDER's: the files go into a folder of their own.
    stamped = os.path.join(folder, "stamped")
    os.mkdir(stamped, 0o700)
    checker = os.path.join(stamped, "checker")
    arguments = ["stamp", "--answer-env", FLAG_VARIABLE, "--out", checker]
    if want_archive:
        arguments += ["--archive", checker + ARCHIVE_SUFFIX]
    environment = dict(os.environb)
    environment[b"TMPDIR"] = folder.encode()  # anything it sets aside goes where it is removed
    status, _, complaint = run_variants(executable, arguments, folder, keeper, environment, subprocess.DEVNULL)
    if status != 0:
        said = one_line(complaint.decode("utf-8", "replace"))
        if said:
            raise PassedOn(said)
        reason = (f"was killed by signal {-status}" if status < 0
                  else f"exited with status {status}")
        raise Refusal(f"variants stamp {reason}")
    made = checker + ARCHIVE_SUFFIX if want_archive else checker
    if not os.path.isfile(made) or os.path.getsize(made) == 0:
        raise Refusal(f"variants stamp wrote no {os.path.basename(made)}")
    return made


def make_in_some_location(image, input_path, output_dir, want_archive, publish_to):
    """Tries each location in turn until one lets variants run; the private
    folder is removed whatever happens, by the keeper if this process is
    killed, else by a later run."""
    locations = exec_locations(output_dir)
    clear_abandoned(locations)
    memory = in_memory(image)
    tried = []
    for location in locations:
        try:
            folder, lock = locked_folder(location)
        except OSError as error:
            tried.append(f"{location}: {error.strerror}")
            continue
        keeper = None
        try:
            keeper = Keeper(folder)
            executable = None
            if memory is not None:
                try:
                    answers_as_variants(memory, folder, keeper, input_path)
                    executable = memory
                except CannotRunHere:
                    os.close(memory.descriptor)
                    memory = None  # memfds may not be run here: a copy then
            if executable is None:
                executable = private_copy(image, folder)
                answers_as_variants(executable, folder, keeper, input_path)
            made = stamp(executable, folder, keeper, want_archive)
            publish_to(made, keeper)
            return
        except CannotRunHere as reason:
            tried.append(f"{location}: {reason}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            if keeper is not None:
                keeper.done()
            os.close(lock)
    raise Refusal("no location lets variants run (" + "; ".join(tried) + ")")


def publish(made, keeper, output_dir, name, mode):
    """Copies MADE to OUTPUT_DIR/NAME through a temporary file beside it and a
    rename, so the name holds the whole file or nothing."""
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.tmp-", dir=output_dir)
    except OSError as error:
        raise Refusal(f"OUTPUT_DIR {output_dir}: {error.strerror}") from None
    keeper.watch_temporary(temporary)
    try:
        with os.fdopen(descriptor, "wb") as out, open(made, "rb") as src:
            shutil.copyfileobj(src, out)
            out.flush()
            os.fchmod(out.fileno(), mode)
            os.fsync(out.fileno())
        os.replace(temporary, os.path.join(output_dir, name))
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise Refusal(f"OUTPUT_DIR {output_dir}: {error.strerror}") from None
        raise


def stop_on_signal(number, _frame):
    # Unwinds through every `finally`, so the temporary files go too.
    raise SystemExit(128 + number)


def main():
    # Asked by a person, not run by the platform: nothing is looked at.
    if sys.argv[1:2] == ["--help"]:
        print(USE + "\n\n" + __doc__, end="")
        return 0
    if sys.argv[1:2] == ["--version"]:
        print(f"{PROGRAM} {VERSION}")
        return 0
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    try:
        check_flag()
        output_dir, name = output_place()
        input_path = uploaded_variants()
        image = read_input(input_path)
        want_archive = name.endswith(ARCHIVE_SUFFIX)
        mode = 0o644 if want_archive else 0o755
        make_in_some_location(image, input_path, output_dir, want_archive,
                              lambda made, keeper: publish(made, keeper, output_dir, name, mode))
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
