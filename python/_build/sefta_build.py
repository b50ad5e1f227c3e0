"""The build backend of the sefta package (PEP 517), standard library only.

The package is pure Python, so a wheel is the files of sefta/ plus the
.dist-info that PEP 427 asks for, and an sdist is the source with PKG-INFO.
Needing nothing to build means pip's isolated build environment needs
nothing from an index: `pip install --no-index ./python` works offline.
Name, version and the rest come from [project] of pyproject.toml.
"""

from __future__ import annotations

import ast
import base64
import hashlib
import io
import os
import pathlib
import re
import tarfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = "sefta"
# Left out of every archive: bytecode, and what cmake --install writes.
SKIPPED = ("__pycache__", "_installed.py")
# The time stamp of every archive member: SOURCE_DATE_EPOCH, else the
# earliest time a zip holds, so that a build is the same bytes each time.
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
TAG = "py3-none-any"


def _project() -> dict:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # Python 3.9 and 3.10
        return _project_table(text)
    return tomllib.loads(text)["project"]


def _project_table(text: str) -> dict:
    """The [project] table of a TOML text whose values are strings and
    arrays of strings, enough for ours where tomllib is missing."""
    table, inside, pending = {}, False, ""
    for line in text.splitlines():
        stripped = line.strip()
        if not pending and (not stripped or stripped.startswith("#")):
            continue
        if not pending and stripped.startswith("["):
            inside = stripped == "[project]"
            continue
        if not inside:
            continue
        pending += line + "\n"
        key, _, value = pending.partition("=")
        try:
            table[key.strip()] = ast.literal_eval(value.strip())
        except SyntaxError:  # an array that goes on over the next lines
            continue
        pending = ""
    return table


def _metadata() -> tuple[str, str, str]:
    """The distribution's file name part, its version and METADATA."""
    project = _project()
    name, version = project["name"], project["version"]
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    body = ""
    if "readme" in project:
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / project["readme"]).read_text(encoding="utf-8")
    distribution = re.sub(r"[-_.]+", "_", name).lower()
    return distribution, version, "\n".join(lines) + "\n" + body


def _files(*tops: str) -> list[pathlib.Path]:
    """The files under the given folders or files of ROOT, sorted."""
    found = []
    for top in tops:
        path = ROOT / top
        candidates = [path] if path.is_file() else path.rglob("*")
        found += [f for f in candidates
                  if f.is_file() and not any(part in SKIPPED for part in f.relative_to(ROOT).parts)]
    return sorted(found)


def _wheel_text() -> str:
    return f"Wheel-Version: 1.0\nGenerator: sefta_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def _write_wheel(directory: str, contents: list[tuple[str, bytes]], dist_info: str) -> str:
    """Writes the wheel of `contents` (archive name, bytes) and its RECORD."""
    record = io.StringIO()
    for name, data in contents:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{name},sha256={digest},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    contents = contents + [(f"{dist_info}/RECORD", record.getvalue().encode())]
    wheel_name = f"{dist_info[:-len('.dist-info')]}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in contents:
            member = zipfile.ZipInfo(name, _zip_time())
            member.external_attr = 0o644 << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(member, data)
    return wheel_name


def _zip_time() -> tuple:
    return time.gmtime(max(EPOCH, 315532800))[:6]


def _dist_info(distribution: str, version: str, metadata: str) -> list[tuple[str, bytes]]:
    dist_info = f"{distribution}-{version}.dist-info"
    return [(f"{dist_info}/METADATA", metadata.encode()),
            (f"{dist_info}/WHEEL", _wheel_text().encode())]


# ---- PEP 517 hooks ---------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    distribution, version, metadata = _metadata()
    for name, data in _dist_info(distribution, version, metadata):
        path = pathlib.Path(metadata_directory, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return f"{distribution}-{version}.dist-info"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    distribution, version, metadata = _metadata()
    contents = [(f.relative_to(ROOT).as_posix(), f.read_bytes()) for f in _files(PACKAGE)]
    contents += _dist_info(distribution, version, metadata)
    return _write_wheel(wheel_directory, contents, f"{distribution}-{version}.dist-info")


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding only a .pth file that puts this folder on sys.path."""
    distribution, version, metadata = _metadata()
    contents = [(f"{distribution}.pth", (str(ROOT) + "\n").encode())]
    contents += _dist_info(distribution, version, metadata)
    return _write_wheel(wheel_directory, contents, f"{distribution}-{version}.dist-info")


def build_sdist(sdist_directory, config_settings=None):
    distribution, version, metadata = _metadata()
    base = f"{distribution}-{version}"
    members = [(f"{base}/{f.relative_to(ROOT).as_posix()}", f.read_bytes())
               for f in _files("pyproject.toml", "README.md", "_build", PACKAGE)]
    members.append((f"{base}/PKG-INFO", metadata.encode()))
    sdist_name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz",
                      format=tarfile.PAX_FORMAT) as sdist:
        for name, data in sorted(members):
            member = tarfile.TarInfo(name)
            member.size, member.mtime, member.mode = len(data), EPOCH, 0o644
            sdist.addfile(member, io.BytesIO(data))
    return sdist_name
