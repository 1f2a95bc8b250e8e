#!/usr/bin/env python3
# The example systemd units load without a complaint from systemd itself: each is copied under
# an instance's name, starting the tool just built instead of the installed one, and checked by
# `systemd-analyze verify`, which names unknown keys, values it cannot parse, a command that is
# not there and a timer without its service. verify reads neither the settings file nor the
# tool's flags, so each service's command line is then run as systemd would run it, with the
# example settings but for the library's folder: every variable it passes is set there, the
# tool takes every flag, the one-shot run writes the playlist and prints nothing, and the watch
# writes it, prints lines the journal keeps as text, and ends with status 0 when systemd stops
# it. A service of Type=notify is run with a notification socket of the test's own, as systemd
# would: it must say READY=1 once the playlist is written (systemd would otherwise wait for it
# for good, the unit allowing its start all the time it takes) and STOPPING=1 when stopped.
"""systemd_test.py SYSTEMD_ANALYZE QJSCAN UNITS SOURCES INSTALLED

UNITS is the folder of the services as made for the configured prefix, SOURCES the folder of
the timer and of library.conf.example, and INSTALLED the path of the installed tool that the
services start."""

import json
import os
import re
import signal
import socket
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


def setting(lines, name):
    # The last value the unit gives the setting, as systemd takes it; None where it has none.
    values = [line.split("=", 1)[1].strip() for line in lines if line.startswith(f"{name}=")]
    return values[-1] if values else None


def microseconds(span):
    # A time span in systemd's own words ("1h", "90s"), as systemd reads it.
    out = subprocess.run([SYSTEMD_ANALYZE, "timespan", span], capture_output=True, text=True,
                         check=True).stdout
    return int(re.search(r"μs: (\d+)", out)[1])


def messages(sock):
    # The notices that reached the socket so far, each datagram one message.
    found = []
    while True:
        try:
            found.append(sock.recv(4096).decode("utf-8", "replace"))
        except BlockingIOError:
            return found


def run_service(template, argv, keeps_running, lines, library, tmp):
    playlist = os.path.join(library, "playlist.json")
    if os.path.exists(playlist):
        os.remove(playlist)
    if not keeps_running:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or r.stdout or not os.path.exists(playlist):
            failures.append(f"{template}: {argv} exited {r.returncode}, printing:\n"
                            f"{r.stdout}{r.stderr}")
        return
    notify = setting(lines, "Type") == "notify"
    env = {n: v for n, v in os.environ.items()
           if n not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.setblocking(False)
    if notify:
        path = os.path.join(tmp, "notify")
        sock.bind(path)
        env["NOTIFY_SOCKET"] = path
        watchdog = setting(lines, "WatchdogSec")
        if watchdog:
            env["WATCHDOG_USEC"] = str(microseconds(watchdog))
    heard = []
    with sock:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
        # The playlist, and under Type=notify the READY=1 systemd waits for before it counts the
        # service as started.
        ready = False
        deadline = time.monotonic() + 30
        while p.poll() is None and time.monotonic() < deadline:
            heard += messages(sock)
            ready = any("READY=1" in m.split("\n") for m in heard)
            if os.path.exists(playlist) and (ready or not notify):
                break
            if ready:
                failures.append(f"{template}: READY=1 came before the playlist was written")
                break
            time.sleep(0.1)
        running = p.poll() is None
        # systemctl stop sends SIGTERM.
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
        heard += messages(sock)
    if notify and not ready:
        failures.append(f"{template}: is of Type=notify, but {argv} said no READY=1: {heard}")
    if notify and running and "STOPPING=1" not in heard:
        failures.append(f"{template}: {argv} said no STOPPING=1 on SIGTERM: {heard}")
    if not running or p.returncode != 0 or not os.path.exists(playlist):
        how = "on SIGTERM" if running else "by itself"
        failures.append(f"{template}: {argv} exited {p.returncode} {how}, printing:\n{out}{err}")
    # The journal keeps a line with a control character in it as data, not as text.
    if not out or not out.endswith("\n") or re.search(r"[\x00-\x09\x0b-\x1f\x7f]", out):
        failures.append(f"{template}: {argv} printed no lines for the journal, or not plain "
                        f"ones: {out!r}")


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
            runs.append((template, command(template, line, settings), keeps_running, lines))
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

    for template, argv, keeps_running, lines in runs:
        run_service(template, argv, keeps_running, lines, library, tmp)
        playlist = os.path.join(library, "playlist.json")
        title = settings.get("TITLE", "")
        if os.path.exists(playlist) and playlist_title(playlist) != title:
            failures.append(f"{template}: the playlist's title is {playlist_title(playlist)!r}, "
                            f"not TITLE={title}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
