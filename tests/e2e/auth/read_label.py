#!/usr/bin/python3
"""Prints the text of a label of a running program, read through the accessibility bus.

usage: read_label.py <pid> <text prefix> [timeout seconds]
Prints the first label whose text starts with the prefix; exit code 0 when
one was found, 1 otherwise.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from a11y import applications, find  # noqa: E402


def label_with(prefix):
    return lambda node: node.getRoleName() == "label" and (node.name or "").startswith(prefix)


def main():
    pid, prefix = int(sys.argv[1]), sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 15.0)
    while time.time() < deadline:
        for app in applications(pid):
            label = find(app, label_with(prefix))
            if label is not None:
                print(label.name)
                return 0
        time.sleep(0.2)
    print(f"no label starting with {prefix!r} in pid {pid}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
