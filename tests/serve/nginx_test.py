#!/usr/bin/env python3
# The library served by nginx with the server blocks of examples/nginx.conf, as a player fetches
# it: every address in the playlist answers with its file, a range of it answers with just those
# bytes (which is what a player needs to seek), and each file comes with the type a player
# expects. The second server block, for a library the tool may not write, serves a playlist
# written outside the library at the same address.
"""nginx_test.py QJSCAN NGINX EXAMPLE

QJSCAN is the tool to run, NGINX the nginx binary, EXAMPLE the example configuration, whose
server blocks are used as they stand but for their ports and paths."""

import collections
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

QJSCAN, NGINX, EXAMPLE = sys.argv[1:4]

# The fixture library: files in the top folder and two folders down, every kind of companion, a
# name with the characters a URL path treats specially, names beyond ASCII and an extension in
# capitals. Each file holds its own path, so that an answer shows which file it came from, and
# none is empty, since a range of an empty file cannot be had.
LIBRARY = [
    "Intro.mp4",
    "Films/Big Buck Bunny.mp4",
    "Films/Big Buck Bunny.en.vtt",
    "Films/Big Buck Bunny.srt",
    "Films/Big Buck Bunny-poster.jpg",
    "Films/Big Buck Bunny.chapter.json",
    "Films/Big Buck Bunny-annotation.json",
    "Films/Big Buck Bunny_thumb.png",
    "Films/Big Buck Bunny-watermark.png",
    "Films/Sintel.mkv",
    "Films/Sintel.vtt",
    "Shows/Tears of Steel/Ep #1 100% [HD] & more + 'cut'?.webm",
    "Shows/Tears of Steel/Ep #1 100% [HD] & more + 'cut'?.srt",
    "Shows/Tears of Steel/Trailer.MKV",
    "Caf\u00e9 \u00dcn\u00efcode/\u65e5\u672c \u30e9\u30a4\u30d6.m3u8",
    "Caf\u00e9 \u00dcn\u00efcode/Stream.mpd",
    "Caf\u00e9 \u00dcn\u00efcode/Stream.vtt",
]

# The type each file must be served with, by its extension in lower case.
TYPES = {
    ".mp4": "video/mp4",
    ".mkv": "video/x-matroska",
    ".webm": "video/webm",
    ".m3u8": "application/vnd.apple.mpegurl",
    ".mpd": "application/dash+xml",
    ".vtt": "text/vtt",
    ".srt": "application/x-subrip",
    ".json": "application/json",
    ".jpg": "image/jpeg",
    ".png": "image/png",
}

# Item members that hold one address, and those that hold a list of them.
SINGLE = ["url", "poster", "chapter", "annotation", "thumbnail", "watermark"]
LISTS = ["subtitle", "audioTracks"]

failures = []


def fail(message):
    print(message)
    sys.exit(1)


def free_port():
    """A port of the loopback address that no one listens on at this moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def server_blocks(ports, lib, outside):
    """The example's server blocks on the given ports, serving lib, with the playlist of the
    second one at outside."""
    with open(EXAMPLE, encoding="utf-8") as f:
        text = f.read()
    directive = r"^(\s*{}\s+)[^;]*;"
    counts = {d: len(re.findall(directive.format(d), text, re.M))
              for d in ["listen", "root", "alias"]}
    if counts != {"listen": 2, "root": 2, "alias": 1}:
        fail(f"{EXAMPLE}: expected two server blocks, one with an alias; found {counts}")
    ports = iter(ports)
    text = re.sub(directive.format("listen"), lambda m: f"{m[1]}127.0.0.1:{next(ports)};", text,
                  flags=re.M)
    text = re.sub(directive.format("root"), lambda m: f"{m[1]}{quoted(lib)};", text, flags=re.M)
    return re.sub(directive.format("alias"), lambda m: f"{m[1]}{quoted(outside)};", text,
                  flags=re.M)


def main_config(top, build_info):
    """The configuration around the example: everything nginx writes stays below top, and the
    http block is the stock one's in what matters here, the map of types and the default type."""
    # A module built without is no directive either.
    without = set(re.findall(r"--without-http_(\w+)_module", build_info))
    modules = [m for m in ["proxy", "fastcgi", "uwsgi", "scgi"] if m not in without]
    temp = "".join(f"  {m}_temp_path {quoted(os.path.join(top, m))};\n"
                   for m in ["client_body", *modules])
    # Started by root, the workers would run as nobody, who may not read a private checkout or
    # temporary folder; started by anyone else, they run as that user, and the directive would
    # only draw a warning.
    user = "user root;\n" if os.geteuid() == 0 else ""
    log = quoted(os.path.join(top, "error.log"))
    return (f"{user}worker_processes 1;\ndaemon off;\n"
            f"pid {quoted(os.path.join(top, 'nginx.pid'))};\n"
            f"lock_file {quoted(os.path.join(top, 'nginx.lock'))};\n"
            f"error_log {log};\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            f"  access_log {quoted(os.path.join(top, 'access.log'))};\n{temp}"
            "  include mime.types;\n"
            "  default_type application/octet-stream;\n"
            "  include library.conf;\n"
            "}\n")


def answering(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_nginx(top, lib, outside):
    """nginx in the foreground on two free ports; the process and its ports. Ports are tried
    anew when another process takes one between the check and nginx's own bind."""
    info = subprocess.run([NGINX, "-V"], capture_output=True, text=True).stderr
    conf_path = re.search(r"--conf-path=(\S+)", info)
    stock_types = os.path.join(os.path.dirname(conf_path[1]) if conf_path else "", "mime.types")
    if not os.path.isfile(stock_types):
        fail(f"no mime.types of this nginx beside its configuration ({stock_types})")
    conf = os.path.join(top, "conf")
    os.makedirs(conf)
    shutil.copy(stock_types, conf)
    with open(os.path.join(conf, "nginx.conf"), "w", encoding="utf-8") as f:
        f.write(main_config(top, info))
    # Where nginx logs before it has read its configuration, when it can be told.
    early_log = ["-e", os.path.join(top, "error.log")] if "-e filename" in subprocess.run(
        [NGINX, "-h"], capture_output=True, text=True).stderr else []
    for _ in range(5):
        ports = [free_port(), free_port()]
        if ports[0] == ports[1]:
            continue
        with open(os.path.join(conf, "library.conf"), "w", encoding="utf-8") as f:
            f.write(server_blocks(ports, lib, outside))
        log = open(os.path.join(top, "nginx.out"), "wb")
        proc = subprocess.Popen([NGINX, "-p", top + "/", "-c", os.path.join(conf, "nginx.conf"),
                                 *early_log], stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        log.close()
        deadline = time.monotonic() + 15
        while proc.poll() is None and time.monotonic() < deadline:
            if all(answering(p) for p in ports):
                return proc, ports
            time.sleep(0.05)
        said = read_logs(top)
        if proc.poll() is None:
            stop(proc)
            fail(f"nginx does not answer on {ports}:\n{said}")
        if "Address already in use" not in said:
            fail(f"nginx ended with {proc.returncode}:\n{said}")
    fail("no two free ports for nginx")


def read_logs(top):
    text = ""
    for name in ["nginx.out", "error.log"]:
        try:
            with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        except FileNotFoundError:
            pass
    return text


def stop(proc):
    """A graceful stop, then a fast one; a master that ignores both is killed with its workers,
    whose process group is still its own while it has not been waited for."""
    for sig in [signal.SIGQUIT, signal.SIGTERM]:
        if proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(5)
            return
        except subprocess.TimeoutExpired:
            pass
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def scan(lib, prefix, *extra):
    r = subprocess.run([QJSCAN, "-dir", lib, "-prefix", prefix, *extra], capture_output=True)
    if r.returncode != 0:
        fail(f"qjscan exited {r.returncode}: {r.stderr.decode(errors='replace')}")


def target(url, origin):
    """The request target a player sends for an address of the playlist: the path after the
    host, with the bytes beyond ASCII percent-encoded, as every URL parser does."""
    return "".join(chr(b) if b < 0x80 else f"%{b:02X}"
                   for b in url[len(origin):].encode("utf-8"))


Reply = collections.namedtuple("Reply", "status type range body")


def get(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        return Reply(r.status, r.getheader("Content-Type", "").split(";")[0].strip(),
                     r.getheader("Content-Range", ""), r.read())
    finally:
        conn.close()


def short(value):
    return repr(value if len(repr(value)) < 80 else value[:40] + value[-20:])


def check_served(port, path, whole, want_type):
    """The whole file, and bytes 1 to 4 of it, each with the type the file must have."""
    for headers, want in [({}, Reply(200, want_type, "", whole)),
                          ({"Range": "bytes=1-4"},
                           Reply(206, want_type, f"bytes 1-4/{len(whole)}", whole[1:5]))]:
        got = get(port, path, headers)
        for field, g, w in zip(Reply._fields, got, want):
            if g != w:
                failures.append(f"{path} {headers}: {field} {short(g)}, not {short(w)}")


def addresses(doc):
    for group in doc["groups"] or []:
        for item in group["items"]:
            yield from (item[k] for k in SINGLE if item[k])
            for k in LISTS:
                yield from item[k]


def check_playlist(port, playlist):
    """The playlist at /playlist.json, and every address in it, with the file each one names."""
    origin = f"http://127.0.0.1:{port}"
    with open(playlist, "rb") as f:
        raw = f.read()
    check_served(port, "/playlist.json", raw, TYPES[".json"])
    served = []
    for url in addresses(json.loads(raw.decode("utf-8"))):
        if not url.startswith(origin + "/"):
            failures.append(f"{url}: not an address of {origin}")
            continue
        # The file the server looks for; each file holds its own path.
        name = urllib.parse.unquote(url[len(origin) + 1:])
        ext = os.path.splitext(name)[1].lower()
        if name not in LIBRARY or ext not in TYPES:
            failures.append(f"{url}: names no file of the library, or one of no known type")
            continue
        check_served(port, target(url, origin), name.encode("utf-8"), TYPES[ext])
        served.append(name)
    if sorted(served) != sorted(LIBRARY):
        failures.append(f"addresses of {origin}: {sorted(served)}\n  not each file once: "
                        f"{sorted(LIBRARY)}")


def main():
    with tempfile.TemporaryDirectory(prefix="qjscan-nginx-") as top:
        lib = os.path.join(top, "library")
        outside = os.path.join(top, "lists", "playlist.json")
        for name in LIBRARY:
            path = os.path.join(lib, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(name)
        os.makedirs(os.path.dirname(outside))
        proc, ports = start_nginx(os.path.join(top, "nginx"), lib, outside)
        try:
            # The first block serves the playlist the tool writes into the library; the second
            # one that written elsewhere, which alone holds addresses of the second port.
            scan(lib, f"http://127.0.0.1:{ports[0]}")
            scan(lib, f"http://127.0.0.1:{ports[1]}", "-out", outside)
            check_playlist(ports[0], os.path.join(lib, "playlist.json"))
            check_playlist(ports[1], outside)
        finally:
            stop(proc)
    if failures:
        fail("\n".join(failures))


# A stop from outside (the test's time limit) still stops nginx.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
main()
