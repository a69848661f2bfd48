#!/usr/bin/python3
r"""Scripted stand-ins for the D-Bus peers of lodemark, for tests and demos.

Run with Debian's /usr/bin/python3 (it needs python3-dbus and python3-gi, which
python3-dbusmock pulls in) on a private bus: the script connects to the bus named by
DBUS_SESSION_BUS_ADDRESS (DBUS_SYSTEM_BUS_ADDRESS for geoclue2) and serves until SIGTERM or
SIGINT. One process serves one peer.

  mock_services.py geoclue --provider Mlsdb|Hybris [options]
      A GeoClue 0.x provider: bus name org.freedesktop.Geoclue.Providers.<P>, object
      /org/freedesktop/Geoclue/Providers/<P>, interfaces org.freedesktop.Geoclue
      (AddReference, RemoveReference) and org.freedesktop.Geoclue.Position (GetPosition,
      signal PositionChanged).
      --refuse-reference       answer AddReference with an AccessDenied error
      --reference-delay SECS   answer AddReference only after SECS seconds
      --hang-remove-reference  never answer RemoveReference
      --position F,T,LAT,LON,ALT,LEVEL,HACC,VACC
                               the position report (fields, timestamp, latitude, longitude,
                               altitude, accuracy level, horizontal, vertical); without it
                               the report has fields 0 (no position). The timestamp may also
                               be now, now-SECS or now+SECS: the current time, read anew for
                               every reply and signal
      --signal-position F,...  the report the --emit signals carry (default: --position)
      --get-position MODE      how GetPosition answers: reply (default), error,
                               wrong-signature (one string), hang (never answers)
      --answer-first N         answer only the first N GetPosition calls as MODE says and
                               leave every later one unanswered
      --emit KIND[@SECS]       SECS (default 0) after the previous signal, the first SECS
                               after the first AddReference, send a signal to the caller; may
                               be repeated.
                               KIND: changed (PositionChanged from the provider's own path,
                               broadcast), unknown-path (PositionChanged from
                               /org/lodemark/Elsewhere, sent to the caller only),
                               other-member (org.freedesktop.Geoclue.Position.Moved with a
                               valid report, sent to the caller only), wrong-signature
                               (PositionChanged whose body is one string, broadcast)

  mock_services.py geoclue2 [options]
      The GeoClue 2 service, on the bus named by DBUS_SYSTEM_BUS_ADDRESS: bus name
      org.freedesktop.GeoClue2, manager /org/freedesktop/GeoClue2/Manager (CreateClient,
      DeleteClient), clients /org/freedesktop/GeoClue2/Client/N (Start, Stop, properties over
      org.freedesktop.DBus.Properties, signal LocationUpdated) and location objects
      /org/freedesktop/GeoClue2/Location/N (properties only).
      --refuse METHOD          answer CreateClient, Start, Stop or DeleteClient with an
                               AccessDenied error; may be repeated
      --hang-start             never answer Start
      --current LOCATION       the client's Location property names this location from Start
                               on, without a signal
      --event KIND[:LOCATION]@SECS
                               SECS after the previous event, the first SECS after Start is
                               answered; may be repeated. KIND update (a new location, the
                               Location property set, LocationUpdated from the client's path),
                               other-sender (LocationUpdated on the client's path sent by a
                               second connection), other-path (LocationUpdated from
                               /org/freedesktop/GeoClue2/Client/99), missing (LocationUpdated
                               naming an object that does not exist), wrong-signature
                               (LocationUpdated with one string).
      LOCATION is KEY=VALUE items joined by "/": lat, lon, acc, alt (doubles, or "s:TEXT" for a
      string in its place) and ts=SECS.USECS or ts=now[-+SECS] (the time the object is made);
      a key left out is a property the object lacks.
      Records: "GeoClue2 CreateClient", "GeoClue2 Set <Name> <type> <value>" (typed as a Notify
      hint is, for example "GeoClue2 Set RequestedAccuracyLevel u 8"), "GeoClue2 Start",
      "GeoClue2 Stop", "GeoClue2 DeleteClient <path>", "GeoClue2 GetAll <path>".

  mock_services.py notifications [options]
      A notification server: bus name and interface org.freedesktop.Notifications, object
      /org/freedesktop/Notifications, method Notify (susssasa{sv}i) -> u.
      --fail                   answer Notify with an org.freedesktop.DBus.Error.Failed error
      --reply-string           answer Notify with a string instead of a uint32
      Every Notify call is printed on standard output (see the log format below).

  mock_services.py systemd [options]
      The systemd user manager's unit control: bus name org.freedesktop.systemd1, object
      /org/freedesktop/systemd1, interface org.freedesktop.systemd1.Manager, method
      RestartUnit (ss) -> o. Records "systemd RestartUnit <name> <mode>".
      --refuse                 answer RestartUnit with an org.freedesktop.systemd1.NoSuchUnit
                               error, as the manager does for a unit it cannot find
      --hang                   never answer RestartUnit

Common option (after the subcommand):
      --log FILE               append one record per call to FILE. Several mocks may share
                               one file: each record is written with a single append.
                               geoclue records are one line: "<P> <Member>", for example
                               "Hybris AddReference". A Notify record is a block of lines:
                                   Notify
                                   app_name "Meridane"
                                   replaces_id 0
                                   app_icon "lodemark"
                                   summary "..."
                                   body "..."
                                   actions []
                                   hint urgency y 1
                                   hint x-nemo-icon s "lodemark"
                                   ...          (hints sorted by key)
                                   expire_timeout 5000
                               Strings are JSON-quoted.

Example (the demo): a private bus with a Hybris provider that has a fix (timestamp 0: taken
"now") and a notification server that prints what it receives:
  dbus-daemon --session --nofork --print-address=3 3>addr &
  until [ -s addr ]; do sleep 0.1; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 addr)
  tests/bus/mock_services.py geoclue --provider Hybris \
      --position 7,0,48.1234567,-3.4567891,134.5,6,12.4,0 &
  tests/bus/mock_services.py notifications &
  for name in org.freedesktop.Geoclue.Providers.Hybris org.freedesktop.Notifications; do
    until dbus-send --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:$name | grep -q true; do sleep 0.1; done
  done
  # now run lodemark; the MLSDB provider is absent, which it logs and goes on without
"""

import argparse
import json
import os
import signal
import sys
import time

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

GEOCLUE = "org.freedesktop.Geoclue"
POSITION = "org.freedesktop.Geoclue.Position"
NOTIFICATIONS = "org.freedesktop.Notifications"
GEOCLUE2 = "org.freedesktop.GeoClue2"
GC2_MANAGER = GEOCLUE2 + ".Manager"
GC2_CLIENT = GEOCLUE2 + ".Client"
GC2_LOCATION = GEOCLUE2 + ".Location"
PROPERTIES = "org.freedesktop.DBus.Properties"
SYSTEMD = "org.freedesktop.systemd1"
GC2_EVENTS = ("update", "other-sender", "other-path", "missing", "wrong-signature")
ELSEWHERE = "/org/lodemark/Elsewhere"
ALIVE = []  # the exported objects, kept until the process ends
EMIT_KINDS = ("changed", "unknown-path", "other-member", "wrong-signature")


class Log:
    def __init__(self, path):
        self.fd = None
        if path:
            self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write(self, record):
        if self.fd is not None:
            os.write(self.fd, record.encode("utf-8", "surrogateescape"))


def seconds(text):
    """A time in seconds since 1970: a number, or now, now-SECS, now+SECS read at this moment."""
    if text.startswith("now"):
        return int(time.time()) + int(text[3:] or 0)
    return int(text)


def report_values(text):
    """The eight numbers of --position as D-Bus values in iiddd(idd) order."""
    f, t, lat, lon, alt, level, hacc, vacc = text.split(",")
    return [
        dbus.Int32(int(f)),
        dbus.Int32(seconds(t)),
        dbus.Double(float(lat)),
        dbus.Double(float(lon)),
        dbus.Double(float(alt)),
        dbus.Struct(
            (dbus.Int32(int(level)), dbus.Double(float(hacc)), dbus.Double(float(vacc))),
            signature="idd",
        ),
    ]


NO_POSITION = "0,0,0,0,0,0,0,0"


class Provider(dbus.service.Object):
    def __init__(self, bus, args, log):
        self.short = args.provider
        self.path = "/org/freedesktop/Geoclue/Providers/" + self.short
        super().__init__(bus, self.path)
        self.bus = bus
        self.args = args
        self.log = log
        self.position = args.position or NO_POSITION
        self.get_calls = 0
        self.emitted = False
        self.pending = []  # unanswered calls, kept so they stay unanswered

    def record(self, member):
        self.log.write("%s %s\n" % (self.short, member))

    @dbus.service.method(GEOCLUE, in_signature="", out_signature="",
                         sender_keyword="sender", async_callbacks=("ok", "fail"))
    def AddReference(self, sender, ok, fail):
        self.record("AddReference")
        if self.args.refuse_reference:
            fail(dbus.exceptions.DBusException(
                "reference refused", name="org.freedesktop.DBus.Error.AccessDenied"))
            return
        if self.args.reference_delay > 0:
            GLib.timeout_add(int(self.args.reference_delay * 1000), lambda: ok() and False)
        else:
            ok()
        if not self.emitted:
            self.emitted = True
            self.schedule_emits(sender)

    @dbus.service.method(GEOCLUE, in_signature="", out_signature="",
                         async_callbacks=("ok", "fail"))
    def RemoveReference(self, ok, fail):
        self.record("RemoveReference")
        if self.args.hang_remove_reference:
            self.pending.append(ok)
        else:
            ok()

    @dbus.service.method(POSITION, in_signature="", out_signature=None,
                         async_callbacks=("ok", "fail"))
    def GetPosition(self, ok, fail):
        self.record("GetPosition")
        self.get_calls += 1
        mode = self.args.get_position
        if self.args.answer_first is not None and self.get_calls > self.args.answer_first:
            mode = "hang"
        if mode == "reply":
            ok(*report_values(self.position))
        elif mode == "error":
            fail(dbus.exceptions.DBusException(
                "position unavailable", name="org.freedesktop.Geoclue.Error.NotAvailable"))
        elif mode == "wrong-signature":
            ok(dbus.String("not a position"))
        else:
            self.pending.append((ok, fail))

    def schedule_emits(self, caller):
        delay = 0.0
        for emit in self.args.emit:
            kind, _, secs = emit.partition("@")
            delay += float(secs or 0)
            GLib.timeout_add(int(delay * 1000), self.emit, kind, caller)

    def emit(self, kind, caller):
        path, member, dest = self.path, "PositionChanged", None
        body = report_values(self.args.signal_position or self.position)
        signature = "iiddd(idd)"
        if kind == "unknown-path":
            path, dest = ELSEWHERE, caller
        elif kind == "other-member":
            member, dest = "Moved", caller
        elif kind == "wrong-signature":
            body, signature = [dbus.String("not a position")], "s"
        msg = dbus.lowlevel.SignalMessage(path, POSITION, member)
        msg.append(*body, signature=signature)
        if dest:
            msg.set_destination(dest)
        self.bus.send_message(msg)
        self.bus.flush()
        return False


def location_props(text):
    """The properties of a --current or --event LOCATION."""
    props = {}
    names = {"lat": "Latitude", "lon": "Longitude", "acc": "Accuracy", "alt": "Altitude"}
    for item in filter(None, text.split("/")):
        key, _, value = item.partition("=")
        if key == "ts":
            secs, _, usecs = value.partition(".")
            props["Timestamp"] = dbus.Struct((dbus.UInt64(seconds(secs)), dbus.UInt64(int(usecs or 0))),
                                             signature="tt")
        elif key in names:
            props[names[key]] = dbus.String(value[2:]) if value.startswith("s:") \
                else dbus.Double(float(value))
        else:
            raise ValueError("unknown location key " + key)
    props.setdefault("Description", dbus.String(""))
    return props


class Gc2Location(dbus.service.Object):
    def __init__(self, bus, path, props):
        super().__init__(bus, path)
        self.props = props

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}",
                         path_keyword="path")
    def GetAll(self, interface, path):
        Gc2Manager.the.record("GetAll " + path)
        return dbus.Dictionary(self.props, signature="sv")


class Gc2Client(dbus.service.Object):
    def __init__(self, manager, path):
        super().__init__(manager.bus, path)
        self.manager = manager
        self.path = path
        self.location = dbus.ObjectPath("/")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "Location":
            return self.location
        raise dbus.exceptions.DBusException("no property " + name,
                                            name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        self.manager.record("Set %s %s" % (name, variant_text(value)))

    @dbus.service.method(GC2_CLIENT, in_signature="", out_signature="",
                         async_callbacks=("ok", "fail"))
    def Start(self, ok, fail):
        m = self.manager
        m.record("Start")
        if "Start" in m.args.refuse:
            fail(dbus.exceptions.DBusException(
                "location is switched off for lodemark",
                name="org.freedesktop.DBus.Error.AccessDenied"))
            return
        if m.args.hang_start:
            m.pending.append((ok, fail))
            return
        if m.args.current:
            self.location = m.new_location(location_props(m.args.current))
        ok()
        delay = 0.0
        for event in m.args.event:
            what, _, secs = event.rpartition("@")
            delay += float(secs)
            GLib.timeout_add(int(delay * 1000), self.emit, what)

    @dbus.service.method(GC2_CLIENT, in_signature="", out_signature="")
    def Stop(self):
        self.manager.record("Stop")
        if "Stop" in self.manager.args.refuse:
            raise dbus.exceptions.DBusException("not started",
                                                name="org.freedesktop.DBus.Error.AccessDenied")

    def signal(self, new, conn=None, path=None, body=None, signature="oo"):
        msg = dbus.lowlevel.SignalMessage(path or self.path, GC2_CLIENT, "LocationUpdated")
        msg.append(*(body or [self.location, dbus.ObjectPath(new)]), signature=signature)
        conn = conn or self.manager.bus
        conn.send_message(msg)
        conn.flush()

    def emit(self, what):
        kind, _, text = what.partition(":")
        m = self.manager
        if kind == "update":
            new = m.new_location(location_props(text))
            self.signal(new)
            self.location = new
        elif kind == "other-sender":
            self.signal(m.new_location(location_props(text)), conn=m.other_connection())
        elif kind == "other-path":
            self.signal(m.new_location(location_props(text)),
                        path="/org/freedesktop/GeoClue2/Client/99")
        elif kind == "missing":
            self.signal("/org/freedesktop/GeoClue2/Location/999")
        elif kind == "wrong-signature":
            self.signal(None, body=[dbus.String("not a location")], signature="s")
        return False


class Gc2Manager(dbus.service.Object):
    the = None

    def __init__(self, bus, args, log):
        super().__init__(bus, "/org/freedesktop/GeoClue2/Manager")
        Gc2Manager.the = self
        self.bus = bus
        self.args = args
        self.log = log
        self.n_clients = 0
        self.n_locations = 0
        self.pending = []  # unanswered Start calls
        self.other = None

    def record(self, text):
        self.log.write("GeoClue2 %s\n" % text)

    def new_location(self, props):
        self.n_locations += 1
        path = "/org/freedesktop/GeoClue2/Location/%d" % self.n_locations
        ALIVE.append(Gc2Location(self.bus, path, props))
        return dbus.ObjectPath(path)

    def other_connection(self):
        if self.other is None:
            self.other = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        return self.other

    @dbus.service.method(GC2_MANAGER, in_signature="", out_signature="o")
    def CreateClient(self):
        self.record("CreateClient")
        if "CreateClient" in self.args.refuse:
            raise dbus.exceptions.DBusException(
                "'lodemark' disallowed, no agent for UID 1000",
                name="org.freedesktop.DBus.Error.AccessDenied")
        self.n_clients += 1
        path = "/org/freedesktop/GeoClue2/Client/%d" % self.n_clients
        ALIVE.append(Gc2Client(self, path))
        return dbus.ObjectPath(path)

    @dbus.service.method(GC2_MANAGER, in_signature="o", out_signature="")
    def DeleteClient(self, path):
        self.record("DeleteClient " + path)
        if "DeleteClient" in self.args.refuse:
            raise dbus.exceptions.DBusException("no such client",
                                                name="org.freedesktop.DBus.Error.AccessDenied")


def variant_text(value):
    for cls, code in ((dbus.Byte, "y"), (dbus.Boolean, "b"), (dbus.Int32, "i"),
                      (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.Double, "d"),
                      (dbus.String, "s")):
        if isinstance(value, cls):
            shown = json.dumps(str(value)) if code == "s" else str(int(value)) \
                if code != "d" else repr(float(value))
            return "%s %s" % (code, shown)
    return "? %r" % (value,)


class Notifications(dbus.service.Object):
    def __init__(self, bus, args, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.args = args
        self.log = log
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature=None,
                         async_callbacks=("ok", "fail"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, ok, fail):
        lines = [
            "Notify",
            "app_name " + json.dumps(str(app_name)),
            "replaces_id %d" % replaces_id,
            "app_icon " + json.dumps(str(app_icon)),
            "summary " + json.dumps(str(summary)),
            "body " + json.dumps(str(body)),
            "actions " + json.dumps([str(a) for a in actions]),
        ]
        for key in sorted(hints):
            lines.append("hint %s %s" % (key, variant_text(hints[key])))
        lines.append("expire_timeout %d" % expire_timeout)
        record = "\n".join(lines) + "\n"
        self.log.write(record)
        sys.stdout.write(record)
        sys.stdout.flush()
        if self.args.fail:
            fail(dbus.exceptions.DBusException(
                "notifications are switched off", name="org.freedesktop.DBus.Error.Failed"))
        elif self.args.reply_string:
            ok(dbus.String("not an id"))
        else:
            ok(dbus.UInt32(self.next_id))
            self.next_id += 1


class SystemdManager(dbus.service.Object):
    def __init__(self, bus, args, log):
        super().__init__(bus, "/org/freedesktop/systemd1")
        self.args = args
        self.log = log
        self.jobs = 0

    @dbus.service.method(SYSTEMD + ".Manager", in_signature="ss", out_signature="o",
                         async_callbacks=("ok", "fail"))
    def RestartUnit(self, name, mode, ok, fail):
        self.log.write("systemd RestartUnit %s %s\n" % (name, mode))
        if self.args.hang:
            return
        if self.args.refuse:
            fail(dbus.exceptions.DBusException(
                "Unit %s not found." % name, name=SYSTEMD + ".NoSuchUnit"))
            return
        self.jobs += 1
        ok(dbus.ObjectPath("/org/freedesktop/systemd1/job/%d" % self.jobs))


def main():
    parser = argparse.ArgumentParser(description="Mock GeoClue 0.x provider or notification server.")
    sub = parser.add_subparsers(dest="service", required=True)
    geo = sub.add_parser("geoclue")
    geo.add_argument("--log")
    geo.add_argument("--provider", required=True, choices=["Mlsdb", "Hybris"])
    geo.add_argument("--refuse-reference", action="store_true")
    geo.add_argument("--reference-delay", type=float, default=0)
    geo.add_argument("--hang-remove-reference", action="store_true")
    geo.add_argument("--position")
    geo.add_argument("--signal-position")
    geo.add_argument("--get-position", default="reply",
                     choices=["reply", "error", "wrong-signature", "hang"])
    geo.add_argument("--answer-first", type=int)
    geo.add_argument("--emit", action="append", default=[])
    gc2 = sub.add_parser("geoclue2")
    gc2.add_argument("--log")
    gc2.add_argument("--refuse", action="append", default=[],
                     choices=["CreateClient", "Start", "Stop", "DeleteClient"])
    gc2.add_argument("--hang-start", action="store_true")
    gc2.add_argument("--current")
    gc2.add_argument("--event", action="append", default=[])
    note = sub.add_parser("notifications")
    note.add_argument("--log")
    note.add_argument("--fail", action="store_true")
    note.add_argument("--reply-string", action="store_true")
    sysd = sub.add_parser("systemd")
    sysd.add_argument("--log")
    sysd.add_argument("--refuse", action="store_true")
    sysd.add_argument("--hang", action="store_true")
    args = parser.parse_args()

    if args.service == "geoclue":
        # Malformed options fail here, before anything is on the bus.
        for emit in args.emit:
            kind, _, secs = emit.partition("@")
            if kind not in EMIT_KINDS:
                parser.error("unknown --emit kind " + kind)
            float(secs or 0)
        for report in (args.position, args.signal_position):
            if report:
                report_values(report)

    if args.service == "geoclue2":
        for event in args.event:
            what, _, secs = event.rpartition("@")
            kind, _, text = what.partition(":")
            if kind not in GC2_EVENTS:
                parser.error("unknown --event kind " + kind)
            float(secs)
            location_props(text)
        if args.current:
            location_props(args.current)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus() if args.service == "geoclue2" else dbus.SessionBus()
    log = Log(args.log)
    if args.service == "geoclue2":
        service = Gc2Manager(bus, args, log)
        name = GEOCLUE2
    elif args.service == "geoclue":
        service = Provider(bus, args, log)
        name = "org.freedesktop.Geoclue.Providers." + args.provider
    elif args.service == "systemd":
        service = SystemdManager(bus, args, log)
        name = SYSTEMD
    else:
        service = Notifications(bus, args, log)
        name = NOTIFICATIONS
    # The name is requested only once the object is exported, so a client that sees the
    # name owned can call at once. Both must stay referenced while the loop serves.
    bus_name = dbus.service.BusName(name, bus, do_not_queue=True)
    ALIVE.extend((service, bus_name))

    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, loop.quit)
    loop.run()
    # Leave without the name release in BusName's destructor, which fails noisily when the
    # bus has gone first.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
