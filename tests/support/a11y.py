"""A running program's widgets read through the accessibility bus (pyatspi),
for the end-to-end tests' helper scripts and the footprint benchmark."""
import pyatspi


def find(node, accept, depth=0):
    """The first node of the tree under `node` that `accept` takes, or None."""
    if node is None or depth > 40:
        return None
    try:
        if accept(node):
            return node
        for i in range(node.childCount):
            found = find(node.getChildAtIndex(i), accept, depth + 1)
            if found is not None:
                return found
    except Exception:  # nodes can vanish while we walk
        return None
    return None


def applications(pid):
    """The accessible applications of process `pid` on the desktop now."""
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                yield app
        except Exception:  # gone meanwhile
            continue


def push_button(text):
    """A test for find(): the push button labelled `text`."""
    return lambda node: node.getRoleName() == "push button" and node.name == text
