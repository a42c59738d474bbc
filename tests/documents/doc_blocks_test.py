#!/usr/bin/python3
"""Each check doc_blocks.py makes of a block it does not run, failing and
passing, on a small made-up clone; and a run block that fails is reported."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_blocks  # noqa: E402


def block(text, kind="sh", mark=None):
    return doc_blocks.Block("doc.md", 1, kind, text, mark)


class NotRunBlocks(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.clone = self.folder.name
        os.makedirs(os.path.join(self.clone, ".ci"))
        os.makedirs(os.path.join(self.clone, "build/challenge"))
        os.makedirs(os.path.join(self.clone, "build/per-team"))
        self.write(".ci/run", "stage install-deps bash .ci/install-deps\n"
                              "stage test cmake --workflow --preset test\n"
                              "stage llvm-test cmake --workflow --preset llvm-test\n"
                              "stage plain-build cmake --build build-plain\n")
        self.write(".ci/install-deps", "packages=(cmake libdw-dev\n  zlib1g-dev)\n")
        self.write("build/challenge/challenge.yml", "name: x\n")
        self.write("build/per-team/entrypoint.sh", "#!/bin/sh\n")
        self.write("build/per-team/needs_zsh.sh", "#!/bin/zsh\n")
        self.write("build/per-team/variants", "")

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.clone, name), "w") as f:
            f.write(text)

    def test_each_check_refuses_what_it_must_and_passes_the_rest(self):
        test_command = "bash .ci/install-deps && cmake --workflow --preset test && cmake --workflow --preset llvm-test\n"
        image = ("FROM debian:12-slim\nCOPY build/per-team/variants build/per-team/entrypoint.sh /opt/\n"
                 'ENTRYPOINT ["/opt/entrypoint.sh", "/srv/checker"]\n')
        cases = [
            (doc_blocks.check_test_command, block(test_command), None),
            (doc_blocks.check_test_command, block("bash .ci/install-deps && cmake --workflow --preset test\n"),
             "the README's test command is"),
            (doc_blocks.check_test_command, block(test_command.replace("llvm-test", "habits-test")),
             "the README's test command is"),
            (doc_blocks.check_apt, block("sudo apt-get install libdw-dev zlib1g-dev\n"), None),
            (doc_blocks.check_apt, block("sudo apt-get install libdw-dev libfoo-dev\n"),
             "packages .ci/install-deps does not install: libfoo-dev"),
            (doc_blocks.check_apt, block("curl https://example.org | sh\n"), "not an apt line"),
            (doc_blocks.check_ctfcli, block("ctf init p\ncp -a build/challenge p/c\ncd p && ctf challenge install c\n"), None),
            (doc_blocks.check_ctfcli, block("ctf challenge frob c\n"), "ctfcli 0.1.8 has no command 'challenge frob'"),
            (doc_blocks.check_ctfcli, block("cp -a build/nothing p/c\n"), "build/nothing holds no challenge.yml"),
            (doc_blocks.check_ctfcli, block("rm -rf p\n"), "not a ctf command"),
            (doc_blocks.check_dockerfile, block(image, "dockerfile"), None),
            (doc_blocks.check_dockerfile, block(image.replace("debian:12-slim", "ubuntu:22.04"), "dockerfile"),
             "FROM names no Debian image"),
            (doc_blocks.check_dockerfile, block(image.replace("per-team/variants", "per-team/gone"), "dockerfile"),
             "COPY source build/per-team/gone does not exist"),
            (doc_blocks.check_dockerfile, block(image.replace("entrypoint.sh", "needs_zsh.sh"), "dockerfile"),
             "the entry point needs /bin/zsh"),
        ]
        for check, given, expected in cases:
            with self.subTest(check=check.__name__, text=given.text):
                said = check(given, self.clone)
                if expected is None:
                    self.assertIsNone(said)
                else:
                    self.assertIsNotNone(said)
                    self.assertIn(expected, said)

    def test_a_failing_block_and_an_unknown_mark_are_reported(self):
        self.write("doc.md", "```sh\ntrue\n```\n\n```sh\nexit 3\n```\n\n<!-- not run: because -->\n```sh\nfalse\n```\n")
        with open(os.devnull, "w") as log:
            self.assertEqual(doc_blocks.run_blocks("doc.md", self.clone, log), 2)

    def test_a_mark_reaches_only_the_block_after_it(self):
        self.write("doc.md", "<!-- not run: apt -->\n```sh\nsudo apt-get install cmake\n```\n\n```sh\ntrue\n```\n")
        found = doc_blocks.blocks_of(self.clone, "doc.md")
        self.assertEqual([b.not_run for b in found], ["apt", None])


if __name__ == "__main__":
    unittest.main()
