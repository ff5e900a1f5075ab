#!/usr/bin/env python3
"""Builds the platform wheel of the binding: the package with the library and
the serial library inside it, where the binding looks first (next to its own
files), so that it runs on a machine with neither installed.

    make_wheel.py <binding source dir> <bundle dir> <output dir> <version> [objdump]

The wheel takes the project's version (the top-level CMakeLists.txt), written
into the staged pyproject.toml.

Only Debian's own tools are used, offline: pip builds the plain wheel through
setuptools, then `wheel unpack` / `wheel pack` give it the platform tag.

The tag is manylinux_2_<N>_<machine>, read from the symbol versions the two
libraries need (objdump -T): N is the newest GLIBC_2.N they call, raised to
the oldest glibc release that distributions ship with a libstdc++ providing
the newest GLIBCXX_3.4.n they call (a libstdc++ is not part of glibc, but
every manylinux system has one of its own generation). The machine, x86_64
or aarch64, is the one the library is built for (objdump -f).
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

# GLIBCXX_3.4.n -> the glibc of the oldest mainstream distribution whose
# libstdc++ has it: CentOS 7 (GCC 4.8, glibc 2.17), RHEL 8 (GCC 8, 2.28),
# RHEL 9 (GCC 11, 2.34), Ubuntu 22.04 (GCC 12, 2.35), Ubuntu 24.04 (GCC 14, 2.39).
GLIBCXX_TO_GLIBC = ((19, 17), (25, 28), (29, 34), (30, 35), (33, 39))

# objdump's architecture names -> the machine names of wheel tags.
ARCHITECTURE_TO_MACHINE = {"i386:x86-64": "x86_64", "aarch64": "aarch64"}

# The bundle's files: the library, the serial library under the name of its
# own that the bundle gives it, the notices.
BUNDLED = ("libQOR_POS_SDK_CORE.so.1", "libcxx-serial-*.so.1", "THIRD-PARTY-NOTICES.txt")


def bundled_files(bundle):
    found = []
    for pattern in BUNDLED:
        matches = glob.glob(os.path.join(bundle, pattern))
        if len(matches) != 1:
            sys.exit("make_wheel: expected one %s in %s, found %d" % (pattern, bundle, len(matches)))
        found += matches
    return found


def needed_versions(objdump, libraries):
    """The newest GLIBC_2.N minor and GLIBCXX_3.4.n patch the libraries import."""
    glibc, glibcxx = 0, 0
    for library in libraries:
        table = subprocess.run([objdump, "-T", library], check=True, capture_output=True, text=True).stdout
        for line in table.splitlines():
            if "*UND*" not in line:
                continue
            match = re.search(r"\(GLIBC_2\.(\d+)(?:\.\d+)?\)", line)
            if match:
                glibc = max(glibc, int(match.group(1)))
            match = re.search(r"\(GLIBCXX_3\.4\.(\d+)\)", line)
            if match:
                glibcxx = max(glibcxx, int(match.group(1)))
    return glibc, glibcxx


def machine_of(objdump, library):
    """The wheel tag's machine name for the library's architecture."""
    header = subprocess.run([objdump, "-f", library], check=True, capture_output=True, text=True).stdout
    match = re.search(r"architecture: ([^,\s]+)", header)
    if not match or match.group(1) not in ARCHITECTURE_TO_MACHINE:
        sys.exit("make_wheel: no wheel machine for %s's architecture" % library)
    return ARCHITECTURE_TO_MACHINE[match.group(1)]


def platform_tag(glibc, glibcxx, machine):
    for newest_patch, glibc_floor in GLIBCXX_TO_GLIBC:
        if glibcxx <= newest_patch:
            return "manylinux_2_%d_%s" % (max(glibc, glibc_floor), machine)
    sys.exit("make_wheel: GLIBCXX_3.4.%d is newer than any glibc this script knows" % glibcxx)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def stage_version(pyproject, version):
    with open(pyproject, encoding="utf-8") as f:
        text = f.read()
    staged, count = re.subn(r'(?m)^version = "[^"]*"$', 'version = "%s"' % version, text)
    if count != 1:
        sys.exit("make_wheel: no version line in " + pyproject)
    with open(pyproject, "w", encoding="utf-8") as f:
        f.write(staged)


def main(source, bundle, output, version, objdump="objdump"):
    files = bundled_files(bundle)
    glibc, glibcxx = needed_versions(objdump, files[:2])
    tag = platform_tag(glibc, glibcxx, machine_of(objdump, files[0]))
    with tempfile.TemporaryDirectory(prefix="qor-wheel-") as work:
        staging = os.path.join(work, "python")
        shutil.copytree(source, staging, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
        stage_version(os.path.join(staging, "pyproject.toml"), version)
        for path in files:
            shutil.copy2(path, os.path.join(staging, "qor_pos_sdk", os.path.basename(path)))
        # setuptools puts a LICENSE beside the project file into the wheel's metadata.
        licence = os.path.join(source, os.pardir, os.pardir, "LICENSE")
        if os.path.exists(licence):
            shutil.copy2(licence, os.path.join(staging, "LICENSE"))
        pure = os.path.join(work, "pure")
        run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
            "--quiet", "-w", pure, staging)
        (plain,) = glob.glob(os.path.join(pure, "*.whl"))
        unpacked = os.path.join(work, "unpacked")
        run(sys.executable, "-m", "wheel", "unpack", "-d", unpacked, plain)
        (tree,) = glob.glob(os.path.join(unpacked, "*"))
        (wheel_file,) = glob.glob(os.path.join(tree, "*.dist-info", "WHEEL"))
        with open(wheel_file) as f:
            lines = [line for line in f.read().splitlines()
                     if line and not line.startswith(("Tag:", "Root-Is-Purelib:"))]
        lines += ["Root-Is-Purelib: false", "Tag: py3-none-" + tag]
        with open(wheel_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.makedirs(output, exist_ok=True)
        for old in glob.glob(os.path.join(output, "*.whl")):
            os.remove(old)
        run(sys.executable, "-m", "wheel", "pack", "-d", output, tree)
    (made,) = glob.glob(os.path.join(output, "*.whl"))
    print("%s (GLIBC_2.%d, GLIBCXX_3.4.%d)" % (made, glibc, glibcxx))


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    main(*sys.argv[1:])
