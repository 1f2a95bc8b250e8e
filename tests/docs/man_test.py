#!/usr/bin/env python3
# The manual page renders without a single warning and holds the sections a reader looks for.
"""man_test.py GROFF PAGE"""

import subprocess
import sys

groff, page = sys.argv[1:3]

# -ww turns every warning on, -z renders without printing: only the warnings come out.
r = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
failures = []
if r.returncode != 0 or r.stderr:
    failures.append(f"groff exited {r.returncode}:\n{r.stderr}")

text = subprocess.run([groff, "-man", "-Tascii", "-P-cbou", page], capture_output=True,
                      text=True, check=True).stdout
for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "DIRECTORY CONVENTION",
                "COMPANION FILES", "PLAYLIST URLS", "SERVING THE LIBRARY", "ENVIRONMENT",
                "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"]:
    if f"\n{heading}\n" not in text:
        failures.append(f"no section {heading}")
for flag in ["-dir", "-prefix", "-out", "-title", "-h", "-version"]:
    if f"\n       {flag}" not in text:
        failures.append(f"option {flag} not described")

if failures:
    print("\n".join(failures))
    sys.exit(1)
