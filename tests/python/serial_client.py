#!/usr/bin/python3
# pyserial as a client of ptz-port-server's RFC 2217 and raw roles, for the
# server tests.  Each step prints one line "NAME VALUE"; the device's
# attributes are read back with tcgetattr the moment a setter returns.
#
#   serial_client.py query URL HEX        write HEX, print the 7 bytes answered
#   serial_client.py line URL DEVICE      baud, stop bits, 7 data bits, purges, BREAK
#   serial_client.py settings URL BAUD    open at BAUD and print what was accepted
import os
import sys
import termios

import serial

def attributes(device):
    fd = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def say(name, value):
    print(name, value, flush=True)


def query(url, frame):
    port = serial.serial_for_url(url, baudrate=38400, timeout=3)
    port.write(bytes.fromhex(frame))
    say("answer", port.read(7).hex())
    port.close()


def line(url, device):
    port = serial.serial_for_url(url, baudrate=38400, timeout=3)
    say("opened", "yes")
    # Bytes before and after a baud change: the change is on the line as
    # soon as the setter returns.
    port.write(b"before")
    port.baudrate = 9600
    say("speed", "9600" if attributes(device)[5] == termios.B9600 else "other")
    port.write(b"after")
    port.stopbits = serial.STOPBITS_TWO
    say("cstopb", 1 if attributes(device)[2] & termios.CSTOPB else 0)
    try:
        port.bytesize = serial.SEVENBITS
        say("seven", "accepted")
    except (ValueError, serial.SerialException) as error:
        say("seven", "rejected: %s" % error)
    say("cs8", 1 if attributes(device)[2] & termios.CSIZE == termios.CS8 else 0)
    port.reset_input_buffer()
    port.reset_output_buffer()
    say("purged", "yes")
    port.send_break(0.05)
    say("break", "done")
    port.close()


def settings(url, baud):
    try:
        port = serial.serial_for_url(url, baudrate=int(baud), timeout=3)
    except (ValueError, serial.SerialException) as error:
        say("open", "rejected: %s" % error)
        return
    say("open", "baud %d" % port.baudrate)
    port.close()


def main():
    command = sys.argv[1]
    if command == "query":
        query(sys.argv[2], sys.argv[3])
    elif command == "line":
        line(sys.argv[2], sys.argv[3])
    elif command == "settings":
        settings(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command %s" % command)


if __name__ == "__main__":
    main()
