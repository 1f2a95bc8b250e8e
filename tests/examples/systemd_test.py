#!/usr/bin/env python3
# The example systemd units load without a complaint from systemd itself: each is copied under
# an instance's name, starting the tool just built instead of the installed one, and checked by
# `systemd-analyze verify`, which names unknown keys, values it cannot parse, a command that is
# not there and a timer without its service. verify reads neither the settings file nor the
# tool's flags, so each service's command line is then run as systemd would run it, with the
# example settings but for the library's folder: every variable it passes is set there, the
# tool takes every flag, the one-shot run writes the playlist and prints nothing, and the watch
# writes it and ends with status 0 when systemd stops it.
"""systemd_test.py SYSTEMD_ANALYZE QJSCAN UNITS SOURCES INSTALLED

UNITS is the folder of the services as made for the configured prefix, SOURCES the folder of
the timer and of library.conf.example, and INSTALLED the path of the installed tool that the
services start."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SYSTEMD_ANALYZE, QJSCAN, UNITS, SOURCES, INSTALLED = sys.argv[1:6]
SETTINGS = "/etc/qjscan/%i.conf"

# Each template, the name of its instance, and whether its service keeps running.
INSTANCES = {
    "qjscan@.service": ("qjscan@test.service", False),
    "qjscan@.timer": ("qjscan@test.timer", None),
    "qjscan-watch@.service": ("qjscan-watch@test.service", True),
}

failures = []


def read_settings(path):
    # As systemd reads an environment file: a comment on a line of its own, and the value the
    # rest of the line, spaces inside it kept.
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and line[0] not in "#;" and "=" in line:
                name, value = line.split("=", 1)
                values[name.strip()] = value.strip()
    return values


def command(template, line, settings):
    # The words of an ExecStart= line without quotes, each ${NAME} in one replaced by the value,
    # which stays inside its word whatever it holds.
    words = []
    for word in line.split("=", 1)[1].split():
        for name in re.findall(r"\$\{(\w+)\}", word):
            if name not in settings:
                failures.append(f"{template}: ${{{name}}} is not set in library.conf.example")
        words.append(re.sub(r"\$\{(\w+)\}", lambda m: settings.get(m[1], ""), word))
    return [QJSCAN] + words[1:]


def playlist_title(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("title")


def run_service(template, argv, keeps_running, library):
    playlist = os.path.join(library, "playlist.json")
    if os.path.exists(playlist):
        os.remove(playlist)
    if not keeps_running:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or r.stdout or not os.path.exists(playlist):
            failures.append(f"{template}: {argv} exited {r.returncode}, printing:\n"
                            f"{r.stdout}{r.stderr}")
        return
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(playlist) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    running = p.poll() is None
    # systemctl stop sends SIGTERM.
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=30)
    if not running or p.returncode != 0 or out or not os.path.exists(playlist):
        how = "on SIGTERM" if running else "by itself"
        failures.append(f"{template}: {argv} exited {p.returncode} {how}, printing:\n{out}{err}")


settings = read_settings(os.path.join(SOURCES, "library.conf.example"))

with tempfile.TemporaryDirectory(prefix="qjscan-systemd-") as tmp:
    library = os.path.join(tmp, "library")
    os.makedirs(os.path.join(library, "Films"))
    with open(os.path.join(library, "Films", "Intro.mp4"), "wb") as f:
        f.write(b"\0" * 64)
    settings["DIR"] = library

    # The tool's path as systemd reads a command's first word: quoted, with % doubled.
    tool = '"' + os.path.abspath(QJSCAN).replace("%", "%%") + '"'
    copies = []
    runs = []
    for template, (instance, keeps_running) in INSTANCES.items():
        made = os.path.join(UNITS, template)
        with open(made if os.path.exists(made) else os.path.join(SOURCES, template),
                  encoding="utf-8") as f:
            text = f.read()
        lines = text.splitlines()
        starts = [line for line in lines if line.startswith("ExecStart=")]
        if starts and f"EnvironmentFile={SETTINGS}" not in lines:
            failures.append(f"{template}: reads no EnvironmentFile={SETTINGS}")
        for line in starts:
            if not line.startswith(f"ExecStart={INSTALLED} "):
                failures.append(f"{template}: does not start {INSTALLED}: {line}")
            runs.append((template, command(template, line, settings), keeps_running))
        text = text.replace(f"ExecStart={INSTALLED} ", f"ExecStart={tool} ")
        path = os.path.join(tmp, instance)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        copies.append(path)

    # Without --man=no verify would look up the manual page the units name. Some complaints
    # leave the status 0, so every line that names a unit here is a failure.
    r = subprocess.run([SYSTEMD_ANALYZE, "verify", "--man=no", *copies], capture_output=True,
                       text=True)
    names = [instance for instance, _ in INSTANCES.values()]
    said = [line for line in (r.stdout + r.stderr).splitlines()
            if any(name in line for name in names)]
    if r.returncode != 0 or said:
        failures.append(f"systemd-analyze verify exited {r.returncode}:\n{r.stdout}{r.stderr}")

    for template, argv, keeps_running in runs:
        run_service(template, argv, keeps_running, library)
        playlist = os.path.join(library, "playlist.json")
        title = settings.get("TITLE", "")
        if os.path.exists(playlist) and playlist_title(playlist) != title:
            failures.append(f"{template}: the playlist's title is {playlist_title(playlist)!r}, "
                            f"not TITLE={title}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
