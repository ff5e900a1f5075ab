"""Where the package finds the library: the environment variable, a copy next
to the package, the soname. Each case runs in a fresh interpreter, since a
process loads the library once."""

import os
import shutil
import subprocess
import sys

import pytest

import qor_pos_sdk

PACKAGE_DIR = os.path.dirname(qor_pos_sdk.__file__)
SHOW_LOADED = "import qor_pos_sdk; print(qor_pos_sdk.load_library()._name)"


def run_python(code, env):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def built_library():
    return os.path.realpath(os.environ["QOR_POS_SDK_LIBRARY"])


@pytest.fixture
def bare_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("QOR_POS_SDK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def copy_package(destination):
    shutil.copytree(PACKAGE_DIR, destination / "qor_pos_sdk")
    return destination


def test_environment_variable_names_the_file(built_library, bare_env, tmp_path):
    link = tmp_path / "custom-name.so"
    link.symlink_to(built_library)
    bare_env.update(QOR_POS_SDK_LIBRARY=str(link), PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    result = run_python(SHOW_LOADED, bare_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(link)


def test_a_missing_file_in_the_variable_is_an_error_naming_it(bare_env, tmp_path):
    bare_env.update(QOR_POS_SDK_LIBRARY=str(tmp_path / "nothing.so"),
                    PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    result = run_python(SHOW_LOADED, bare_env)
    assert result.returncode != 0
    assert "QOR_POS_SDK_LIBRARY" in result.stderr and "nothing.so" in result.stderr


@pytest.mark.parametrize("place", ["in the package", "beside the package"])
def test_a_copy_next_to_the_package_is_found(built_library, bare_env, tmp_path, place):
    root = copy_package(tmp_path)
    directory = root / "qor_pos_sdk" if place == "in the package" else root
    (directory / "libQOR_POS_SDK_CORE.so.1").symlink_to(built_library)
    bare_env["PYTHONPATH"] = str(root)
    result = run_python(SHOW_LOADED, bare_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(directory / "libQOR_POS_SDK_CORE.so.1")


def test_the_soname_is_found_on_the_loader_path(built_library, bare_env, tmp_path):
    root = copy_package(tmp_path / "site")
    loader_dir = tmp_path / "lib"
    loader_dir.mkdir()
    (loader_dir / "libQOR_POS_SDK_CORE.so.1").symlink_to(built_library)
    bare_env.update(PYTHONPATH=str(root), LD_LIBRARY_PATH=str(loader_dir))
    result = run_python(SHOW_LOADED + "; import qor_pos_sdk as q; print(q.load_library().QOR_GetErrorCode())",
                        bare_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["libQOR_POS_SDK_CORE.so.1", "0"]
