#!/usr/bin/env python3
"""A stand-in of the desktop portal's GlobalShortcuts interface.

Owns org.freedesktop.portal.Desktop on the session bus it is given
(DBUS_SESSION_BUS_ADDRESS) and behaves as its one argument says:
  bind          CreateSession and BindShortcuts succeed
  refuse        BindShortcuts answers "cancelled by the user" (response 1)
  no-interface  the portal object exists without GlobalShortcuts
The test drives it through io.hintwell.test.PortalStandin on the same object:
Press(id) and Release(id) emit Activated and Deactivated for the session;
Bound() returns what was bound, as JSON.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
CONTROL = "io.hintwell.test.PortalStandin"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


def request_path(sender, token):
    return "%s/request/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"), token)


class Settings(dbus.service.Object):
    """Another portal interface, so that the object exists without GlobalShortcuts."""

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        raise dbus.exceptions.DBusException("not found",
                                            name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Press(self, shortcut_id):
        pass

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Release(self, shortcut_id):
        pass

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Bound(self):
        return json.dumps({})


class Portal(Settings):
    def __init__(self, bus, refuse):
        super().__init__(bus, PATH)
        self.bus = bus
        self.refuse = refuse
        self.session = None
        self.bound = {}
        self.requests = []

    def respond(self, sender, token, response, results):
        path = request_path(sender, token)
        request = Request(self.bus, path)
        self.requests.append(request)
        # After the method's reply, as a real portal does.
        GLib.idle_add(lambda: (request.Response(dbus.UInt32(response), results), False)[1])
        return dbus.ObjectPath(path)

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.session = "%s/session/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"),
                                             options["session_handle_token"])
        return self.respond(sender, options["handle_token"], 0,
                            dbus.Dictionary({"session_handle": self.session}, signature="sv"))

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        if self.refuse:
            return self.respond(sender, options["handle_token"], 1,
                                dbus.Dictionary({}, signature="sv"))
        self.bound = {
            "session": str(session),
            "parent_window": str(parent_window),
            "shortcuts": {str(i): {str(k): str(v) for k, v in o.items()} for i, o in shortcuts},
        }
        answer = dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": o["description"],
                                              "trigger_description": o["preferred_trigger"]},
                                             signature="sv")))
             for i, o in shortcuts], signature="(sa{sv})")
        return self.respond(sender, options["handle_token"], 0,
                            dbus.Dictionary({"shortcuts": answer}, signature="sv"))

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Press(self, shortcut_id):
        self.Activated(dbus.ObjectPath(self.session), shortcut_id, dbus.UInt64(0),
                       dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Release(self, shortcut_id):
        self.Deactivated(dbus.ObjectPath(self.session), shortcut_id, dbus.UInt64(0),
                         dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Bound(self):
        return json.dumps(self.bound)


def main():
    mode = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if mode == "no-interface":
        keep = Settings(bus, PATH)
    else:
        keep = Portal(bus, refuse=(mode == "refuse"))
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: (loop.quit(), False)[1])
    loop.run()
    del keep, name


if __name__ == "__main__":
    main()
