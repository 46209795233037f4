#!/usr/bin/python3
"""Types a text into a line edit of a running program through the
accessibility bus, found by its placeholder (which Qt gives as its
description).

usage: enter_text.py <pid> <placeholder> <text> [timeout seconds]
Exit code 0 when the field was found and filled, 1 otherwise.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from a11y import applications, find  # noqa: E402


def main():
    pid, placeholder, text = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    deadline = time.time() + (float(sys.argv[4]) if len(sys.argv) > 4 else 15.0)

    def field(node):
        return node.getRoleName() == "text" and node.description == placeholder

    while time.time() < deadline:
        for app in applications(pid):
            node = find(app, field)
            if node is None:
                continue
            try:
                node.queryEditableText().setTextContents(text)
                return 0
            except Exception:  # gone or not editable yet: look again
                continue
        time.sleep(0.2)
    print(f"field {placeholder!r} of pid {pid} not found", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
