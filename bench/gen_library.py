#!/usr/bin/env python3
# Generates synthetic media libraries of empty files, the same tree every time, for the benchmarks.
"""Create a library tree of empty media files, companions and noise for timing qjscan.

  gen_library.py DEST --dirs N --media M --companions C [--depth D] [--flat]
  gen_library.py DEST --preset small|large|flat|flat2

The default shape nests the N media directories as Show NNN/Season NN (depth 2), each holding
M media files ("Episode 001.mp4", a mix of .mp4, .mkv and .mp3) and C companions per media
file, drawn from a fixed rotation of subtitle, poster, thumbnail, chapter and other suffixes.
Some directories also get plain noise (notes, artwork, info files), a hidden .thumbs directory
full of names that would otherwise count, or an Extras folder without media; a few show names
are not ASCII. With --flat all N x M media files and their companions lie directly in DEST,
one directory.

Nothing depends on the clock or on a random source: the same arguments give the same tree.
A hidden marker file records the arguments; a DEST whose marker matches is left as it is.
"""

import argparse
import json
import os
import shutil
import sys
import time

MARKER = ".qjbench-library"
FORMAT_VERSION = 1

PRESETS = {
    # About 400,000 files: the size of a large home library.
    "small": dict(dirs=10_000, media=10, companions=3, depth=2, flat=False),
    # Ten times that, about 4 million files; generated only when asked for by name.
    "large": dict(dirs=100_000, media=10, companions=3, depth=2, flat=False),
    # One directory with 50,000 media files and 150,000 companions.
    "flat": dict(dirs=1, media=50_000, companions=3, depth=1, flat=True),
    # Twice the flat one, to see whether the time of one huge directory grows linearly.
    "flat2": dict(dirs=1, media=100_000, companions=3, depth=1, flat=True),
}

MEDIA_EXTS = (".mp4", ".mkv", ".mp3")

# Companion suffixes in rotation; the first five are the common ones, so that small C keeps to
# subtitles, posters, thumbnails and chapters, which is what real libraries mostly hold.
COMPANIONS = (
    ".srt",
    ".en.vtt",
    "-poster.jpg",
    "-thumb.png",
    ".chapter.json",
    "_annotation.json",
    "-watermark.png",
    ".fr.srt",
    "-thumbnail.jpg",
    ".de.ass",
)

# Shows whose names are not ASCII, so that the scan and the document meet multi-byte UTF-8.
NON_ASCII_SHOWS = ("Café", "Ōkami", "Смешарики", "アニメ", "Škoda Stories")

# Folder names from the media directory itself outwards; the outermost level
# holds whatever the others leave over.
LEVELS = ("Season", "Show", "Collection", "Shelf", "Wing", "Floor", "Building")
FANOUT = 10

DIR_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0)
FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0)


def mix(*values):
    """A small deterministic hash, so that choices look scattered without a random source."""
    h = 2166136261
    for v in values:
        h = ((h ^ (v & 0xFFFFFFFF)) * 16777619) & 0xFFFFFFFF
    return h


class Writer:
    """Creates directories and empty files relative to open directory descriptors.

    Working by descriptor saves the kernel a full path look-up for every one of the hundreds
    of thousands of names; os.open with dir_fd is the fastest creation the standard library has.
    """

    def __init__(self, root):
        self.files = 0
        self.dirs = 0
        os.makedirs(root, exist_ok=True)
        self.root_fd = os.open(root, DIR_FLAGS)
        self._branch = []  # (name, descriptor) of the directories on the current branch

    def close(self):
        self._leave(0)
        os.close(self.root_fd)

    def _leave(self, depth):
        while len(self._branch) > depth:
            os.close(self._branch.pop()[1])

    def dir_fd(self, parts):
        """The descriptor of DEST/parts..., created on the way down as needed."""
        common = 0
        while (common < len(parts) and common < len(self._branch)
               and self._branch[common][0] == parts[common]):
            common += 1
        self._leave(common)
        fd = self._branch[-1][1] if self._branch else self.root_fd
        for part in parts[common:]:
            try:
                os.mkdir(part, 0o755, dir_fd=fd)
                self.dirs += 1
            except FileExistsError:
                pass
            fd = os.open(part, DIR_FLAGS, dir_fd=fd)
            self._branch.append((part, fd))
        return fd

    def touch(self, fd, name):
        os.close(os.open(name, FILE_FLAGS, 0o644, dir_fd=fd))
        self.files += 1


def level_names(index, depth, dirs):
    """The path elements of media directory number index, outermost first."""
    parts = []
    rest = index
    for level in range(depth):
        name = LEVELS[min(level, len(LEVELS) - 1)]
        outermost = level == depth - 1
        if outermost:
            number = rest
            count = -(-dirs // FANOUT ** (depth - 1))
            width = max(3, len(str(count - 1)))
        else:
            number = rest % FANOUT
            rest //= FANOUT
            width = 2
        if name == "Show" and mix(number, 7) % 41 == 0:
            name = NON_ASCII_SHOWS[number % len(NON_ASCII_SHOWS)]
        # Seasons count from 1 like real ones; every other level from 0.
        parts.append(f"{name} {number + (1 if name == 'Season' else 0):0{width}d}")
    parts.reverse()
    return parts


def fill_media_dir(w, fd, seed, media, companions):
    width = max(3, len(str(media)))
    for m in range(media):
        h = mix(seed, m)
        base = f"Episode {m + 1:0{width}d}"
        w.touch(fd, base + MEDIA_EXTS[h % len(MEDIA_EXTS)])
        start = (h >> 8) % 5
        for c in range(companions):
            # Rotate through the common five first, then the rarer ones.
            suffix = COMPANIONS[(start + c) % 5] if c < 5 else COMPANIONS[c]
            w.touch(fd, base + suffix)
    # Noise: names that belong to no media file, in some directories.
    h = mix(seed, 0xA5)
    if h % 3 == 0:
        w.touch(fd, "folder.jpg")
    if h % 5 == 0:
        w.touch(fd, "notes.txt")
    if h % 7 == 0:
        w.touch(fd, ".DS_Store")
    return h


def add_hidden_dir(w, parts, seed):
    """A hidden directory whose contents would count as media if the scan entered it."""
    fd = w.dir_fd(parts + [".thumbs"])
    for k in range(4):
        w.touch(fd, f"Episode {k + 1:03d}.mp4")
        w.touch(fd, f"Episode {k + 1:03d}-thumb.png")
    if seed % 2 == 0:
        inner = w.dir_fd(parts + [".thumbs", "cache"])
        w.touch(inner, "clip.mkv")


def generate(dest, p):
    w = Writer(dest)
    try:
        # A hidden tree at the top, as media managers leave them.
        cache = w.dir_fd([".cache", "Movies"])
        for k in range(20):
            w.touch(cache, f"Trailer {k:02d}.mp4")
        w.touch(w.root_fd, "README.txt")

        if p["flat"]:
            fill_media_dir(w, w.root_fd, 1, p["dirs"] * p["media"], p["companions"])
            add_hidden_dir(w, [], 1)
            return w.files, w.dirs

        for i in range(p["dirs"]):
            parts = level_names(i, p["depth"], p["dirs"])
            fd = w.dir_fd(parts)
            h = fill_media_dir(w, fd, i, p["media"], p["companions"])
            if h % 97 == 0:
                add_hidden_dir(w, parts, h)
            if h % 13 == 0:
                extras = w.dir_fd(parts + ["Extras"])
                w.touch(extras, "behind the scenes.txt")
                w.touch(extras, "still.jpg")
            if len(parts) > 1 and i % FANOUT == 0:
                # Show-level artwork and info, beside the season folders.
                show = w.dir_fd(parts[:-1])
                w.touch(show, "poster.jpg")
                w.touch(show, "tvshow.nfo")
        return w.files, w.dirs
    finally:
        w.close()


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dest", help="directory to create the library in")
    ap.add_argument("--preset", choices=sorted(PRESETS), help="a named shape; overrides the numbers")
    ap.add_argument("--dirs", type=int, default=100, help="media directories (default 100)")
    ap.add_argument("--media", type=int, default=10, help="media files per directory (default 10)")
    ap.add_argument("--companions", type=int, default=3,
                    help=f"companions per media file, 0 to {len(COMPANIONS)} (default 3)")
    ap.add_argument("--depth", type=int, default=2, help="levels from the root to a media directory (default 2)")
    ap.add_argument("--flat", action="store_true",
                    help="put all N x M media files directly in DEST, one directory")
    ap.add_argument("--force", action="store_true",
                    help="delete a DEST that holds something else and generate it anew")
    args = ap.parse_args(argv)
    if args.preset:
        p = dict(PRESETS[args.preset])
    else:
        p = dict(dirs=args.dirs, media=args.media, companions=args.companions,
                 depth=args.depth, flat=args.flat)
        if p["flat"]:
            p["dirs"], p["media"], p["depth"] = 1, p["dirs"] * p["media"], 1
    if p["dirs"] < 1 or p["media"] < 1 or p["depth"] < 1:
        ap.error("--dirs, --media and --depth must be at least 1")
    if not 0 <= p["companions"] <= len(COMPANIONS):
        ap.error(f"--companions must be between 0 and {len(COMPANIONS)}")
    return args, p


def main(argv):
    args, p = parse_args(argv)
    dest = os.path.abspath(args.dest)
    wanted = dict(p, format=FORMAT_VERSION)
    marker = os.path.join(dest, MARKER)
    try:
        with open(marker, encoding="utf-8") as f:
            if json.load(f) == wanted:
                print(f"{dest}: up to date, not generated again")
                return 0
    except (OSError, ValueError):
        pass
    if os.path.isdir(dest) and os.listdir(dest):
        if not args.force:
            print(f"{dest}: not empty and not a library of this shape; use --force to replace it",
                  file=sys.stderr)
            return 1
        shutil.rmtree(dest)

    started = time.monotonic()
    files, dirs = generate(dest, p)
    # Written last, so that an interrupted run is not mistaken for a finished library.
    with open(marker, "w", encoding="utf-8") as f:
        json.dump(wanted, f, sort_keys=True)
    print(f"{dest}: {files} files in {dirs} directories, {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
