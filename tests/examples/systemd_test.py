#!/usr/bin/env python3
# The example systemd units load without a complaint from systemd itself: each is copied under
# an instance's name, starting the tool just built instead of the installed one, and checked by
# `systemd-analyze verify`, which names unknown keys, values it cannot parse, a command that is
# not there and a timer without its service. The variables the units pass to the tool are all
# set in the example settings file, since one it lacks would reach the tool as an empty flag.
"""systemd_test.py SYSTEMD_ANALYZE QJSCAN UNITS

UNITS is the folder of the example units and of library.conf.example."""

import os
import re
import subprocess
import sys
import tempfile

SYSTEMD_ANALYZE, QJSCAN, UNITS = sys.argv[1:4]
INSTALLED = "/usr/bin/qjscan"
SETTINGS = "/etc/qjscan/%i.conf"

# Each template and the name of its instance.
INSTANCES = {
    "qjscan@.service": "qjscan@test.service",
    "qjscan@.timer": "qjscan@test.timer",
    "qjscan-watch@.service": "qjscan-watch@test.service",
}

failures = []


def settings_names(path):
    names = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and line[0] not in "#;" and "=" in line:
                names.add(line.split("=", 1)[0].strip())
    return names


conf = settings_names(os.path.join(UNITS, "library.conf.example"))

with tempfile.TemporaryDirectory(prefix="qjscan-systemd-") as tmp:
    # The tool's path as systemd reads a command's first word: quoted, with % doubled.
    tool = '"' + os.path.abspath(QJSCAN).replace("%", "%%") + '"'
    copies = []
    for template, instance in INSTANCES.items():
        with open(os.path.join(UNITS, template), encoding="utf-8") as f:
            text = f.read()
        lines = text.splitlines()
        starts = [line for line in lines if line.startswith("ExecStart=")]
        if starts and f"EnvironmentFile={SETTINGS}" not in lines:
            failures.append(f"{template}: reads no EnvironmentFile={SETTINGS}")
        for line in starts:
            if not line.startswith(f"ExecStart={INSTALLED} "):
                failures.append(f"{template}: does not start {INSTALLED}: {line}")
            for name in re.findall(r"\$\{(\w+)\}", line):
                if name not in conf:
                    failures.append(f"{template}: ${{{name}}} is not set in library.conf.example")
        text = text.replace(f"ExecStart={INSTALLED} ", f"ExecStart={tool} ")
        path = os.path.join(tmp, instance)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        copies.append(path)

    # verify reads neither the settings file nor the manual page the units name; without
    # --man=no it would look the page up. Some complaints leave the status 0, so every line
    # that names a unit here is a failure.
    r = subprocess.run([SYSTEMD_ANALYZE, "verify", "--man=no", *copies], capture_output=True,
                       text=True)
    said = [line for line in (r.stdout + r.stderr).splitlines()
            if any(name in line for name in INSTANCES.values())]
    if r.returncode != 0 or said:
        failures.append(f"systemd-analyze verify exited {r.returncode}:\n{r.stdout}{r.stderr}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
