#!/usr/bin/env python3
"""Runs scripts/layering-check on small trees made for each case."""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layering-check")
_loader = importlib.machinery.SourceFileLoader("layering_check", SCRIPT)
_spec = importlib.util.spec_from_loader("layering_check", _loader)
layering_check = importlib.util.module_from_spec(_spec)
_loader.exec_module(layering_check)

GRAPH = """\
# a comment
base:
core:        base
left:        core
right:       core
top:         left right
top/inner:   core
tools/peer:  left
left tests:  tools/peer
"""


def run(files, graph=GRAPH):
    """Writes the tree (path -> text) and the graph, runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        graph_file = os.path.join(root, "layers.txt")
        with open(graph_file, "w", encoding="utf-8") as f:
            f.write(graph)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = layering_check.main(["--root", root, "--graph", graph_file])
        return code, out.getvalue().replace(root + "/", "")


def inc(header):
    return f'#pragma once\n#include <vector>\n#include "{header}"\n'


class LayeringCheckTest(unittest.TestCase):
    def test_includes_against_the_graph(self):
        # (case, files, expected exit, texts the output must hold)
        cases = [
            ("downward and transitive includes pass",
             {"base/b.h": "", "core/c.h": inc("base/b.h"), "top/t.cpp": inc("base/b.h") + inc("right/r.h"),
              "right/r.h": inc("core/c.h")}, 0, ["layers only look down (4 files in 7 folders)"]),
            ("an upward include names file, line and rule",
             {"base/b.cpp": inc("core/c.h"), "core/c.h": ""}, 1,
             ['base/b.cpp:3: base includes "core/c.h" of core, which is not below it',
              "rule 'base: (nothing)' (line 2)"]),
            ("a sideways include fails",
             {"left/l.cpp": inc("right/r.h"), "right/r.h": ""}, 1,
             ['left/l.cpp:3: left includes "right/r.h" of right', "rule 'left: core' (line 4)"]),
            ("the longest folder owns a file",
             {"top/inner/i.cpp": inc("left/l.h"), "left/l.h": ""}, 1,
             ['top/inner/i.cpp:3: top/inner includes "left/l.h" of left']),
            ("an include without its folder fails",
             {"core/c.cpp": inc("c.h"), "core/c.h": ""}, 1,
             ['core/c.cpp:3: "c.h": includes must name their folder from the source root']),
            ("a relative include fails",
             {"core/x/c.cpp": inc("../c.h"), "core/c.h": ""}, 1,
             ['core/x/c.cpp:3: "../c.h": an include path must not hold \'..\'']),
            ("an include from the current folder fails",
             {"core/x/c.cpp": inc("./c.h"), "core/x/c.h": ""}, 1,
             ['core/x/c.cpp:3: "./c.h": includes must name their folder']),
            # It compiles from the source root, and reaches core from a path
            # that starts in base.
            ("a path through '..' fails, quoted or in angle brackets",
             {"base/b.cpp": inc("base/../core/c.h") + "#include <base/../core/c.h>\n", "core/c.h": ""}, 1,
             ['base/b.cpp:3: "base/../core/c.h": an include path must not hold \'..\'',
              "base/b.cpp:4: <base/../core/c.h>: an include path must not hold '..'"]),
            ("an angle-bracket include of the tree's own folders is held to the graph",
             {"base/b.cpp": "#include <core/c.h>\n", "core/c.h": ""}, 1,
             ['base/b.cpp:1: base includes <core/c.h> of core, which is not below it']),
            # "." and empty parts name no folder: the compiler finds these in
            # the tree, from the source root.
            ("an angle-bracket include that starts with '.' is the tree's own",
             {"base/b.cpp": "#include <./core/c.h>\n", "core/c.cpp": "#include <.//base/b.h>\n",
              "core/c.h": "", "base/b.h": ""}, 1,
             ["base/b.cpp:1: <./core/c.h>: includes must name their folder from the source root",
              "core/c.cpp:1: <.//base/b.h>: includes must name their folder from the source root"]),
            ("angle-bracket includes downwards and of the system pass",
             {"core/c.cpp": "#include <base/b.h>\n#include <openssl/ssl.h>\n#include <vector>\n",
              "base/b.h": ""}, 0, ["layers only look down"]),
            ("a path is judged as the compiler reads it",
             {"top/inner/i.cpp": inc("top//inner/./i.h"), "top/inner/i.h": ""}, 0,
             ["layers only look down"]),
            ("a file outside the graph fails",
             {"stray/s.cpp": "", "core/c.h": ""}, 1, ["stray/s.cpp: belongs to no folder of the graph"]),
            ("an include of a header outside the graph fails",
             {"core/c.cpp": inc("stray/s.h")}, 1, ['core/c.cpp:3: "stray/s.h" lies in no folder of the graph']),
            ("a tests line serves the folder's tests alone",
             {"left/tests/t.cpp": inc("tools/peer/p.h"), "left/x/tests/u.cpp": inc("tools/peer/p.h"),
              "tools/peer/p.h": inc("left/l.h"), "left/l.h": ""}, 0, ["layers only look down"]),
            ("code beside the tests keeps the plain rule",
             {"left/l.cpp": inc("tools/peer/p.h"), "tools/peer/p.h": ""}, 1,
             ['left/l.cpp:3: left includes "tools/peer/p.h" of tools/peer']),
            ("fuzz targets do not get the tests line",
             {"left/fuzz/f.cpp": inc("tools/peer/p.h"), "tools/peer/p.h": ""}, 1,
             ['left/fuzz/f.cpp:3: left (fuzz) includes "tools/peer/p.h" of tools/peer']),
        ]
        for name, files, code, texts in cases:
            with self.subTest(name):
                got_code, out = run(files)
                self.assertEqual(got_code, code, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_graph_faults(self):
        cases = [
            ("a cycle", "a: b\nb: a\n", "the graph has a cycle: a -> b -> a"),
            ("an unknown folder", "a: nowhere\n", "layers.txt:1: nowhere is no folder of the graph"),
            ("a tests line for an unknown folder", "a:\nb tests: a\n", "layers.txt:2: b is no folder"),
            ("a folder named twice", "a:\na:\n", "layers.txt:2: a is named twice"),
            ("a line without a colon", "a b c\n", "layers.txt:1: expected"),
        ]
        for name, graph, text in cases:
            with self.subTest(name):
                code, out = run({"a/x.h": ""}, graph)
                self.assertEqual(code, 1, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
