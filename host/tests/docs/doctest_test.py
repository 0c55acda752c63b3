#!/usr/bin/env python3
"""tools/doctest on small pages of its own: what it must let pass, and each fault it must catch.

  doctest_test.py SOURCE_DIR    (the project's sources, for tools/doctest and CMakePresets.json)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
FENCE = "```"


def console(*lines):
    return FENCE + "console\n" + "\n".join(lines) + "\n" + FENCE + "\n"


class DocTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="doctest-test-")
        self.source = os.path.join(self.root, "source")
        self.build = os.path.join(self.root, "build")
        os.makedirs(os.path.join(self.source, "docs"))
        os.makedirs(os.path.join(self.source, ".ci"))
        os.makedirs(self.build)
        shutil.copy(os.path.join(SOURCE, "CMakePresets.json"), self.source)
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as f:
            f.write("add_executable(boatsim main.cpp)\n")
        with open(os.path.join(self.source, ".ci", "run"), "w") as f:
            f.write("xargs -a packages.txt apt-get install -y\n")
        # A program in the build that the pages run, as they run boatsim.
        tool = os.path.join(self.build, "say")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho \"out $*\"\necho \"err $*\" >&2\nexit ${STATUS:-0}\n")
        os.chmod(tool, 0o755)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def check(self, page):
        with open(os.path.join(self.source, "README.md"), "w") as f:
            f.write(page + "\n[A page](docs/page.md).\n" if "# Contents" not in page else page)
        with open(os.path.join(self.source, "docs", "page.md"), "w") as f:
            f.write("# A page\n")
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "doctest"),
                               self.source, self.build], capture_output=True, text=True)
        return done.returncode, done.stderr

    def test_pages_that_hold(self):
        cases = {
            "stdout then stderr": console("$ build/host/say hi", "out hi", "err hi"),
            "a status shown": console("$ STATUS=3 build/host/say x", "out x", "err x",
                                      "$ echo $?", "3"),
            "a range and elided text": console(
                "$ echo 'took 0.25 s, 4000x'", "took {0..1} s, {...}x"),
            "any lines": console("$ seq 1 100", "1", "...", "100"),
            "a column lined up after a figure": console(
                "$ printf 'speed %6sx\\n' 123", "speed   {1..100000}x"),
            "a quoted argument over lines": console("$ python3 -c \"", "print(6 * 7)\"", "42"),
            "a file written from the page": "<!-- file: f.json -->\n" + FENCE + "json\n"
            + "{\"a\": 1}\n" + FENCE + "\n" + console("$ cat f.json", "{\"a\": 1}"),
            "a background job read at the end": console(
                "$ (sleep 0.2; echo late) > late.txt &", "$ wait; cat late.txt", "late"),
            "CI's own commands": FENCE + "sh\ncmake --preset host && cmake --build --preset host"
            " --target boatsim\nxargs -a packages.txt apt-get install -y\n" + FENCE + "\n",
            "an inline command that a block runs": console("$ build/host/say a b", "out a b",
                                                           "err a b")
            + "\nAs `build/host/say a b` says.\n",
            "text is not run": FENCE + "text\nrm -rf /nonexistent/thing\n" + FENCE + "\n",
            "links to a heading and to a page": "## Sail it: `--fast`\n\nSee [it](#sail-it---fast)"
            " and [the presets](CMakePresets.json).\n",
        }
        for name, page in cases.items():
            with self.subTest(name):
                status, err = self.check(page)
                self.assertEqual(status, 0, err)

    def test_faults_caught(self):
        cases = {
            "another output": (console("$ echo 41", "42"), "printed other than shown"),
            "a line left out": (console("$ printf 'a\\nb\\n'", "a"), "printed other than shown"),
            "a space where there is none": (console("$ echo ab", "a  b"), "printed other than shown"),
            "stderr forgotten": (console("$ build/host/say x", "out x"), "printed other than shown"),
            "a status not shown": (console("$ STATUS=2 build/host/say x", "out x", "err x"),
                                   "exited 2"),
            "a figure out of its range": (console("$ echo 'took 7 s'", "took {0..5} s"),
                                          "printed other than shown"),
            "an inline command no block runs": ("Run `build/host/say other thing` for it.\n",
                                                "no block runs it"),
            "an indented code block": ("Run this:\n\n    build/host/say x\n", "indented code block"),
            "a fence of no known language": (FENCE + "bash\necho hi\n" + FENCE + "\n",
                                             "a fence of language 'bash'"),
            "a preset that does not exist": (FENCE + "sh\ncmake --preset hots\n" + FENCE + "\n",
                                             "no such preset 'hots'"),
            "a target that does not exist": (FENCE + "sh\ncmake --build --preset host --target boatsin\n"
                                             + FENCE + "\n", "no such target 'boatsin'"),
            "a command in sh that CI does not run": (FENCE + "sh\nrm -rf build\n" + FENCE + "\n",
                                                     "not a command CI runs"),
            "JSON that is not": (FENCE + "json\n{\"a\": }\n" + FENCE + "\n", "not JSON"),
            "a console block without a command": (FENCE + "console\nhello\n" + FENCE + "\n",
                                                  "starts with its first command"),
            "a link to no page": ("See [the guide](docs/gide.md).\n", "no such file"),
            "a link to no heading": ("## Sail\n\nSee [it](#sails).\n", "no such heading"),
            "a page the contents miss": ("# Contents\n", "the contents have no link to docs/page.md"),
        }
        for name, (page, message) in cases.items():
            with self.subTest(name):
                status, err = self.check(page)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
                self.assertIn("README.md:", err)


if __name__ == "__main__":
    if SOURCE is None:
        sys.exit("usage: doctest_test.py SOURCE_DIR")
    unittest.main()
