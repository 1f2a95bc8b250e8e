#!/usr/bin/env python3
# Generates the Unicode range tables of base/unicode.cpp: simple lower-casing from UnicodeData.txt
# (base/unicode_lower_table.inc) and simple case folding from CaseFolding.txt
# (base/unicode_fold_table.inc).
"""Write (or with --check, verify) the range tables used by base/unicode.cpp."""

import argparse
import difflib
import sys
from pathlib import Path

# The data file carries no version marker of its own, so the label written into
# the output is stated here and must be bumped together with the data.
DEFAULT_UNICODE_VERSION = "15.0"
DEFAULT_DATA = "/usr/share/unicode/UnicodeData.txt"
DEFAULT_FOLD_DATA = "/usr/share/unicode/CaseFolding.txt"
DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "base" / "unicode_lower_table.inc"
DEFAULT_FOLD_OUTPUT = Path(__file__).resolve().parent.parent / "base" / "unicode_fold_table.inc"

MAX_CODE_POINT = 0x10FFFF
FIELD_COUNT = 15
LOWER_FIELD = 13


class DataError(Exception):
    pass


def parse_code_point(text, line_no):
    try:
        value = int(text, 16)
    except ValueError:
        raise DataError(f"line {line_no}: bad code point {text!r}") from None
    if not 0 <= value <= MAX_CODE_POINT:
        raise DataError(f"line {line_no}: {text} is outside the code space")
    return value


def parse_target(text, line_no):
    value = parse_code_point(text, line_no)
    if 0xD800 <= value <= 0xDFFF:
        # The lower-casing code re-encodes targets as UTF-8, which a surrogate cannot be.
        raise DataError(f"line {line_no}: mapping target {text} is a surrogate")
    return value


def read_lower_mapping(path):
    """Returns {code point: lower-case code point} for code points that change."""
    mapping = {}
    pending_first = None  # (code point, name, line number) of an open "<..., First>" entry
    with open(path, encoding="utf-8") as data:
        for line_no, raw in enumerate(data, start=1):
            line = raw.rstrip("\n")
            if not line.strip():
                continue
            fields = line.split(";")
            if len(fields) != FIELD_COUNT:
                raise DataError(f"line {line_no}: expected {FIELD_COUNT} fields, got {len(fields)}")
            code = parse_code_point(fields[0], line_no)
            name = fields[1]
            lower = fields[LOWER_FIELD].strip()

            # Large blocks (ideographs, Hangul, surrogates, private use, ...) are listed
            # only by their two end points. None of them has a case mapping; should one
            # appear, a single target for a whole block would be meaningless, so refuse
            # it loudly rather than emit a wrong table.
            if name.endswith(", First>"):
                if pending_first is not None:
                    raise DataError(f"line {line_no}: range start inside an open range")
                pending_first = (code, name, line_no)
                if lower:
                    raise DataError(f"line {line_no}: range {name} carries a lower-case "
                                    "mapping, which the table cannot express for a block")
                continue
            if name.endswith(", Last>"):
                if pending_first is None:
                    raise DataError(f"line {line_no}: range end without a start")
                first_code, first_name, _ = pending_first
                if first_name[: -len(", First>")] != name[: -len(", Last>")] or code < first_code:
                    raise DataError(f"line {line_no}: range end does not match {first_name}")
                if lower:
                    raise DataError(f"line {line_no}: range {name} carries a lower-case "
                                    "mapping, which the table cannot express for a block")
                pending_first = None
                continue
            if pending_first is not None:
                raise DataError(f"line {line_no}: range {pending_first[1]} is not closed")

            if not lower:
                continue
            target = parse_target(lower, line_no)
            if target != code:
                if code in mapping:
                    raise DataError(f"line {line_no}: {fields[0]} listed twice")
                mapping[code] = target
    if pending_first is not None:
        raise DataError(f"range {pending_first[1]} is not closed at end of file")
    return mapping


def read_fold_mapping(path):
    """Returns {code point: folded code point} from the common (C) and simple (S) entries.

    Full foldings (F) map to several code points and the Turkic ones (T) depend on a locale;
    simple case folding leaves both out.
    """
    mapping = {}
    with open(path, encoding="utf-8") as data:
        for line_no, raw in enumerate(data, start=1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [f.strip() for f in line.split(";")]
            if len(fields) < 3:
                raise DataError(f"line {line_no}: expected code; status; mapping")
            if fields[1] not in ("C", "S"):
                continue
            code = parse_code_point(fields[0], line_no)
            target = parse_target(fields[2], line_no)
            if code in mapping:
                raise DataError(f"line {line_no}: {fields[0]} listed twice")
            if target != code:
                mapping[code] = target
    return mapping


def build_ranges(mapping):
    """Packs the mapping into (first, last, delta, stride) runs.

    A stride-2 run is only allowed when every code point skipped inside it maps
    to itself, so that a lookup can stop at the one range whose interval holds
    the code point; this keeps the intervals disjoint and binary-searchable.
    """
    codes = sorted(mapping)
    ranges = []
    i = 0
    while i < len(codes):
        first = codes[i]
        delta = mapping[first] - first

        def maps_with_delta(c):
            return c in mapping and mapping[c] - c == delta

        if maps_with_delta(first + 1):
            stride = 1
        elif first + 1 not in mapping and maps_with_delta(first + 2):
            stride = 2
        else:
            stride = 1
        last = first
        while True:
            nxt = last + stride
            if not maps_with_delta(nxt):
                break
            if stride == 2 and (last + 1) in mapping:
                break
            last = nxt
        ranges.append((first, last, delta, stride if last != first else 1))
        # Skip past the code points this run consumed.
        while i < len(codes) and codes[i] <= last:
            i += 1
    verify(ranges, mapping)
    return ranges


def verify(ranges, mapping):
    """Re-expands the ranges and checks they reproduce the mapping exactly."""
    expanded = {}
    previous_last = -1
    for first, last, delta, stride in ranges:
        assert first > previous_last, "ranges overlap or are out of order"
        assert (last - first) % stride == 0
        previous_last = last
        for c in range(first, last + 1, stride):
            expanded[c] = c + delta
    assert expanded == mapping, "ranges do not reproduce the mapping"


def render(ranges, version, what="Simple lower-case mapping", source="UnicodeData.txt"):
    lines = [
        f"// {what} ranges, generated by tools/gen_unicode_lower.py from "
        f"{source} version {version}; do not edit by hand.",
        "// Each entry is {first, last, delta, stride}: code points first, first + stride, ...,",
        "// last map to themselves plus delta; everything else maps to itself.",
        f"// {len(ranges)} ranges.",
    ]
    for first, last, delta, stride in ranges:
        lines.append(f"{{0x{first:06X}, 0x{last:06X}, {delta}, {stride}}},")
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("data", nargs="?", default=DEFAULT_DATA,
                        help=f"path to UnicodeData.txt (default: {DEFAULT_DATA})")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        help="generated file to write or check (default: base/unicode_lower_table.inc)")
    parser.add_argument("--fold-data", default=DEFAULT_FOLD_DATA,
                        help=f"path to CaseFolding.txt (default: {DEFAULT_FOLD_DATA})")
    parser.add_argument("--fold-output", type=Path, default=DEFAULT_FOLD_OUTPUT,
                        help="folding table to write or check (default: base/unicode_fold_table.inc)")
    parser.add_argument("--unicode-version", default=DEFAULT_UNICODE_VERSION,
                        help=f"version label of the data (default: {DEFAULT_UNICODE_VERSION})")
    parser.add_argument("--check", action="store_true",
                        help="compare with the existing output instead of writing; exit 1 if it differs")
    args = parser.parse_args(argv)

    try:
        outputs = [
            (args.output, render(build_ranges(read_lower_mapping(args.data)), args.unicode_version)),
            (args.fold_output, render(build_ranges(read_fold_mapping(args.fold_data)),
                                      args.unicode_version, "Simple case folding",
                                      "CaseFolding.txt")),
        ]
    except (OSError, DataError) as err:
        print(f"gen_unicode_lower: {err}", file=sys.stderr)
        return 2

    status = 0
    for output, text in outputs:
        if args.check:
            try:
                current = output.read_text(encoding="utf-8")
            except OSError as err:
                print(f"gen_unicode_lower: {err}", file=sys.stderr)
                status = 1
                continue
            if current != text:
                diff = difflib.unified_diff(current.splitlines(keepends=True),
                                            text.splitlines(keepends=True),
                                            fromfile=str(output), tofile="generated")
                sys.stderr.writelines(diff)
                print(f"gen_unicode_lower: {output} is out of date", file=sys.stderr)
                status = 1
            continue
        output.parent.mkdir(parents=True, exist_ok=True)
        with open(output, "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
