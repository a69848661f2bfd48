#!/usr/bin/python3
r"""The real GeoClue 2 service, fed a GPS position, on a private bus, for tests and demos.

Run with Debian's /usr/bin/python3 (it needs python3-gi, which python3-dbusmock pulls in):

  real_geoclue2.py --dir DIR --position LAT,LON,ALT [--old LAT,LON,ALT,AGE] [--agent]

It makes, in DIR (which must exist and have a short path: it holds Unix sockets):
  bus.conf, bus       a private dbus-daemon that the test uses as the system bus
  geoclue.conf        GeoClue's configuration: the network NMEA source on, every other
                      source off, the web service pointed at a closed local port (it is
                      consulted for coarse levels even with WiFi off, and must never reach
                      the network), the demo agent the only agent allowed
  nmea.sock           a Unix socket that serves GGA and RMC sentences for the position,
                      stamped with the current UTC time, on connection and then every second,
                      as a GPS receiver shared by gps-share would; with --old, the
                      first 2 seconds of each connection serve that position instead,
                      every time stamped AGE seconds before the connection, as a receiver
                      that repeats its last fix until it has a new one
  geoclue.log         the daemon's output, with its debug messages
  agent.log           the demo agent's output (with --agent)
  events.log          one line per NMEA connection: "nmea connected", "nmea closed"

and starts Debian's daemon, /usr/libexec/geoclue, in a private mount namespace where
DIR/geoclue.conf is bound over /etc/geoclue/geoclue.conf, with "-u DIR/nmea.sock" and no idle
exit. With --agent it also starts the demo agent (/usr/libexec/geoclue-2.0/demos/agent) on
the same bus. The daemon holds every CreateClient of a user until an agent of that user has
registered, so without --agent no client gets anywhere.

On standard output it prints one line:
  ready ADDRESS       the daemon owns org.freedesktop.GeoClue2 on the bus at ADDRESS and,
                      with --agent, serves clients of this user
  skip REASON         this machine cannot run it (no daemon, no private mount namespace);
                      the exit status is 77
  error REASON        something failed that should not have; the exit status is 1
then serves until SIGTERM or SIGINT, or until its standard input reaches end of file (a
parent that holds a pipe there takes the whole thing down by dying), and stops every
process it started. Each child also gets SIGKILL should this process die first.

Everything runs as the calling user. Only root can make the mount namespace; the daemon
does not mind running as root, and the bus lets anyone own any name.

Example (the demo): a daemon with an agent, and lodemark pointed at it
  dir=$(mktemp -d)
  exec 3< <(sleep infinity)   # a standard input that stays open
  tests/geoclue2/real_geoclue2.py --dir "$dir" --position 48.1234567,-3.4567891,134.5 \
      --agent <&3 >"$dir/ready" &
  until [ -s "$dir/ready" ]; do sleep 0.1; done
  export DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 's/^ready //p' "$dir/ready")
"""

import argparse
import ctypes
import datetime
import os
import select
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

try:
    from gi.repository import Gio, GLib
except ImportError:  # reported as a reason to skip
    Gio = GLib = None

GEOCLUE = "/usr/libexec/geoclue"
AGENT = "/usr/libexec/geoclue-2.0/demos/agent"
SYSTEM_CONFIG = "/etc/geoclue/geoclue.conf"
SERVICE = "org.freedesktop.GeoClue2"
MANAGER = "/org/freedesktop/GeoClue2/Manager"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Every key of the installed file is mandatory: a missing one is read as false or empty.
# Port 9 (discard) on the loopback is closed on any test machine: the web query fails at once.
GEOCLUE_CONFIG = """[agent]
whitelist=geoclue-demo-agent

[network-nmea]
enable=true

[3g]
enable=false

[cdma]
enable=false

[modem-gps]
enable=false

[wifi]
enable=false
url=http://127.0.0.1:9/v1/geolocate
submit-data=false
submission-nick=geoclue

[compass]
enable=false
"""

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Skip(Exception):
    """The machine cannot run the real service."""


def nmea_sentence(body):
    checksum = 0
    for byte in body.encode("ascii"):
        checksum ^= byte
    return "$%s*%02X\r\n" % (body, checksum)


def nmea_angle(value, degree_digits, positive, negative):
    """ddmm.mmmmmm (or dddmm.mmmmmm) and its hemisphere letter."""
    hemisphere = positive if value >= 0 else negative
    value = abs(value)
    degrees = int(value)
    minutes = (value - degrees) * 60
    return "%0*d%09.6f" % (degree_digits, degrees, minutes), hemisphere


def nmea_fix(lat, lon, alt, now):
    """A GGA (position, altitude, 8 satellites, HDOP 0.9) and an RMC sentence, taken at now."""
    la, ns = nmea_angle(lat, 2, "N", "S")
    lo, ew = nmea_angle(lon, 3, "E", "W")
    clock = now.strftime("%H%M%S.00")
    gga = nmea_sentence("GPGGA,%s,%s,%s,%s,%s,1,08,0.9,%.1f,M,0.0,M,," % (clock, la, ns, lo, ew, alt))
    rmc = nmea_sentence(
        "GPRMC,%s,A,%s,%s,%s,%s,0.0,0.0,%s,,,A" % (clock, la, ns, lo, ew, now.strftime("%d%m%y"))
    )
    return gga + rmc


class NmeaFeed:
    """Serves the position on a Unix socket to every client, once a second, on a thread."""

    def __init__(self, path, position, events, old=None):
        self.position = position
        self.old = old
        self.events = events
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _event(self, text):
        with open(self.events, "a") as log:
            log.write(text + "\n")

    def _serve(self):
        selector = selectors.DefaultSelector()
        selector.register(self.listener, selectors.EVENT_READ)
        clients = []
        next_send = time.monotonic()
        connected = next_send
        connected_at = datetime.datetime.now(datetime.timezone.utc)
        while not self.stopping.is_set():
            for key, _ in selector.select(timeout=0.1):
                if key.fileobj is self.listener:
                    conn, _ = self.listener.accept()
                    clients.append(conn)
                    selector.register(conn, selectors.EVENT_READ)
                    self._event("nmea connected")
                    next_send = connected = time.monotonic()
                    connected_at = datetime.datetime.now(datetime.timezone.utc)
                elif not key.fileobj.recv(4096):  # the reader hung up
                    self._drop(selector, clients, key.fileobj)
            if clients and time.monotonic() >= next_send:
                now = datetime.datetime.now(datetime.timezone.utc)
                if self.old and time.monotonic() < connected + 2:
                    lat, lon, alt, age = self.old
                    data = nmea_fix(lat, lon, alt, connected_at - datetime.timedelta(seconds=age))
                else:
                    data = nmea_fix(*self.position, now)
                for conn in list(clients):
                    try:
                        conn.sendall(data.encode("ascii"))
                    except OSError:
                        self._drop(selector, clients, conn)
                next_send = time.monotonic() + 1
        for conn in clients:
            conn.close()
        self.listener.close()

    def _drop(self, selector, clients, conn):
        selector.unregister(conn)
        clients.remove(conn)
        conn.close()
        self._event("nmea closed")

    def stop(self):
        self.stopping.set()
        self.thread.join()


def _stop(proc, grace=3.0):
    """SIGTERM, then SIGKILL after grace seconds; always reaped."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class RealGeoclue2:
    """The bus, the daemon, the feed and (with agent) the demo agent, in directory dir.

    start() raises Skip where the machine cannot run them and RuntimeError on other failures,
    having stopped whatever it had started; stop() stops everything and may be called again.
    """

    def __init__(self, directory, position, agent, old=None):
        self.dir = directory
        self.position = position
        self.old = old
        self.with_agent = agent
        self.address = None
        self.bus = self.daemon = self.agent = self.feed = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def check_machine(self):
        """Raises Skip, with the reason, where this machine cannot run the service."""
        if Gio is None:
            raise Skip("python3-gi is missing")
        for program in (GEOCLUE, AGENT):
            if not os.access(program, os.X_OK):
                raise Skip(program + " is missing (Debian package geoclue-2.0)")
        if not os.path.isfile(SYSTEM_CONFIG):
            raise Skip(SYSTEM_CONFIG + " is missing, so nothing can be bound over it")
        with open(self.path("geoclue.conf"), "w") as f:
            f.write(GEOCLUE_CONFIG)
        probe = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "mount", "--bind",
             self.path("geoclue.conf"), SYSTEM_CONFIG],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            raise Skip("cannot bind a file over %s in a private mount namespace (needs root): %s"
                       % (SYSTEM_CONFIG, probe.stdout.decode(errors="replace").strip()))

    def _start(self):
        self.check_machine()
        with open(self.path("bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=self.path("bus")))
        with open(self.path("bus.log"), "ab") as log:
            self.bus = subprocess.Popen(
                ["dbus-daemon", "--config-file=" + self.path("bus.conf"), "--nofork",
                 "--print-address=1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                preexec_fn=_die_with_parent)
        self.address = self.bus.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

        self.feed = NmeaFeed(self.path("nmea.sock"), self.position, self.path("events.log"),
                             self.old)
        self.daemon = self._spawn(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" "$2" && exec "$3" --timeout 0 --nmea-socket "$4"', "sh",
             self.path("geoclue.conf"), SYSTEM_CONFIG, GEOCLUE, self.path("nmea.sock")],
            "geoclue.log")

        connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            self._wait_for_service(connection)
            if self.with_agent:
                self.agent = self._spawn([AGENT], "agent.log")
                self._wait_for_agent(connection)
        finally:
            connection.close_sync(None)

    def _spawn(self, argv, log_name):
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "DBUS_SYSTEM_BUS_ADDRESS": self.address,
            # Nothing of theirs may reach a real session bus.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self.path("no-session-bus"),
            "G_MESSAGES_DEBUG": "all",
            "LANG": "C.UTF-8",
        }
        with open(self.path(log_name), "ab") as log:
            return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def _call(self, connection, path, interface, method, args, timeout_ms):
        return connection.call_sync(SERVICE, path, interface, method, args, None,
                                    Gio.DBusCallFlags.NONE, timeout_ms, None).unpack()

    def _wait_for_service(self, connection):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.daemon.poll() is not None:
                raise RuntimeError("geoclue exited with status %d: %s"
                                   % (self.daemon.returncode, self._tail("geoclue.log")))
            (owned,) = connection.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", GLib.Variant("(s)", (SERVICE,)), None, 0, 5000, None).unpack()
            if owned:
                return
            time.sleep(0.05)
        raise RuntimeError("geoclue did not own %s within 10 s: %s"
                           % (SERVICE, self._tail("geoclue.log")))

    def _wait_for_agent(self, connection):
        # The daemon answers CreateClient only once an agent of the caller's user is in, so
        # an answered call is the sign; the probe's client is deleted again.
        try:
            (client,) = self._call(connection, MANAGER, "org.freedesktop.GeoClue2.Manager",
                                   "CreateClient", None, 10000)
            self._call(connection, MANAGER, "org.freedesktop.GeoClue2.Manager", "DeleteClient",
                       GLib.Variant("(o)", (client,)), 5000)
        except GLib.Error as e:
            raise RuntimeError("the demo agent did not register: %s: %s"
                               % (e.message, self._tail("agent.log")))

    def _tail(self, log_name):
        try:
            with open(self.path(log_name), errors="replace") as f:
                return " | ".join(f.read().splitlines()[-5:])
        except OSError:
            return ""

    def stop(self):
        # The clients of the bus first, so that none of them sees it go.
        _stop(self.agent)
        _stop(self.daemon)
        if self.feed is not None:
            self.feed.stop()
            self.feed = None
        _stop(self.bus)
        if self.bus is not None and self.bus.stdout is not None:
            self.bus.stdout.close()


def parse_position(text):
    try:
        lat, lon, alt = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError("expected LAT,LON,ALT, got " + repr(text))
    return lat, lon, alt


def parse_old(text):
    try:
        lat, lon, alt, age = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError("expected LAT,LON,ALT,AGE, got " + repr(text))
    return lat, lon, alt, age


def main():
    parser = argparse.ArgumentParser(description="The real GeoClue 2 service, fed a GPS position.")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--position", required=True, type=parse_position)
    parser.add_argument("--old", type=parse_old)
    parser.add_argument("--agent", action="store_true")
    args = parser.parse_args()

    # A signal only wakes the loop below, even one that comes while the service starts.
    wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_write)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: None)
    harness = RealGeoclue2(args.dir, args.position, args.agent, args.old)
    try:
        harness.start()
    except Skip as e:
        print("skip", e, flush=True)
        return 77
    except Exception as e:
        print("error", e, flush=True)
        return 1
    print("ready", harness.address, flush=True)

    stdin = sys.stdin.fileno()
    try:
        while True:
            readable, _, _ = select.select([stdin, wake_read], [], [])
            if wake_read in readable or not os.read(stdin, 4096):
                break
    finally:
        harness.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
