#!/usr/bin/python3
"""Each check doc_blocks.py makes of a block it does not run, failing and
passing, on a small made-up clone; and a run block that fails is reported."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import doc_blocks  # noqa: E402

COMPOSE = os.path.join(HERE, "..", "..", "tools", "ctfd", "docker-compose.unwound-verdict.yml")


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
        os.makedirs(os.path.join(self.clone, "tools/ctfd/unwound_verdict"))
        os.makedirs(os.path.join(self.clone, "build/ctfd/challenge"))
        self.write("tools/ctfd/unwound_verdict/routes.py", 'TRACE = "/api/v1/unwound_verdict/trace"\n')
        self.write("build/ctfd/challenge/healthcheck.py",
                   "#!/bin/sh\necho 'usage: healthcheck.py [--solve SOLVE] [--url URL] [--token-file FILE]'\n")
        os.chmod(os.path.join(self.clone, "build/ctfd/challenge/healthcheck.py"), 0o755)
        with open(COMPOSE, encoding="utf-8") as f:
            self.compose = f.read()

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

    def test_ctf_init_takes_no_git_after_its_folder(self):
        self.assertIsNone(doc_blocks.check_ctfcli(block("ctf init ~/p --no-git\nchmod 600 ~/p/.ctf/config\n"), self.clone))
        said = doc_blocks.check_ctfcli(block("ctf init --no-git ~/p\n"), self.clone)
        self.assertIn("ctf init --no-git ~/p takes ~/p as --no-git's value", said)

    def test_commands_against_ctfd_send_json_and_keep_the_token_out_of_argv(self):
        good = ("read -rs T && export T\ncd work\n"
                "printf 'Authorization: Token %s\\n' \"$T\" | curl -sS -H @- -H 'Content-Type: application/json' \\\n"
                "    -d @trace.json https://ctfd.example/api/v1/unwound_verdict/trace\n"
                "build/ctfd/challenge/healthcheck.py --url https://ctfd.example --solve s\n")
        self.assertIsNone(doc_blocks.check_ctfd(block(good), self.clone))
        json_type = "-H 'Content-Type: application/json' "
        cases = [
            (good.replace(json_type, ""), "without Content-Type: application/json"),
            (good.replace("-H @-", "-H \"Authorization: Token $T\""), "Authorization header in its arguments"),
            (good.replace("-H @-", ""), "no header from a file or its standard input"),
            (good.replace("-d @trace.json", "-d \"{\\\"file\\\": \\\"$(base64 -w0 x)\\\"}\""), "whose data is its argument"),
            (good.replace("unwound_verdict/trace", "unwound_verdict/trace2"), "the plugin names no route"),
            (good.replace("https://ctfd.example/api", "https://elsewhere.example/api"), "is not on https://ctfd.example"),
            (good.replace("read -rs T", "read -r T"), "a read that echoes"),
            (good.replace("--solve s", "--token x"), "takes no --token"),
            (good.replace("--url https://ctfd.example ", ""), "is given no --url"),
            (good + "rm -rf work\n", "not a command against CTFd"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                said = doc_blocks.check_ctfd(block(text), self.clone)
                self.assertIsNotNone(said)
                self.assertIn(expected, said)

    def test_the_compose_override_gives_the_data_folder_and_key_to_uid_1001(self):
        steps = ("cp build/ctfd/docker-compose.unwound-verdict.yml /srv/CTFd/\n"
                 "mkdir -p /srv/CTFd/.data/unwound_verdict_key\n"
                 "build/tools/variants new-key /srv/CTFd/.data/unwound_verdict_key/key\n"
                 "cd /srv/CTFd && docker compose -f docker-compose.yml -f docker-compose.unwound-verdict.yml up -d\n")
        self.write("build/ctfd/docker-compose.unwound-verdict.yml", self.compose)
        self.assertIsNone(doc_blocks.check_compose(block(steps), self.clone))
        # The override, changed as a slip would: each is refused.
        files = [
            ("      - UNWOUND_VERDICT_KEY=/run/unwound_verdict_key\n", "", "names no UNWOUND_VERDICT_DATA and UNWOUND_VERDICT_KEY"),
            ("      - .data/CTFd/unwound_verdict_data:/var/unwound_verdict_data\n      - type", "      - type",
             "nothing is mounted at the data folder"),
            ("read_only: true", "read_only: false", "the key is mounted writable"),
            ("create_host_path: false", "create_host_path: true", "an empty folder in its place"),
            ("1001:1001 /var/uploads /var/log/CTFd /var", "1001:1001 /var", "chowns no /var/uploads"),
            ("/var/log/CTFd /var/unwound_verdict_data &&", "/var/log/CTFd &&", "chowns no /var/unwound_verdict_data"),
            ("chown 1001:1001 /var/unwound_verdict_key/key", "chown 1000:1000 /var/unwound_verdict_key/key",
             "does not give the key /var/unwound_verdict_key/key to uid 1001"),
            ("chmod 0600 /var/unwound_verdict_key/key", "chmod 0640 /var/unwound_verdict_key/key", "mode 0600"),
            ("services:", "services: [", "no services ctfd and permissions"),
        ]
        for old, new, expected in files:
            with self.subTest(expected=expected):
                self.assertIn(old, self.compose)
                self.write("build/ctfd/docker-compose.unwound-verdict.yml", self.compose.replace(old, new, 1))
                said = doc_blocks.check_compose(block(steps), self.clone)
                self.assertIsNotNone(said)
                self.assertIn(expected, said)
        # The steps around it, changed.
        self.write("build/ctfd/docker-compose.unwound-verdict.yml", self.compose)
        commands = [
            ("-f docker-compose.yml -f docker-compose.unwound-verdict.yml", "-f docker-compose.unwound-verdict.yml",
             "CTFd's docker-compose.yml first, then the override"),
            ("new-key /srv/CTFd/.data/unwound_verdict_key/key", "new-key /srv/CTFd/key", "variants new-key makes /srv/CTFd/key"),
            ("cd /srv/CTFd &&", "cd /srv &&", "not where the override was copied"),
            ("cp build/ctfd/", "cp build/nowhere/", "does not exist after the build"),
        ]
        for old, new, expected in commands:
            with self.subTest(expected=expected):
                said = doc_blocks.check_compose(block(steps.replace(old, new)), self.clone)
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
