#!/usr/bin/python3
"""Presses a push button of a running program through the accessibility bus.

usage: press_button.py <pid> <button text> [timeout seconds]
Exit code 0 when the button was found and pressed, 1 otherwise. A button
that is disabled (the program is busy, such as while it lists the sound
devices) is waited for until it is enabled.
"""
import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from a11y import applications, find, push_button  # noqa: E402


def main():
    pid, text = int(sys.argv[1]), sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 15.0)
    while time.time() < deadline:
        for app in applications(pid):
            button = find(app, push_button(text))
            if button is None:
                continue
            try:
                if not button.getState().contains(pyatspi.STATE_ENABLED):
                    continue
                action = button.queryAction()
                names = [action.getName(i).lower() for i in range(action.nActions)]
                if not names:
                    continue
                index = next((i for i, n in enumerate(names) if n in ("press", "click")), 0)
                action.doAction(index)
                return 0
            except Exception:  # disabled or gone meanwhile: look again
                continue
        time.sleep(0.2)
    print(f"button {text!r} of pid {pid} not found", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
