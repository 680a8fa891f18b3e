"""The package's layers: every module imports, no import cycle, imports run one way, `import orvex` is light.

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
# Layers, bottom up: a module may import only modules of its own layer or below.
LAYERS = [
    {"_lib", "_convert", "acquisition", "model", "result"},  # binding and data
    {"coils", "volumes", "phantom", "separation", "fitting", "plotting", "hard_cases",
     "residual_curve", "uncertainty", "swap_risk", "precession", "bipolar", "quality"},  # API and its quality maps
    {"io"},  # files
    {"cli", "batch", "demo", "__main__"},  # commands
]
OPTIONAL_DEPENDENCIES = {"batch": "distributed"}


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


def _layer(name: str) -> int:
    top = name.split(".")[0]
    return next(index for index, layer in enumerate(LAYERS) if top in layer)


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


def test_imports_run_from_the_commands_down_to_the_binding():
    graph = _graph()
    upward = [f"{name} -> {target}" for name, targets in graph.items() for target in targets
              if _layer(target) > _layer(name)]
    assert upward == []


def test_import_orvex_loads_neither_numpy_nor_the_library():
    # The command line's start-up runs under its signal handlers only after `import orvex.cli`.
    code = "import sys, orvex, orvex.cli; print(sorted(m for m in ('numpy', 'ctypes') if m in sys.modules))"
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert loaded.strip() == "[]"
