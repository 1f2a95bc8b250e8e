#!/usr/bin/env python3
# The published playlist schema: real playlists pass it, with their members in its order, and
# documents broken in each way the format forbids are refused.
"""schema_test.py QJSCAN SCHEMA EXAMPLES

QJSCAN is the tool to run, SCHEMA the JSON Schema of the playlist, EXAMPLES the demo library.
Needs the jsonschema module (draft 2020-12).
"""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema

QJSCAN, SCHEMA_PATH, EXAMPLES = sys.argv[1:4]

with open(SCHEMA_PATH, encoding="utf-8") as f:
    SCHEMA = json.load(f)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def scan(root, *extra):
    """Runs the tool on root and returns the playlist it wrote, parsed."""
    out = os.path.join(root, "playlist.json")
    r = subprocess.run([QJSCAN, "-dir", root, "-prefix", "http://localhost:8000", *extra],
                       capture_output=True, check=False)
    if r.returncode != 0:
        raise AssertionError(f"qjscan failed with {r.returncode}: {r.stderr!r}")
    with open(out, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def touch(root, *names):
    for name in names:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()


def member_order_errors(doc):
    """Where an object's members stand in another order than the schema lists them."""
    defs = SCHEMA["$defs"]
    errors = []

    def check(obj, schema, where):
        want = list(schema["properties"])
        if list(obj) != want:
            errors.append(f"{where}: {list(obj)}")

    check(doc, SCHEMA, "playlist")
    for gi, group in enumerate(doc["groups"] or []):
        check(group, defs["group"], f"group {gi}")
        for ii, item in enumerate(group["items"]):
            check(item, defs["item"], f"group {gi} item {ii}")
    return errors


class RealPlaylists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qjscan-schema-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def assertValid(self, doc):
        errors = [e.message for e in VALIDATOR.iter_errors(doc)]
        self.assertEqual(errors, [])
        self.assertEqual(member_order_errors(doc), [])

    def test_schema_is_a_valid_2020_12_schema(self):
        jsonschema.Draft202012Validator.check_schema(SCHEMA)

    def test_demo_library(self):
        lib = os.path.join(self.tmp, "demo")
        shutil.copytree(EXAMPLES, lib, ignore=shutil.ignore_patterns("playlist.json"))
        doc = scan(lib)
        self.assertGreater(len(doc["groups"]), 1)
        self.assertValid(doc)

    def test_generated_tree_with_every_companion_and_type(self):
        lib = os.path.join(self.tmp, "generated")
        touch(lib, "Clip.mp4", "Clip.srt", "Clip-poster.jpg",
              "Show A/Season 1/Ep 1.mkv", "Show A/Season 1/Ep 1.en.vtt",
              "Show A/Season 1/Ep 1.chapter.json", "Show A/Season 1/Ep 1-annotation.json",
              "Show A/Season 1/Ep 1_thumb.png", "Show A/Season 1/Ep 1-watermark.png",
              "Show B/Season 1/Live.m3u8", "Show B/Season 1/Stream.mpd",
              "Show B/Season 1/Old.flv", "Show B/Season 1/Song.mp3",
              "Caf\u00e9 #1/100% sure?.webm")
        # A group of more than a thousand items has positions of four digits.
        touch(lib, *[f"Many/{n:04d}.mp4" for n in range(1, 1002)])
        doc = scan(lib, "-title", "Rock & Roll <Live>")
        types = {item["type"] for g in doc["groups"] for item in g["items"]}
        self.assertEqual(types, {"mp4", "hls", "dash", "flv"})
        self.assertTrue(any(item["id"].endswith("_1001") for g in doc["groups"] for item in g["items"]))
        self.assertValid(doc)

    def test_empty_library(self):
        lib = os.path.join(self.tmp, "empty")
        touch(lib, "notes.txt")
        doc = scan(lib)
        self.assertIsNone(doc["groups"])
        self.assertValid(doc)


def demo_document():
    lib = tempfile.mkdtemp(prefix="qjscan-schema-broken-")
    try:
        touch(lib, "Kids/Ep 1.mp4", "Kids/Ep 1.srt", "Kids/Ep 2.mkv")
        return scan(lib)
    finally:
        shutil.rmtree(lib)


def set_at(doc, path, value):
    *head, last = path
    obj = doc
    for key in head:
        obj = obj[key]
    obj[last] = value


def delete_at(doc, path):
    *head, last = path
    obj = doc
    for key in head:
        obj = obj[key]
    del obj[last]


GROUP = ("groups", 0)
ITEM = ("groups", 0, "items", 0)

# Each case breaks the good document in one way the format does not allow.
BROKEN = [
    ("missing playlist member", lambda d: delete_at(d, ("title",))),
    ("missing groups", lambda d: delete_at(d, ("groups",))),
    ("missing group member", lambda d: delete_at(d, (*GROUP, "expanded"))),
    ("missing item member", lambda d: delete_at(d, (*ITEM, "audioTracks"))),
    ("wrong protocol", lambda d: set_at(d, ("qjp_protocol",), "QJOVA/2.0")),
    ("wrong document type", lambda d: set_at(d, ("qjp_type",), "list")),
    ("wrong layout version", lambda d: set_at(d, ("qjp_version",), "1")),
    ("playlist id not empty", lambda d: set_at(d, ("id",), "x")),
    ("autoPlayNext false", lambda d: set_at(d, ("autoPlayNext",), False)),
    ("player_min_version set", lambda d: set_at(d, ("player_min_version",), "1.0")),
    ("group not expanded", lambda d: set_at(d, (*GROUP, "expanded"), False)),
    ("item live", lambda d: set_at(d, (*ITEM, "isLive"), True)),
    ("unknown playback type", lambda d: set_at(d, (*ITEM, "type"), "mp3")),
    ("extra playlist member", lambda d: set_at(d, ("extra",), "")),
    ("extra group member", lambda d: set_at(d, (*GROUP, "extra"), "")),
    ("extra item member", lambda d: set_at(d, (*ITEM, "audio"), [])),
    ("title not a string", lambda d: set_at(d, ("title",), 5)),
    ("autoPlayNext as a string", lambda d: set_at(d, ("autoPlayNext",), "true")),
    ("groups an object", lambda d: set_at(d, ("groups",), {})),
    ("subtitle a string", lambda d: set_at(d, (*ITEM, "subtitle"), "")),
    ("subtitle null", lambda d: set_at(d, (*ITEM, "subtitle"), None)),
    ("audioTracks null", lambda d: set_at(d, (*ITEM, "audioTracks"), None)),
    ("audioTracks not empty", lambda d: set_at(d, (*ITEM, "audioTracks"), ["http://h/a.m4a"])),
    ("poster null", lambda d: set_at(d, (*ITEM, "poster"), None)),
    ("group id without g_", lambda d: set_at(d, (*GROUP, "id"), d["groups"][0]["id"][2:])),
    ("group id with upper-case digest", lambda d: set_at(d, (*GROUP, "id"), "g_ABCDEF12_123")),
    ("group id with a short digest", lambda d: set_at(d, (*GROUP, "id"), "g_abcdef1_123")),
    ("group id with a draw below 100", lambda d: set_at(d, (*GROUP, "id"), "g_abcdef12_099")),
    ("item id with two-digit position", lambda d: set_at(d, (*ITEM, "id"), "abcdef12_123_01")),
    ("item id with position 000", lambda d: set_at(d, (*ITEM, "id"), "abcdef12_123_000")),
    ("item id padded past three digits", lambda d: set_at(d, (*ITEM, "id"), "abcdef12_123_0001")),
    ("item id with the group's g_", lambda d: set_at(d, (*ITEM, "id"), "g_abcdef12_123_001")),
    ("empty group", lambda d: set_at(d, (*GROUP, "items"), [])),
    ("group with items null", lambda d: set_at(d, (*GROUP, "items"), None)),
    ("groups an empty array", lambda d: set_at(d, ("groups",), [])),
    ("empty group name", lambda d: set_at(d, (*GROUP, "name"), "")),
    ("url without a file name", lambda d: set_at(d, (*ITEM, "url"), "http://h/")),
]


class BrokenDocuments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.good = demo_document()

    def test_good_document_passes(self):
        self.assertEqual([e.message for e in VALIDATOR.iter_errors(self.good)], [])

    def test_each_break_is_refused(self):
        for what, breaks in BROKEN:
            with self.subTest(what):
                doc = copy.deepcopy(self.good)
                breaks(doc)
                self.assertFalse(VALIDATOR.is_valid(doc), f"accepted: {what}")

    def test_members_out_of_order_are_found(self):
        doc = copy.deepcopy(self.good)
        item = doc["groups"][0]["items"][0]
        doc["groups"][0]["items"][0] = dict(reversed(list(item.items())))
        self.assertNotEqual(member_order_errors(doc), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
