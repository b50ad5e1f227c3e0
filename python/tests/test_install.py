"""Installing the package offline into a fresh virtual environment, the
archives the in-tree build backend writes, and the order in which an
installed package looks for its library."""

from __future__ import annotations

import base64
import hashlib
import importlib
import os
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile

from conftest import SOURCE_DIR

SMOKE = textwrap.dedent(
    """
    import json, sys, sefta
    with sefta.open(sys.argv[1]) as db:
        profile = sefta.Collection()
        profile.properties["Language"] = "en-GB"
        db.save(profile, user=4711)
        records = [tuple(r) for r in db.records()]
    print(json.dumps({"package": sefta.__file__, "library": sefta.library_path(),
                      "records": records}))
    """
)


def package_copy(tmp_path):
    """The source of python/ without what earlier builds left in it."""
    copy = tmp_path / "source"
    shutil.copytree(
        SOURCE_DIR / "python", copy,
        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "_installed.py"),
    )
    return copy


def run_python(python, *args, env, cwd):
    return subprocess.run([str(python), *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env, cwd=cwd)


def clean_environment(**extra):
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "SEFTA_LIBRARY")}
    environment.update(extra)
    return environment


def test_pip_installs_the_package_offline_into_a_fresh_venv(tmp_path):
    import json

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=300)
    python = venv / "bin" / "python"
    # The plain command, with no index at all: pip's isolated build
    # environment must need nothing that would have to be fetched.
    install = run_python(python, "-m", "pip", "install", "--no-index",
                         package_copy(tmp_path), env=clean_environment(), cwd=tmp_path)
    assert install.returncode == 0, install.stdout + install.stderr
    library = os.environ["SEFTA_LIBRARY"]
    smoke = run_python(python, "-c", SMOKE, tmp_path / "venv.db",
                       env=clean_environment(SEFTA_LIBRARY=library), cwd=tmp_path)
    assert smoke.returncode == 0, smoke.stderr
    result = json.loads(smoke.stdout)
    assert result["package"].startswith(str(venv))
    assert result["library"] == library and result["records"] == [[1, 4711]]
    # What pip recorded: the version, and the marker of typed packages.
    installed = run_python(python, "-c", textwrap.dedent(
        """
        import importlib.metadata as m
        print(m.version("sefta"), sorted(str(f) for f in m.files("sefta") if f.name == "py.typed"))
        """), env=clean_environment(), cwd=tmp_path)
    assert installed.stdout.split(None, 1) == ["0.1.0", "['sefta/py.typed']\n"], installed.stderr


def build_backend(source):
    """The backend module of the package source `source`, freshly imported."""
    sys.path.insert(0, str(source / "_build"))
    try:
        sys.modules.pop("sefta_build", None)
        return importlib.import_module("sefta_build")
    finally:
        sys.path.pop(0)
        sys.modules.pop("sefta_build", None)


def wheel_contents(path):
    """The files of a wheel, after checking each against its RECORD."""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        (record_name,) = [n for n in names if n.endswith(".dist-info/RECORD")]
        rows = [line.split(",") for line in wheel.read(record_name).decode().splitlines()]
        assert sorted(row[0] for row in rows) == sorted(names)
        for name, digest, size in rows:
            if name == record_name:
                assert (digest, size) == ("", "")
                continue
            data = wheel.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert (digest, size) == ("sha256=" + expected.decode(), str(len(data))), name
        return {name: wheel.read(name) for name in names}


def test_the_backend_writes_a_wheel_and_an_sdist_that_builds_the_same_wheel(tmp_path):
    source = package_copy(tmp_path)
    (source / "sefta" / "_installed.py").write_text("LIBRARY = 'left by cmake --install'\n")
    backend = build_backend(source)
    assert backend.get_requires_for_build_wheel() == backend.get_requires_for_build_sdist() == []
    (tmp_path / "out").mkdir()
    wheel_name = backend.build_wheel(str(tmp_path / "out"))
    assert wheel_name == "sefta-0.1.0-py3-none-any.whl"
    contents = wheel_contents(tmp_path / "out" / wheel_name)
    package = sorted(p.relative_to(source).as_posix() for p in (source / "sefta").iterdir()
                     if p.name != "_installed.py" and p.name != "__pycache__")
    assert sorted(n for n in contents if n.startswith("sefta/")) == package
    assert "sefta/py.typed" in package
    metadata = contents["sefta-0.1.0.dist-info/METADATA"].decode()
    for line in ("Name: sefta", "Version: 0.1.0", "Requires-Python: >=3.9",
                 "Summary: Python access to libsefta's collections and databases, through ctypes"):
        assert line in metadata.splitlines()
    assert (source / "README.md").read_text() in metadata
    assert "Root-Is-Purelib: true" in contents["sefta-0.1.0.dist-info/WHEEL"].decode()
    assert "Tag: py3-none-any" in contents["sefta-0.1.0.dist-info/WHEEL"].decode()

    # The sdist holds the backend, so its wheel is the same, byte for byte.
    sdist_name = backend.build_sdist(str(tmp_path / "out"))
    assert sdist_name == "sefta-0.1.0.tar.gz"
    with tarfile.open(tmp_path / "out" / sdist_name) as sdist:
        assert "sefta-0.1.0/PKG-INFO" in sdist.getnames()
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        sdist.extractall(tmp_path / "unpacked", **safe)
    (tmp_path / "again").mkdir()
    unpacked = build_backend(tmp_path / "unpacked" / "sefta-0.1.0")
    assert unpacked.build_wheel(str(tmp_path / "again")) == wheel_name
    assert wheel_contents(tmp_path / "again" / wheel_name) == contents

    # Where tomllib is missing (Python 3.9, 3.10) the backend's own reading
    # of [project] must agree with it.
    text = (source / "pyproject.toml").read_text()
    assert backend._project_table(text) == backend._project()


def test_the_library_is_found_beside_the_package_unless_the_environment_names_one(tmp_path):
    import json

    site = tmp_path / "site"
    shutil.copytree(package_copy(tmp_path) / "sefta", site / "sefta")
    library = os.path.realpath(os.environ["SEFTA_LIBRARY"])
    # What cmake --install writes: the path from the package to the library.
    relative = os.path.relpath(library, site / "sefta")
    (site / "sefta" / "_installed.py").write_text(f"LIBRARY = {relative!r}\n")
    beside = run_python(sys.executable, "-c", SMOKE, tmp_path / "beside.db",
                        env=clean_environment(PYTHONPATH=str(site)), cwd=tmp_path)
    assert beside.returncode == 0, beside.stderr
    assert json.loads(beside.stdout)["library"] == os.path.normpath(site / "sefta" / relative)

    named = shutil.copy(library, tmp_path / "libsefta-named.so")
    shutil.copytree(os.path.join(os.path.dirname(library), "sefta"), tmp_path / "sefta")
    chosen = run_python(sys.executable, "-c", SMOKE, tmp_path / "named.db",
                        env=clean_environment(PYTHONPATH=str(site), SEFTA_LIBRARY=str(named)),
                        cwd=tmp_path)
    assert chosen.returncode == 0, chosen.stderr
    assert json.loads(chosen.stdout)["library"] == str(named)


def test_without_a_library_the_places_looked_at_are_named(tmp_path):
    site = tmp_path / "site"
    shutil.copytree(package_copy(tmp_path) / "sefta", site / "sefta")
    script = textwrap.dedent(
        """
        import os, sefta
        from sefta import _library
        if any(os.path.isabs(c) for c in _library.candidates()):
            print("installed elsewhere:", _library.candidates())
        else:
            try:
                sefta.Collection()
            except sefta.LibraryNotFound as error:
                print("not found:", error)
        """
    )
    result = run_python(sys.executable, "-c", script,
                        env=clean_environment(PYTHONPATH=str(site)), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    if result.stdout.startswith("not found:"):
        assert "set SEFTA_LIBRARY to its path" in result.stdout
        assert "libsefta.so" in result.stdout
    else:
        assert result.stdout.startswith("installed elsewhere:")
