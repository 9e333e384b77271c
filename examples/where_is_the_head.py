#!/usr/bin/python3
"""Ask the Pelco-D head at address 1 where it points, from Python.

    where_is_the_head.py DEVICE [PORT_SERVER]

First through serial port 1 on DEVICE (for example the terminal of
ptz-head-sim), then through ptz-port-server, which this script starts on
DEVICE as the port manager of port 1, with a client port.  PORT_SERVER is
the server program (default: ptz-port-server on PATH).

The ports reach the system bus, the settings store and the port-manager
socket at their usual places; the PTZPORT_* variables of the README and
DBUS_SYSTEM_BUS_ADDRESS redirect them.

A port operation that fails raises GLib.Error in the library's domain
(Ptz.PortError), whose message names the cause.
"""
import subprocess
import sys

import gi

gi.require_version("Ptz", "1.0")
from gi.repository import GLib, Ptz  # noqa: E402

QUERY_PAN = bytes([0xFF, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52])
ANSWER_SIZE = 7


def ask_pan(port, name):
    """Writes the pan query and returns the position in degrees, or None."""
    if port.write(QUERY_PAN, 0, 1000) != len(QUERY_PAN):
        print(f"{name}: the query was not written whole", file=sys.stderr)
        return None
    answer = b""
    while len(answer) < ANSWER_SIZE:
        data = port.read(ANSWER_SIZE - len(answer), 0, 1000)
        if data.get_size() == 0:
            break
        answer += data.get_data()
    if len(answer) != ANSWER_SIZE or answer[3] != 0x59:
        print(f"{name}: no answer from the head", file=sys.stderr)
        return None
    return (answer[4] << 8 | answer[5]) / 100.0


def serial_record():
    """RS-232, 9600 baud, 8N1."""
    config = Ptz.PortConfig.new(Ptz.PortConfigType.SERIAL)
    config.set_port_mode("RS232")
    config.set_parity("None")
    config.baud_rate = 9600
    config.data_bits = 8
    config.stop_bits = 1
    return config


def drive(port, name, config):
    """One driver session: config, open, lock, ask, unlock, close."""
    # The serial port runs the open callback; the client port never does.
    port.set_open_callback(lambda p, data: print(f"{data}: opened"), name)
    try:
        port.config(config)
        port.open()
    except GLib.Error as error:
        print(f"{name}: cannot open the port: {error.message}", file=sys.stderr)
        return None
    pan = None
    try:
        port.lock(1, 256)
        try:
            pan = ask_pan(port, name)
        finally:
            port.unlock()
    except GLib.Error as error:
        print(f"{name}: {error.message}", file=sys.stderr)
    port.close()
    port.clear_open_callback()
    if pan is not None:
        print(f"{name}: pan position {pan:.2f} degrees")
    return pan


def start_port_server(program, device):
    """ptz-port-server as port manager of port 1; returns once it serves.

    It serves once it listens on its socket and its Manager either owns
    its bus name or has said why it cannot (no system bus, or a bus that
    does not let it own the name): the client port works without it."""
    server = subprocess.Popen(
        [program, "--foreground", "--stderr", "--device", device, "--index", "1"],
        stderr=subprocess.PIPE, text=True)
    listening = False
    bus_settled = False
    said = []
    for line in server.stderr:
        said.append(line)
        listening = listening or "listening on unix socket" in line
        bus_settled = bus_settled or any(fragment in line for fragment in (
            "acquired bus name", "cannot connect to the system bus", "cannot own bus name"))
        if listening and bus_settled:
            return server
    server.wait()
    # The server's own lines say why ("cannot bind ...").
    sys.stderr.writelines(said)
    print(f"{program} did not start (exit status {server.returncode})", file=sys.stderr)
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    device = argv[1]
    program = argv[2] if len(argv) > 2 else "ptz-port-server"

    serial = Ptz.PortSerial.new(1)
    serial.set_property("device", device)
    direct = drive(serial, "serial port 1", serial_record())
    del serial
    if direct is None:
        return 1

    server = start_port_server(program, device)
    if server is None:
        return 1
    try:
        managed = drive(Ptz.PortClient.new(1), "client port 1", serial_record())
    finally:
        server.terminate()
        server.communicate(timeout=10)
    return 0 if managed is not None else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
