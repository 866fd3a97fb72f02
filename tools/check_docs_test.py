#!/usr/bin/env python3
"""The docs checker finds what has drifted: each case plants one drift in a small page
(or in a copy of the option tables) and expects the checker to fail on it, beside the
same page without the drift, which must pass."""
import argparse
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_docs  # noqa: E402

ARGS = None


def page_failures(text):
    """The checker's failure count on a page holding `text`, and what it printed."""
    with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
        f.write(text)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            return check_docs.check_page(f.name, ARGS.source, ARGS.build, False), out.getvalue()
    finally:
        os.unlink(f.name)


LINKSIM_USAGE_ERROR = """```console
$ build/bin/linksim run --tx build/firmware/transmitter.elf --seconds nan 2>&1 | sed 's/^linksim[^:]*: //'; exit 2
error: --seconds: nan is not a finite number
[exit 2]
```
"""

QUIET_RUN = """```console
$ build/bin/linksim run --tx build/firmware/transmitter.elf --rx build/firmware/receiver.elf --seconds 0.3 --quiet
<...>
Summary after 0.300000 s simulated (<wall> s wall, <wall>x real time)
  frames on the air: 1, collisions: 0
<...>
verdict: success (exit 0)
```
"""


class Examples(unittest.TestCase):
    def test_a_page_that_matches_passes(self):
        for page in (LINKSIM_USAGE_ERROR, QUIET_RUN, "```sh\ntest -x build/bin/linksim\n```\n",
                     "```sh not-run\nmake flash ROLE=receiver\n```\n", "```toml\nseconds = 1\n```\n"):
            with self.subTest(page=page):
                self.assertEqual(page_failures(page)[0], 0, page_failures(page)[1])

    def test_planted_drifts_fail(self):
        drifts = {
            "a changed message": LINKSIM_USAGE_ERROR.replace("finite number", "number"),
            "another exit code": LINKSIM_USAGE_ERROR.replace("[exit 2]", "[exit 3]"),
            "the exit code left out": LINKSIM_USAGE_ERROR.replace("[exit 2]\n", ""),
            "a line too many": LINKSIM_USAGE_ERROR.replace("[exit 2]", "and more\n[exit 2]"),
            "another simulated time": QUIET_RUN.replace("0.300000 s", "0.400000 s"),
            "a count inside elided output": QUIET_RUN.replace("collisions: 0", "collisions: 1"),
            "a verdict after the elision": QUIET_RUN.replace("success (exit 0)", "success (exit 5)"),
            "an sh block that fails": "```sh\nbuild/bin/linksim run --seconds 0\n```\n",
        }
        for what, page in drifts.items():
            with self.subTest(what):
                failures, printed = page_failures(page)
                self.assertEqual(failures, 1, printed)

    def test_a_shell_block_of_no_known_kind_is_refused(self):
        with self.assertRaises(check_docs.PageError):
            page_failures("```bash\nrm -rf build\n```\n")

    def test_markers(self):
        cases = [  # (shown, printed, whether they match)
            (["a <wall> s"], ["a 0.25 s"], True),
            (["a <wall> s"], ["a fast s"], False),
            (["at <path>"], ["at /dev/pts/5"], True),
            (["at <path>"], ["at two words"], False),
            (["x <...> y"], ["x anything at all y"], True),
            (["a", "<...>", "z"], ["a", "z"], True),
            (["a", "<...>", "z"], ["a", "b", "c", "z"], True),
            (["a", "<...>", "z"], ["a", "b", "c"], False),
            (["a", "<...>"], ["b"], False),
            (["a.b"], ["axb"], False),
        ]
        for shown, printed, expected in cases:
            with self.subTest(shown=shown, printed=printed):
                self.assertEqual(check_docs.matches(shown, printed), expected)


class OptionTables(unittest.TestCase):
    def failures(self, table):
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write("<!-- options: linksim scenario -->\n" + table)
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                return check_docs.check_options(f.name, os.path.join(ARGS.build, "bin", "linksim")), out.getvalue()
        finally:
            os.unlink(f.name)

    def table(self):
        """The scenario table of the manual itself."""
        with open(os.path.join(ARGS.source, "docs", "linksim.md"), encoding="utf-8") as f:
            text = f.read()
        start = text.index("<!-- options: linksim scenario -->\n") + len("<!-- options: linksim scenario -->\n")
        end = text.index("\n\n", start)
        return text[start:end] + "\n"

    def test_the_manual_table_passes_and_each_drift_fails(self):
        table = self.table()
        self.assertEqual(self.failures(table)[0], 0, self.failures(table)[1])
        rows = [line for line in table.split("\n") if line.startswith("| `--")]
        with_default = next(r for r in rows if r.split("|")[3].strip() not in ("", "-"))
        with_value = next(r for r in rows if r.split("|")[2].strip() not in ("", "-"))
        repeatable = next(r for r in rows if " ...`" in r)
        drifts = {
            "another default": table.replace(with_default, with_default.replace(
                with_default.split("|")[3], " `other` ")),
            "another value form": table.replace(with_value, with_value.replace(with_value.split("|")[2], " `OTHER` ")),
            "a repeatable option shown once": table.replace(repeatable, repeatable.replace(" ...`", "`")),
            "an option left out": table.replace(rows[0] + "\n", ""),
            "an option the program lacks": table + "| `--colour` | - | - | colours |\n",
        }
        for what, drifted in drifts.items():
            with self.subTest(what):
                self.assertEqual(self.failures(drifted)[0], 1, what)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
