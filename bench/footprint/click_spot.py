#!/usr/bin/python3
"""Finds where to click a push button of a running program, read through the
accessibility bus. The footprint benchmark asks this once, in a run that it
does not measure, and clicks there in the measured runs, which run without
accessibility.

A button in a scroll area may lie out of view: the area is then scrolled to
its end with the mouse wheel over its scroll bar (which no other widget takes
as input), and the button's visible part is clicked. Prints two lines:

    scroll <x> <y>    where to turn the wheel down first ("scroll none": no need)
    click <x> <y>     where to click then

usage: click_spot.py <pid> <button text> [timeout seconds]
"""
import os
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support"))
from a11y import applications, find, push_button  # noqa: E402

WHEEL_STEPS = 40


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.x + box.width, box.y + box.height


def visible_part(button):
    """The part of the button inside all its ancestors, and the ancestors
    that cut it, nearest first."""
    left, top, right, bottom = extents(button)
    cutting = []
    node = button.parent
    while node is not None:
        try:
            l, t, r, b = extents(node)
        except Exception:  # the application node has no extents
            break
        if l > left or t > top or r < right or b < bottom:
            cutting.append(node)
        left, top, right, bottom = max(left, l), max(top, t), min(right, r), min(bottom, b)
        node = node.parent
    return (left, top, right, bottom), cutting


def is_vertical_scroll_bar(node):
    if node.getRoleName() != "scroll bar":
        return False
    l, t, r, b = extents(node)
    return b - t > r - l


def button_of(pid, text):
    for app in applications(pid):
        return find(app, push_button(text))
    return None


def main():
    pid, text = int(sys.argv[1]), sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 15.0)
    button = None
    while button is None and time.time() < deadline:
        button = button_of(pid, text)
        if button is None:
            time.sleep(0.2)
    if button is None:
        print(f"button {text!r} of pid {pid} not found", file=sys.stderr)
        return 1

    (left, top, right, bottom), cutting = visible_part(button)
    scroll = "none"
    if cutting:
        # The viewport cuts the button; its scroll bar sits beside it.
        bar = None
        node = cutting[0].parent
        while bar is None and node is not None:
            bar = find(node, is_vertical_scroll_bar)
            node = node.parent
        if bar is None:
            print("the button is out of view and no scroll bar was found", file=sys.stderr)
            return 1
        l, t, r, b = extents(bar)
        scroll = f"{(l + r) // 2} {(t + b) // 2}"
        subprocess.run(["xdotool", "mousemove", *scroll.split(), "click", "--repeat",
                        str(WHEEL_STEPS), "--delay", "20", "5"], check=True)
        time.sleep(0.5)
        (left, top, right, bottom), _ = visible_part(button)
    if right - left < 4 or bottom - top < 4:
        print(f"button {text!r} is out of view", file=sys.stderr)
        return 1
    print(f"scroll {scroll}")
    print(f"click {(left + right) // 2} {(top + bottom) // 2}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
