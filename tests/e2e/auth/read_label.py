#!/usr/bin/python3
"""Prints the text of a label of a running program, read through the accessibility bus.

usage: read_label.py <pid> <text prefix> [timeout seconds]
Prints the first label whose text starts with the prefix; exit code 0 when
one was found, 1 otherwise.
"""
import sys
import time

import pyatspi


def find_label(node, prefix, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.getRoleName() == "label" and (node.name or "").startswith(prefix):
            return node.name
        for i in range(node.childCount):
            found = find_label(node.getChildAtIndex(i), prefix, depth + 1)
            if found is not None:
                return found
    except Exception:  # nodes can vanish while we walk
        return None
    return None


def main():
    pid, prefix = int(sys.argv[1]), sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 15.0)
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is None or app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            text = find_label(app, prefix)
            if text is not None:
                print(text)
                return 0
        time.sleep(0.2)
    print(f"no label starting with {prefix!r} in pid {pid}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
