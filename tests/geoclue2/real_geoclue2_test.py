#!/usr/bin/python3
"""Checks the real-GeoClue-2 harness (real_geoclue2.py) with a small client of its own.

The tests that need the real service are skipped where the machine cannot run it; the others
run everywhere. Exits 77, which CTest reports as a skip, when every test it ran was skipped.
"""

import datetime
import functools
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_geoclue2  # noqa: E402
from real_geoclue2 import Gio, GLib  # noqa: E402

POSITION = (48.1234567, -3.4567891, 134.5)
CLIENT_INTERFACE = "org.freedesktop.GeoClue2.Client"
MANAGER_INTERFACE = "org.freedesktop.GeoClue2.Manager"


class Client:
    """A GeoClue 2 client on its own connection, as a program that wants one position."""

    def __init__(self, address, timeout_ms=10000):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.timeout_ms = timeout_ms
        self.path = None
        self.locations = []

    def call(self, path, interface, method, args=None):
        return self.bus.call_sync(real_geoclue2.SERVICE, path, interface, method, args, None,
                                  Gio.DBusCallFlags.NONE, self.timeout_ms, None).unpack()

    def create(self, level):
        (self.path,) = self.call(real_geoclue2.MANAGER, MANAGER_INTERFACE, "CreateClient")
        for name, value in (("DesktopId", GLib.Variant("s", "lodemark")),
                            ("RequestedAccuracyLevel", GLib.Variant("u", level)),
                            ("DistanceThreshold", GLib.Variant("u", 0)),
                            ("TimeThreshold", GLib.Variant("u", 0))):
            self.call(self.path, "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", (CLIENT_INTERFACE, name, value)))

    def start_and_wait(self, seconds):
        """Starts the client; returns the seconds until the first location, or None."""
        loop = GLib.MainLoop()

        def updated(_conn, _sender, _path, _iface, _member, params):
            _, new = params.unpack()
            (props,) = self.call(new, "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", ("org.freedesktop.GeoClue2.Location",)))
            self.locations.append(props)
            loop.quit()

        sub = self.bus.signal_subscribe(real_geoclue2.SERVICE, CLIENT_INTERFACE,
                                        "LocationUpdated", self.path, None,
                                        Gio.DBusSignalFlags.NONE, updated)
        begin = time.monotonic()
        self.call(self.path, CLIENT_INTERFACE, "Start")
        GLib.timeout_add(int(seconds * 1000), loop.quit)
        loop.run()
        self.bus.signal_unsubscribe(sub)
        return time.monotonic() - begin if self.locations else None

    def close(self):
        if self.path is not None:
            self.call(self.path, CLIENT_INTERFACE, "Stop")
            self.call(real_geoclue2.MANAGER, MANAGER_INTERFACE, "DeleteClient",
                      GLib.Variant("(o)", (self.path,)))
        self.bus.close_sync(None)


def nmea_connections(harness):
    try:
        with open(harness.path("events.log")) as f:
            return f.read().splitlines().count("nmea connected")
    except FileNotFoundError:
        return 0


def processes_mentioning(text):
    """The pids of processes whose command line or environment contains text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass  # gone, or a kernel thread
    return found


@functools.cache
def machine_unfit():
    """Why this machine cannot run the real service, or None where it can."""
    with tempfile.TemporaryDirectory(prefix="gc2-") as tmp:
        try:
            real_geoclue2.RealGeoclue2(tmp, POSITION, False).check_machine()
        except real_geoclue2.Skip as e:
            return str(e)
    return None


class OnThisMachine(unittest.TestCase):
    """Tests of the real service, skipped where the machine cannot run it."""

    @classmethod
    def setUpClass(cls):
        reason = machine_unfit()
        if reason is not None:
            raise unittest.SkipTest(reason)


class Harness(OnThisMachine):
    agent = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory(prefix="gc2-")
        cls.harness = real_geoclue2.RealGeoclue2(cls.tmp.name, POSITION, cls.agent)
        cls.harness.start()

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.tmp.cleanup()

    def client(self, timeout_ms=10000):
        client = Client(self.harness.address, timeout_ms)
        self.addCleanup(client.close)
        return client


class WithAgent(Harness):
    def test_exact_level_gets_the_fed_position(self):
        client = self.client()
        client.create(8)
        elapsed = client.start_and_wait(5)
        self.assertIsNotNone(elapsed, "no location within 5 s; " + self.harness._tail("geoclue.log"))
        print("first location %.3f s after Start" % elapsed, file=sys.stderr)
        location = client.locations[0]
        self.assertAlmostEqual(location["Latitude"], POSITION[0], delta=1e-7)
        self.assertAlmostEqual(location["Longitude"], POSITION[1], delta=1e-7)
        self.assertAlmostEqual(location["Altitude"], POSITION[2], delta=0.05)
        self.assertLessEqual(location["Accuracy"], 30)
        seconds, _ = location["Timestamp"]
        self.assertLess(abs(seconds - time.time()), 5)
        self.assertGreaterEqual(nmea_connections(self.harness), 1)

    def test_coarse_level_never_starts_the_nmea_source(self):
        before = nmea_connections(self.harness)
        client = self.client()
        client.create(4)  # city
        self.assertIsNone(client.start_and_wait(2))
        self.assertEqual(nmea_connections(self.harness), before)


class WithoutAgent(Harness):
    agent = False

    def test_clients_are_held_and_get_nothing(self):
        client = self.client(timeout_ms=3000)
        with self.assertRaises(GLib.Error) as raised:
            client.create(8)
        self.assertTrue(raised.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.TIMED_OUT),
                        raised.exception.message)
        self.assertEqual(nmea_connections(self.harness), 0)


class Teardown(OnThisMachine):
    def run_script(self, directory):
        script = subprocess.Popen(
            [sys.executable, real_geoclue2.__file__, "--dir", directory, "--position",
             "%f,%f,%f" % POSITION, "--agent"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = script.stdout.readline().decode()
        return script, line

    def others_mentioning(self, directory, script):
        return [pid for pid in processes_mentioning(directory) if pid != script.pid]

    def test_every_way_out_stops_every_process(self):
        with open(real_geoclue2.SYSTEM_CONFIG, "rb") as f:
            system_config = f.read()
        for name, end, status in (("stdin closed", lambda s: s.stdin.close(), 0),
                                  ("SIGTERM", lambda s: s.send_signal(signal.SIGTERM), 0),
                                  ("SIGINT", lambda s: s.send_signal(signal.SIGINT), 0),
                                  ("SIGKILL", lambda s: s.kill(), -signal.SIGKILL)):
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="gc2-") as tmp:
                script, line = self.run_script(tmp)
                with script:
                    try:
                        self.assertTrue(line.startswith("ready unix:path="), line)
                        self.assertEqual(len(self.others_mentioning(tmp, script)), 3)
                        with open(real_geoclue2.SYSTEM_CONFIG, "rb") as f:
                            self.assertEqual(f.read(), system_config)  # bound privately
                        end(script)
                        self.assertEqual(script.wait(10), status)
                    finally:
                        script.kill()
                deadline = time.monotonic() + 5
                while self.others_mentioning(tmp, script) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.others_mentioning(tmp, script), [])


class Sentences(unittest.TestCase):
    def test_fix_is_what_a_receiver_sends(self):
        now = datetime.datetime(2026, 12, 15, 9, 8, 7, tzinfo=datetime.timezone.utc)
        self.assertEqual(
            real_geoclue2.nmea_fix(-33.8567844, 151.2152967, 12.5, now).split("\r\n"),
            ["$GPGGA,090807.00,3351.407064,S,15112.917802,E,1,08,0.9,12.5,M,0.0,M,,*76",
             "$GPRMC,090807.00,A,3351.407064,S,15112.917802,E,0.0,0.0,151226,,,A*40", ""])


def main():
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass is in skipped but not in testsRun; a test skipped on its
    # own is in both.
    skipped_tests = sum(isinstance(test, unittest.TestCase) for test, _ in result.skipped)
    return 77 if result.testsRun == skipped_tests else 0


if __name__ == "__main__":
    sys.exit(main())
