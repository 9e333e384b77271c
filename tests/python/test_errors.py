#!/usr/bin/python3
"""Failures as PyGObject sees them: every port operation that fails raises
GLib.Error in the Ptz.PortError domain with a message naming the cause,
and returns plain values when it succeeds.  Against real parts: a serial
port on a pseudo-terminal, ptz-port-server (its program is PTZ_PORT_SERVER)
in both roles with client and remote ports, and a socket that closes."""
import os
import select
import shutil
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

TMP = tempfile.mkdtemp(prefix="ptzport-py-errors-")
# Every fixed path of the library in this test's own directory, and no
# system bus: the ports and the server go on without one.
os.environ.update({
    "PTZPORT_SETTINGS_FILE": os.path.join(TMP, "settings.conf"),
    "PTZPORT_SHELL_SETTINGS_FILE": os.path.join(TMP, "shell-settings"),
    "PTZPORT_PARAMETER_FILE": os.path.join(TMP, "parameters.conf"),
    "PTZPORT_PORTMANAGER_SOCKET": os.path.join(TMP, "pm"),
    "PTZPORT_AUTH_KEY_FILE": os.path.join(TMP, "no-key"),
    "PTZPORT_SERIAL_SETUP": "/bin/true",
    "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(TMP, "no-bus"),
})

import gi  # noqa: E402

gi.require_version("Ptz", "1.0")
from gi.repository import GLib, Ptz  # noqa: E402

SERVER = os.environ.get("PTZ_PORT_SERVER", "ptz-port-server")


def serial_record():
    config = Ptz.PortConfig.new(Ptz.PortConfigType.SERIAL)
    config.set_port_mode("RS232")
    config.set_parity("None")  # a pseudo-terminal keeps no parity
    config.baud_rate, config.data_bits, config.stop_bits = 19200, 8, 1
    return config


class PortServer:
    """ptz-port-server in the foreground on a pseudo-terminal of its own."""

    def __init__(self, *args):
        self.master, slave = os.openpty()
        # The server opens the terminal through a link only this test
        # names, never by its /dev/pts name, which another test may get
        # once this one frees it.
        self.device = tempfile.mktemp(prefix="tty-", dir=TMP)
        os.symlink(os.ttyname(slave), self.device)
        self.slave = slave
        self.lines = []
        self.process = subprocess.Popen(
            [SERVER, "--foreground", "--stderr", "--device", self.device, *args],
            stderr=subprocess.PIPE)
        self.pending = b""
        self.tcp_port = None
        for line in self.read_until("listening on"):
            if " port " in line:
                self.tcp_port = int(line.rsplit(" port ", 1)[1].split()[0])

    def read_until(self, fragment, timeout=10.0):
        """The lines up to the first holding FRAGMENT; fails after TIMEOUT.
        The pipe is read with os.read into a buffer of this object's own,
        so that lines which arrive together are never left unseen inside
        a file object's buffer while select waits on the descriptor."""
        deadline = time.monotonic() + timeout
        seen = []
        fd = self.process.stderr.fileno()
        while True:
            while b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                line = raw.decode(errors="replace") + "\n"
                self.lines.append(line)
                seen.append(line)
                if fragment in line:
                    return seen
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.pending += chunk
        raise AssertionError(f"no line with {fragment!r}: {''.join(self.lines)}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.communicate(timeout=10)
        if os.path.lexists(self.device):
            os.unlink(self.device)
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1


class Failures(unittest.TestCase):
    def assertRaisesPortError(self, code, fragment, call, *args):
        with self.assertRaises(GLib.Error) as caught:
            call(*args)
        error = caught.exception
        self.assertEqual(error.domain, GLib.quark_to_string(Ptz.port_error_quark()))
        self.assertTrue(error.matches(Ptz.port_error_quark(), code),
                        f"{Ptz.PortError(error.code)} instead of {code}: {error.message}")
        self.assertIn(fragment, error.message)
        return error

    def test_serial_port_on_a_pseudo_terminal(self):
        port = Ptz.PortSerial.new(1)
        missing = os.path.join(TMP, "no-tty")
        port.set_property("device", missing)
        error = self.assertRaisesPortError(Ptz.PortError.IO, "No such file or directory",
                                           port.open)
        self.assertIn(missing, error.message)
        for call, args in ((port.read, (8, 0, 10)), (port.write, (b"\x01", 0, 10))):
            self.assertRaisesPortError(Ptz.PortError.NOT_OPEN, "not open", call, *args)

        master, slave = os.openpty()
        try:
            port.set_property("device", os.ttyname(slave))
            fd = port.open()
            self.assertIsInstance(fd, int)
            self.assertGreaterEqual(fd, 0)
            self.assertEqual(port.write(b"\xff\x01\x00", 0, 1000), 3)
            self.assertEqual(os.read(master, 3), b"\xff\x01\x00")
            # A record the terminal cannot hold whole is refused whole: the
            # port keeps the settings in force and the line keeps them too.
            seven_even = Ptz.PortConfig.new(Ptz.PortConfigType.SERIAL)
            seven_even.set_port_mode("RS485")
            seven_even.set_parity("Even")
            seven_even.baud_rate, seven_even.data_bits, seven_even.stop_bits = 19200, 7, 1
            self.assertRaisesPortError(Ptz.PortError.REFUSED, "8 data bits instead of 7",
                                       port.config, seven_even)
            self.assertEqual((port.props.data_bits, port.props.parity, port.props.baud_rate),
                             (8, "None", 9600))
            line = termios.tcgetattr(slave)
            self.assertEqual(line[2] & (termios.CSIZE | termios.PARENB), termios.CS8)
            self.assertEqual(line[5], termios.B9600)
            os.write(master, b"\x59")
            self.assertEqual(port.read(1, 0, 2000).get_data(), b"\x59")
            self.assertEqual(port.read(4, 0, 0).get_size(), 0, "nothing in time is no failure")
            # The far end goes away.
            os.close(master)
            master = -1
            self.assertRaisesPortError(Ptz.PortError.CLOSED, "hung up", port.read, 4, 0, 500)
            self.assertEqual(port.close(), 0)
        finally:
            if master >= 0:
                os.close(master)
            os.close(slave)

    def test_coax_port_refuses_a_serial_record(self):
        port = Ptz.PortCoax.new(0)
        self.assertRaisesPortError(Ptz.PortError.REFUSED, "coax records only", port.config,
                                   serial_record())
        coax = Ptz.PortConfig.new(Ptz.PortConfigType.COAX)
        coax.set_port_mode("coaxctrl")
        self.assertTrue(port.config(coax))

    def test_client_ports_locks_and_a_server_that_goes_away(self):
        server = PortServer("--index", "1")
        try:
            first, second = Ptz.PortClient.new(1), Ptz.PortClient.new(1)
            record = serial_record()
            for port in (first, second):
                self.assertTrue(port.config(record))
                self.assertGreaterEqual(port.open(), 0)
            self.assertRaisesPortError(Ptz.PortError.NOT_LOCKED, "not locked", first.write,
                                       b"\x01", 0, 1000)
            self.assertEqual(first.lock(1, 0), (True, None))
            self.assertEqual(first.write(b"\xff\x01", 0, 1000), 2)
            self.assertRaisesPortError(Ptz.PortError.NOT_LOCKED, "refused", second.lock, 1, 0)
            server.stop()
            self.assertRaisesPortError(Ptz.PortError.CLOSED, "closed by the server", first.read,
                                       8, 0, 3000)
            for port in (first, second):
                port.close()
        finally:
            server.stop()

    def test_remote_port_authentication_and_config(self):
        key_file = os.path.join(TMP, "server-key")
        with open(key_file, "w") as key:
            key.write("abc\ndef\n")
        os.chmod(key_file, 0o600)
        server = PortServer("--tcp", "--port", "0", "--key-file", key_file)
        try:
            port = Ptz.PortRemote.new(0)
            port.set_property("auto_conf", False)
            port.set_property("server_addr", "127.0.0.1")
            port.set_property("port", server.tcp_port)
            port.set_property("auth_key", "abc def")
            self.assertTrue(port.config(serial_record()))
            self.assertRaisesPortError(Ptz.PortError.AUTHENTICATION,
                                       "refused the authentication", port.open)
            self.assertEqual(port.status, Ptz.PortStatus.AUTH_FAILED)
            port.set_property("auth_key", "abc")
            self.assertGreaterEqual(port.open(), 0)
            server.read_until("configuration: serial, mode RS232, 19200 baud")
            self.assertEqual(port.close(), 0)
        finally:
            server.stop()

    def test_remote_port_whose_server_hangs_up(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = Ptz.PortRemote.new(0)
        port.set_property("auto_conf", False)
        port.set_property("server_addr", "127.0.0.1")
        port.set_property("port", listener.getsockname()[1])
        # Closed after the connect request, before any answer.
        listener.settimeout(10)
        try:
            def hang_up():
                connection, _ = listener.accept()
                connection.recv(8)
                connection.close()

            peer = threading.Thread(target=hang_up)
            peer.start()
            self.assertRaisesPortError(Ptz.PortError.CLOSED, "closed by the server", port.open)
            peer.join(10)
        finally:
            listener.close()


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
