#!/usr/bin/python3
"""Prints the texts a running program shows, read through the accessibility bus.

usage: read_texts.py <pid> [timeout seconds]
Prints one JSON list of {"role", "name", "text"} for every label, text field
and push button, in the order of the widget tree. Exit code 1 when the
program was not found.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from a11y import applications  # noqa: E402

ROLES = {"label", "text", "push button", "paragraph", "status bar"}


def collect(node, out, depth=0):
    if node is None or depth > 40:
        return
    try:
        role = node.getRoleName()
        if role in ROLES:
            text = ""
            try:
                t = node.queryText()
                text = t.getText(0, -1)
            except Exception:  # no text interface
                pass
            out.append({"role": role, "name": node.name or "", "text": text})
        for i in range(node.childCount):
            collect(node.getChildAtIndex(i), out, depth + 1)
    except Exception:  # nodes can vanish while we walk
        return


def main():
    pid = int(sys.argv[1])
    deadline = time.time() + (float(sys.argv[2]) if len(sys.argv) > 2 else 10.0)
    while time.time() < deadline:
        for app in applications(pid):
            out = []
            collect(app, out)
            if out:
                print(json.dumps(out, ensure_ascii=False))
                return 0
        time.sleep(0.2)
    print(f"program {pid} not found", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
