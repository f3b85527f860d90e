#!/usr/bin/env python3
"""Keeps the player's include directions.

The script VM, the scene, the World and the syscalls (player/src/script/,
vm_worker/, vm_runner.*, subsystem/) reach no SDL, GL (epoxy), AL or renderer
(velk_render/, rendering/) header, directly or through the project's own
headers. The text library (player/src/text/) does not include the scene.

Prints each chain that breaks a rule and exits 1; exits 0 when all hold.
  scripts/check_includes.py
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "player" / "src"
INCLUDE_DIRS = [SRC, ROOT / "qo_mpeg2_decoder" / "src", ROOT / "qo_wmv_player" / "src"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# System headers of the window, GL and sound layers.
PLATFORM = re.compile(r"^(SDL2?/|SDL[_.]|epoxy/|GL/|GLES|AL/|alc?\.h|efx)")
# The project's renderer folders.
RENDERER = ("velk_render/", "rendering/")

# Files under the VM, scene and World folders that are app-side on purpose:
# name a file here (relative to player/src) only with a reason.
APP_SIDE = {
    "subsystem/event_handler.hpp",  # turns SDL events into the input manager's
    "subsystem/event_handler.cpp",
    "subsystem/resources/window.hpp",  # the SDL window
    "subsystem/resources/window.cpp",
}

# The scene as the text library must not see it: the World, the motion
# manager, graph buffers and prims.
SCENE = ("subsystem/world.hpp", "subsystem/resources/motion_manager/",
         "subsystem/resources/graph_buff.hpp", "subsystem/resources/prim.hpp")


def rel(path: Path) -> str:
    return path.relative_to(SRC).as_posix() if path.is_relative_to(SRC) else path.relative_to(ROOT).as_posix()


def resolve(including: Path, name: str, quoted: bool) -> Path | None:
    dirs = ([including.parent] if quoted else []) + INCLUDE_DIRS
    for d in dirs:
        candidate = (d / name).resolve()
        if candidate.is_file():
            return candidate
    return None


_includes_cache: dict[Path, list[tuple[str, Path | None]]] = {}


def includes(path: Path) -> list[tuple[str, Path | None]]:
    """(written name, resolved project file or None for a system header)."""
    if path not in _includes_cache:
        found = []
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            m = INCLUDE.match(line)
            if m:
                found.append((m.group(2), resolve(path, m.group(2), m.group(1) == '"')))
        _includes_cache[path] = found
    return _includes_cache[path]


def first_violation(start: Path, bad) -> list[str] | None:
    """The include chain from start to the first header that bad() names, if any."""
    seen = {start}
    stack = [(start, [rel(start)])]
    while stack:
        path, chain = stack.pop()
        for name, target in includes(path):
            shown = rel(target) if target else f"<{name}>"
            if bad(name, target):
                return chain + [shown]
            if target is not None and target not in seen:
                seen.add(target)
                stack.append((target, chain + [shown]))
    return None


def is_platform_or_renderer(name: str, target: Path | None) -> bool:
    if target is None:
        return bool(PLATFORM.match(name))
    r = rel(target)
    return r.startswith(RENDERER)


def is_scene(name: str, target: Path | None) -> bool:
    return target is not None and rel(target).startswith(SCENE)


def sources(*parts: str) -> list[Path]:
    out = []
    for part in parts:
        p = SRC / part
        if p.is_dir():
            out += sorted(f for f in p.rglob("*") if f.suffix in (".hpp", ".cpp", ".h"))
        else:
            out += sorted(p.parent.glob(p.name))
    return [f for f in out if rel(f) not in APP_SIDE]


def main() -> int:
    failures = []
    core = sources("script", "vm_worker", "vm_runner.*", "subsystem")
    for f in core:
        chain = first_violation(f, is_platform_or_renderer)
        if chain:
            failures.append("no SDL/GL/AL/renderer header in the VM, scene, World or syscalls: " + " -> ".join(chain))
    for f in sources("text"):
        chain = first_violation(f, is_scene)
        if chain:
            failures.append("the text library does not include the scene: " + " -> ".join(chain))
    for line in failures:
        print(line)
    if failures:
        print(f"{len(failures)} include rule(s) broken", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
