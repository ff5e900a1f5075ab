#!/usr/bin/env python3
"""Writes the third-party notices of the Windows DLL: the libraries that the
mingw-w64 tool chain links into it statically (-static), each with its
copyright and licence texts, taken from Debian's copyright files of the
packages that ship them.

    windows_notices.py <output> <mingw-w64 copyright> <gcc-mingw-w64 copyright> <GPL-3 text>
"""

import re
import sys

HEADING = """libQOR_POS_SDK_CORE.dll contains, linked in statically, parts of the
following libraries as Debian's mingw-w64 cross compilers build them. Their
copyright notices and licence texts follow.

  1. winpthreads (mingw-w64 project): the POSIX threads the C++ runtime uses.
     Expat and BSD-style licences.
  2. libstdc++ and libgcc (GNU Compiler Collection): the C++ standard library
     and the compiler's support library. GNU General Public License version 3
     with the GCC Runtime Library Exception, version 3.1.
"""

RULE = "=" * 76


def paragraphs(text):
    """The paragraphs of a machine-readable copyright file."""
    return [p for p in re.split(r"\n[ \t]*\n", text) if p.strip()]


def field(paragraph, name):
    match = re.search(r"^%s:[ \t]*(.*(?:\n[ \t]+.*)*)" % name, paragraph, re.M)
    return match.group(1) if match else None


def winpthreads(copyright_text):
    """The winpthreads stanzas (its tests are not linked) and the licence
    texts they name."""
    found = []
    licences = {}
    for paragraph in paragraphs(copyright_text):
        files = field(paragraph, "Files")
        licence = field(paragraph, "License")
        if files is None and licence is not None:
            name, _, body = licence.partition("\n")
            licences.setdefault(name.strip(), body)
        elif files and "winpthreads/" in files and "tests_pthread" not in files:
            found.append(paragraph)
    names = []
    for paragraph in found:
        name = field(paragraph, "License").partition("\n")[0].strip()
        if name not in names:
            names.append(name)
    out = ["\n\n".join(found)]
    for name in names:
        if name in licences:
            out.append("License: %s\n%s" % (name, licences[name]))
    if not found:
        sys.exit("windows_notices: no winpthreads stanza in the mingw-w64 copyright file")
    return "\n\n".join(out)


def gcc_runtime(copyright_text, gpl3):
    """What the GCC copyright file says of its runtime libraries, the
    exception's text, and the GPL version 3."""
    start = copyright_text.find("The following runtime libraries are licensed")
    end = copyright_text.find("\n\n", copyright_text.find(" - libvtv", start))
    exception_start = copyright_text.find("GCC RUNTIME LIBRARY EXCEPTION")
    exception_end = copyright_text.find("requirements of the license of GCC.", exception_start)
    if min(start, end, exception_start, exception_end) < 0:
        sys.exit("windows_notices: the GCC copyright file lacks the runtime libraries' terms")
    exception_end += len("requirements of the license of GCC.")
    return "\n\n".join([copyright_text[start:end].strip(),
                        copyright_text[exception_start:exception_end].strip(),
                        gpl3.strip()])


def main(output, mingw_copyright, gcc_copyright, gpl3_file):
    with open(mingw_copyright, encoding="utf-8") as f:
        mingw = f.read()
    with open(gcc_copyright, encoding="utf-8") as f:
        gcc = f.read()
    with open(gpl3_file, encoding="utf-8") as f:
        gpl3 = f.read()
    sections = [HEADING,
                RULE + "\n1. winpthreads\n" + RULE + "\n\n" + winpthreads(mingw),
                RULE + "\n2. libstdc++ and libgcc\n" + RULE + "\n\n" + gcc_runtime(gcc, gpl3)]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n\n".join(s.rstrip() for s in sections) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
