#!/usr/bin/env python3
# Installing: the files land where a user and a packager expect them, the installed tool runs on
# the demo library, the manual page, the systemd units and the cron file name the prefix they were
# installed to (and the units pass systemd's own check as installed), and the Debian package holds
# the same files, made for /usr, with sensible control fields and passes Debian's own checks.
"""install_test.py install CMAKE BUILD_DIR EXAMPLES VERSION
   install_test.py units CMAKE BUILD_DIR SYSTEMD_ANALYZE
   install_test.py deb CPACK BUILD_DIR DPKG_DEB VERSION
   install_test.py lintian CPACK BUILD_DIR LINTIAN"""

import gzip
import os
import shutil
import subprocess
import sys
import tempfile

FILES = [
    "bin/qjscan",
    "lib/systemd/system/qjscan-watch@.service",
    "lib/systemd/system/qjscan@.service",
    "lib/systemd/system/qjscan@.timer",
    "share/doc/qjscan/README.md",
    "share/doc/qjscan/changelog.Debian.gz",
    "share/doc/qjscan/copyright",
    "share/doc/qjscan/examples/cron/qjscan",
    "share/doc/qjscan/examples/nginx.conf",
    "share/doc/qjscan/examples/systemd/library.conf.example",
    "share/doc/qjscan/examples/systemd/qjscan-watch@.service",
    "share/doc/qjscan/examples/systemd/qjscan@.service",
    "share/doc/qjscan/examples/systemd/qjscan@.timer",
    "share/doc/qjscan/playlist.schema.json",
    "share/man/man1/qjscan.1.gz",
]


def fail(message):
    print(message)
    sys.exit(1)


def files_below(top):
    found = []
    for d, _, names in os.walk(top):
        found += [os.path.relpath(os.path.join(d, n), top) for n in names]
    return sorted(found)


def run(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        fail(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


SERVICES = ["qjscan@.service", "qjscan-watch@.service"]


def check_paths(top, prefix):
    # What the files installed below top (the prefix itself, or the staging folder of a package)
    # say of where the tool lies: prefix.
    failures = []
    tool = os.path.join(prefix, "bin/qjscan")
    for folder in ["lib/systemd/system", "share/doc/qjscan/examples/systemd"]:
        for unit in SERVICES:
            with open(os.path.join(top, folder, unit), encoding="utf-8") as f:
                starts = [line for line in f.read().splitlines() if line.startswith("ExecStart=")]
            if not starts or any(not line.startswith(f"ExecStart={tool} ") for line in starts):
                failures.append(f"{folder}/{unit} starts {starts}, not {tool}")
    with open(os.path.join(top, "share/doc/qjscan/examples/cron/qjscan"), encoding="utf-8") as f:
        cron = f.read().splitlines()
    paths = [line[5:].split(":") for line in cron if line.startswith("PATH=")]
    if len(paths) != 1 or os.path.dirname(tool) not in paths[0]:
        failures.append(f"the cron file's PATH {paths} lacks {os.path.dirname(tool)}")
    if not any(f" root {tool} -q " in line for line in cron):
        failures.append(f"the cron file does not run {tool}")
    with gzip.open(os.path.join(top, "share/man/man1/qjscan.1.gz"), "rt", encoding="utf-8") as f:
        page = f.read().replace("\\-", "-")
    for folder in ["share/doc/qjscan/", "lib/systemd/system/"]:
        if os.path.join(prefix, folder) not in page:
            failures.append(f"the manual page does not name {os.path.join(prefix, folder)}")
    if prefix != "/usr" and "/usr/share/doc/qjscan" in page:
        failures.append("the manual page names /usr/share/doc/qjscan")
    if failures:
        fail("\n".join(failures))


def check_install(cmake, build, examples, version):
    with tempfile.TemporaryDirectory(prefix="qjscan-install-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        run(cmake, "--install", build, "--prefix", prefix)
        if files_below(prefix) != FILES:
            fail(f"installed files: {files_below(prefix)}")
        check_paths(prefix, prefix)
        tool = os.path.join(prefix, "bin/qjscan")
        if run(tool, "-version") != f"qjscan {version}\n":
            fail("the installed tool reports another version")
        lib = os.path.join(tmp, "library")
        shutil.copytree(examples, lib, ignore=shutil.ignore_patterns("playlist.json"))
        out = run(tool, "-dir", lib, "-prefix", "http://localhost:8000")
        if "  playlist URL   : http://localhost:8000/playlist.json\n" not in out:
            fail(f"unexpected summary:\n{out}")
        with open(os.path.join(lib, "playlist.json"), encoding="utf-8") as f:
            if '"qjp_protocol": "QJOVA/1.0"' not in f.read():
                fail("the installed tool wrote no playlist")


def check_units(cmake, build, systemd_analyze):
    # The units as installed, each under an instance's name, checked by systemd itself: it names
    # a command that is not there, as the units of an install into another prefix would be
    # without their own.
    with tempfile.TemporaryDirectory(prefix="qjscan-units-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        run(cmake, "--install", build, "--prefix", prefix)
        check_paths(prefix, prefix)
        units = os.path.join(prefix, "lib/systemd/system")
        instances = os.path.join(tmp, "instances")
        os.mkdir(instances)
        copies = []
        for template in SERVICES + ["qjscan@.timer"]:
            copies.append(os.path.join(instances, template.replace("@.", "@test.")))
            shutil.copyfile(os.path.join(units, template), copies[-1])
        r = subprocess.run([systemd_analyze, "verify", "--man=no", *copies], capture_output=True,
                           text=True)
        # Some complaints leave the status 0: every line that names a unit here is one.
        said = [line for line in (r.stdout + r.stderr).splitlines() if "@test." in line]
        if r.returncode != 0 or said:
            fail(f"systemd-analyze verify exited {r.returncode}:\n{r.stdout}{r.stderr}")


def check_deb(cpack, build, dpkg_deb, version):
    with tempfile.TemporaryDirectory(prefix="qjscan-deb-") as tmp:
        run(cpack, "-G", "DEB", "-B", tmp, "--config", os.path.join(build, "CPackConfig.cmake"))
        debs = [n for n in os.listdir(tmp) if n.endswith(".deb")]
        # The first packaging of the version: Debian revision 1.
        version += "-1"
        if len(debs) != 1 or not debs[0].startswith(f"qjscan_{version}_"):
            fail(f"packages made: {debs}")
        deb = os.path.join(tmp, debs[0])
        listed = sorted(line.split()[-1].lstrip("./") for line in run(dpkg_deb, "-c", deb).splitlines()
                        if not line.startswith("d"))
        want = sorted("usr/" + f for f in FILES)
        if listed != want:
            fail(f"package files: {listed}")
        fields = {f: run(dpkg_deb, "-f", deb, f).strip() for f in
                  ["Package", "Version", "Maintainer", "Description", "Architecture", "Section"]}
        if fields["Package"] != "qjscan" or fields["Version"] != version:
            fail(f"control fields: {fields}")
        if "<" not in fields["Maintainer"] or "QJOVA/1.0" not in fields["Description"]:
            fail(f"control fields: {fields}")
        if not fields["Architecture"] or not fields["Section"]:
            fail(f"control fields: {fields}")
        # Made for /usr, whatever prefix the build was configured with.
        staged = os.path.join(tmp, "staged")
        run(dpkg_deb, "-x", deb, staged)
        check_paths(os.path.join(staged, "usr"), "/usr")


# Tags that speak of an upload to Debian itself, which this package is not.
NOT_APPLICABLE = ["initial-upload-closes-no-bugs"]


def check_lintian(cpack, build, lintian):
    with tempfile.TemporaryDirectory(prefix="qjscan-lintian-") as tmp:
        run(cpack, "-G", "DEB", "-B", tmp, "--config", os.path.join(build, "CPackConfig.cmake"))
        deb = [os.path.join(tmp, n) for n in os.listdir(tmp) if n.endswith(".deb")][0]
        out = run(lintian, "--fail-on", "error,warning", "--suppress-tags",
                  ",".join(NOT_APPLICABLE), deb)
        if any(line[:2] in ("E:", "W:") for line in out.splitlines()):
            fail(out)


mode, *args = sys.argv[1:]
{"install": check_install, "units": check_units, "deb": check_deb,
 "lintian": check_lintian}[mode](*args)
