"""The bridge is one module joined from texts/bridge/*.py in name order, so a
top-level name defined in two of its files silently takes the later file's
value. Each function, class and module-level value has one home file."""

import ast
import glob
import os

from bridge_loader import SOURCE

BRIDGE_FILES = sorted(glob.glob(os.path.join(SOURCE, "texts", "bridge", "*.py")))

# Names a later file replaces on purpose: name -> why. Keep it empty unless a
# file truly has to override an earlier one.
REPLACED_ON_PURPOSE = {}


def _assigned(target):
    if isinstance(target, ast.Name):
        yield target.id
    elif isinstance(target, (ast.Tuple, ast.List)):
        for element in target.elts:
            yield from _assigned(element)
    elif isinstance(target, ast.Starred):
        yield from _assigned(target.value)


def top_level_names(body):
    """(name, line) of each def, class and plain assignment at module level,
    also inside a module-level if, try or with block."""
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            yield node.name, node.lineno
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                for name in _assigned(target):
                    yield name, node.lineno
        elif isinstance(node, ast.AnnAssign):
            for name in _assigned(node.target):
                yield name, node.lineno
        elif isinstance(node, (ast.If, ast.Try, ast.With)):
            blocks = [node.body, getattr(node, "orelse", []), getattr(node, "finalbody", [])]
            blocks += [h.body for h in getattr(node, "handlers", [])]
            for block in blocks:
                yield from top_level_names(block)


def homes(files):
    """name -> [(file name, line)] over the given files, in join order."""
    found = {}
    for path in files:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), filename=path)
        for name, line in top_level_names(tree.body):
            found.setdefault(name, []).append((os.path.basename(path), line))
    return found


def defined_in_several(found):
    return {name: places for name, places in found.items() if len({f for f, _ in places}) > 1}


def test_no_top_level_name_is_defined_in_two_bridge_files():
    assert len(BRIDGE_FILES) > 10
    twice = {n: p for n, p in defined_in_several(homes(BRIDGE_FILES)).items() if n not in REPLACED_ON_PURPOSE}
    assert not twice, "defined in more than one texts/bridge file (the later one wins): " + "; ".join(
        "%s at %s" % (n, ", ".join("%s:%d" % fl for fl in p)) for n, p in sorted(twice.items()))


def test_every_name_replaced_on_purpose_still_is():
    twice = defined_in_several(homes(BRIDGE_FILES))
    assert sorted(set(REPLACED_ON_PURPOSE) - set(twice)) == []


def test_the_check_sees_each_kind_of_definition(tmp_path):
    first, second = tmp_path / "10_a.py", tmp_path / "20_b.py"
    first.write_text("LIMIT = 1\ndef step():\n    pass\nclass Plan:\n    pass\n_A, _B = 1, 2\n"
                     "try:\n    FAST = True\nexcept ImportError:\n    FAST = False\n"
                     "def local():\n    LIMIT = 3\n")
    second.write_text("LIMIT: int = 2\nstep = None\nclass Plan(dict):\n    pass\n_B = 5\n"
                      "if True:\n    FAST = 0\nlocal_only = 1\n")
    twice = defined_in_several(homes([str(first), str(second)]))
    assert sorted(twice) == ["FAST", "LIMIT", "Plan", "_B", "step"]
    assert twice["LIMIT"] == [("10_a.py", 1), ("20_b.py", 1)]
