"""Installing the package offline into a fresh virtual environment, and the
order in which an installed package looks for its library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap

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
    # No index at all: the build uses the setuptools the system provides.
    install = run_python(python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                         package_copy(tmp_path), env=clean_environment(), cwd=tmp_path)
    assert install.returncode == 0, install.stdout + install.stderr
    library = os.environ["SEFTA_LIBRARY"]
    smoke = run_python(python, "-c", SMOKE, tmp_path / "venv.db",
                       env=clean_environment(SEFTA_LIBRARY=library), cwd=tmp_path)
    assert smoke.returncode == 0, smoke.stderr
    result = json.loads(smoke.stdout)
    assert result["package"].startswith(str(venv))
    assert result["library"] == library and result["records"] == [[1, 4711]]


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
