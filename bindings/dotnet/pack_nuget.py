#!/usr/bin/env python3
"""Packs the NuGet package from a staging tree with Debian's nuget (2.8):

    pack_nuget.py <nuget> <staging dir> <Qor.PosSdk.nuspec> <output dir>

nuget 2.8 refuses the newer metadata elements <license> (a licence
expression) and <readme>, which NuGet 4.9 and 5.10 introduced. It packs from a
copy of the nuspec without them; the package's own nuspec is then replaced by
the complete one, which is all that a newer NuGet reads (the package is a zip,
and nothing else in it refers to those elements).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

NEWER_ELEMENTS = re.compile(r"^\s*<(license|readme)\b.*?</\1>\s*\n", re.M)


def main(nuget, staging, nuspec, output):
    with open(nuspec, encoding="utf-8") as f:
        complete = f.read()
    package_id = re.search(r"<id>([^<]+)</id>", complete).group(1)
    version = re.search(r"<version>([^<]+)</version>", complete).group(1)
    with tempfile.TemporaryDirectory(prefix="qor-nuget-") as work:
        reduced = os.path.join(work, package_id + ".nuspec")
        with open(reduced, "w", encoding="utf-8") as f:
            f.write(NEWER_ELEMENTS.sub("", complete).replace(
                "</metadata>", "</metadata>\n  <files>\n    <file src=\"**\" target=\"\" />\n  </files>"))
        os.makedirs(output, exist_ok=True)
        package = os.path.join(output, "%s.%s.nupkg" % (package_id, version))
        if os.path.exists(package):
            os.remove(package)
        # A home of its own: no machine-wide NuGet configuration or cache takes part.
        environment = dict(os.environ, HOME=work)
        subprocess.run([nuget, "pack", reduced, "-BasePath", staging, "-OutputDirectory", output,
                        "-NoPackageAnalysis", "-NonInteractive"], check=True, env=environment,
                       stdout=subprocess.DEVNULL)
        rewritten = os.path.join(work, "package.nupkg")
        with zipfile.ZipFile(package) as source, zipfile.ZipFile(rewritten, "w", zipfile.ZIP_DEFLATED) as target:
            for item in source.infolist():
                data = source.read(item.filename)
                if item.filename == package_id + ".nuspec":
                    data = complete.encode("utf-8")
                target.writestr(item, data)
        shutil.move(rewritten, package)
    print(package)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
