"""The package's layers: every module imports, no import cycle, imports run one way, `import orvex` is light,
and the files layer works without the library (a processor without AVX2).

The graph is read from the sources (the AST of every relative import, at module level or inside functions:
a deferred import still ties two modules together), so a cycle shows even where it would not break an
import at run time.
"""

from __future__ import annotations

import ast
import importlib
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import orvex

PACKAGE = Path(orvex.__file__).parent
# The subpackages and what each may import besides itself: the value types at the bottom, the binding over
# them, the quality maps and the methods over the binding, the files over the value types (and the numpy-only
# summary of the quality maps), the commands over everything; the synthetic data beside, over the value types.
ALLOWED = {
    "core": set(),
    "native": {"core"},
    "quality": {"core", "native"},
    "methods": {"core", "native", "quality"},
    "synthetic": {"core"},
    "io": {"core", "quality.summary"},
    "app": {"core", "native", "quality", "methods", "synthetic", "io", ""},
    "__main__": {"app"},
    "": set(),  # orvex/__init__.py: its names are imported on first use, by name
}
OPTIONAL_DEPENDENCIES = {"app.batch": "distributed"}


def _modules() -> dict:
    """Dotted module name (below orvex) -> source path, for every module of the package."""
    modules = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        modules[name] = path
    return modules


def _imports(name: str, path: Path, modules: dict) -> set:
    """The package's modules that `name` imports (relative imports, resolved to module names)."""
    package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level > 0:
            base = package[:len(package) - (node.level - 1)] + (node.module.split(".") if node.module else [])
            for alias in node.names:
                candidate = ".".join(base + [alias.name])
                target = candidate if candidate in modules else ".".join(base)
                if target in modules and target != name and target != "":
                    found.add(target)
    return found


def _graph() -> dict:
    modules = _modules()
    return {name: _imports(name, path, modules) for name, path in modules.items() if name}


def _allowed(name: str, target: str) -> bool:
    source, wanted = name.split(".")[0], target.split(".")[0]
    return wanted == source or wanted in ALLOWED[source] or target in ALLOWED[source]


def test_every_module_lies_in_a_layer():
    assert {name.split(".")[0] for name in _modules()} <= set(ALLOWED)


def test_every_module_imports():
    for name in sorted(_modules()):
        if name == "__main__":
            continue  # runs the command line
        dependency = OPTIONAL_DEPENDENCIES.get(name)
        if dependency is not None and importlib.util.find_spec(dependency) is None:
            continue
        importlib.import_module(f"orvex.{name}" if name else "orvex")


def test_there_is_no_import_cycle():
    graph = _graph()
    state = {}

    def visit(name: str, trail: list) -> None:
        state[name] = "open"
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                cycle = trail[trail.index(target):] + [target] if target in trail else [name, target]
                pytest.fail("import cycle: " + " -> ".join(cycle))
            if target not in state:
                visit(target, trail + [target])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])


def test_imports_run_one_way_between_the_layers():
    graph = _graph()
    against = [f"{name} -> {target}" for name, targets in graph.items() for target in targets
               if not _allowed(name, target)]
    assert against == []


def test_import_orvex_loads_neither_numpy_nor_the_library():
    # The command line's start-up runs under its signal handlers only after `import orvex.app.cli`.
    code = "import sys, orvex, orvex.app.cli; print(sorted(m for m in ('numpy', 'ctypes') if m in sys.modules))"
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert loaded.strip() == "[]"


# A processor without AVX2: the binding refuses to import (here: any import of it fails), and the value types
# and the files must work all the same.
WITHOUT_THE_BINDING = """
import sys
sys.modules["orvex.native.binding"] = None  # `import orvex.native.binding` now raises ImportError
import numpy as np
import orvex, orvex.core, orvex.io
from orvex.core.acquisition import Acquisition
from orvex.core.result import SolveSummary, WaterFatResult, pdff_percent
acquisition = Acquisition.uniform(3, 1e-3, 1e-3, 3.0)
images = np.ones((4, 3, 1, 3), complex)
orvex.io.Dataset(images, acquisition, np.eye(4), "memory", "npz").save_npz(sys.argv[1] + "/in.npz")
dataset = orvex.io.read(sys.argv[1] + "/in.npz")
water, fat = dataset.images[..., 0, 0], np.zeros((4, 3))
result = WaterFatResult(water=water, fat=fat, r2star=np.zeros((4, 3)), fieldmap=np.zeros((4, 3)),
                        pdff=pdff_percent(water, fat), mask=np.ones((4, 3), bool), solve=(SolveSummary(),))
orvex.io.write_result(result, sys.argv[1] + "/out")
back, _ = orvex.io.read_result(sys.argv[1] + "/out")
maps = open("/proc/self/maps").read()
print("library mapped:", "liborvex.so" in maps, "binding:", sys.modules.get("orvex.native.binding"),
      "solve:", back.solve == result.solve)
"""


def test_the_files_layer_works_without_the_library(tmp_path):
    result = subprocess.run([sys.executable, "-c", WITHOUT_THE_BINDING, str(tmp_path)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["library", "mapped:", "False", "binding:", "None", "solve:", "True"]
