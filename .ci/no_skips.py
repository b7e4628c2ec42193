"""Fails when a test of the run skipped, whole or in part: a ctest entry that
did not run, a GoogleTest case marked SKIPPED, a pytest summary counting
skipped tests. Names listed in the allowed file (one per line) may skip."""
import re
import sys
import xml.etree.ElementTree as ET

SKIP_MARKS = [re.compile(r"\[  SKIPPED \]"), re.compile(r"\b\d+ skipped\b")]


def allowed_names(path):
    try:
        with open(path) as f:
            return {line.strip() for line in f if line.strip() and not line.startswith("#")}
    except FileNotFoundError:
        return set()


def skipped_tests(report, allowed):
    found = []
    for case in ET.parse(report).getroot().iter("testcase"):
        name = case.get("name", "")
        if name in allowed:
            continue
        out = "".join(e.text or "" for e in case.iter("system-out"))
        if case.get("status") not in ("run", None) or case.find("skipped") is not None:
            found.append(f"{name}: did not run")
        elif any(mark.search(out) for mark in SKIP_MARKS):
            found.append(f"{name}: skipped a test")
    return found


def main():
    found = skipped_tests(sys.argv[1], allowed_names(sys.argv[2]))
    for line in found:
        print("skipped in CI:", line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
