#!/usr/bin/python3
"""The Ptz introspection data as PyGObject sees it: the invoker functions
with their binding variants, callbacks that release their data, the
boxed configuration record and the protocol helpers."""
import gc
import hashlib
import hmac
import unittest
import weakref

import gi

gi.require_version("Ptz", "1.0")
from gi.repository import Ptz  # noqa: E402


class DummyPort(unittest.TestCase):
    def setUp(self):
        self.port = Ptz.PortDummy.new()

    def test_invokers_reach_the_slots(self):
        self.assertEqual(self.port.fd, -1)
        self.assertTrue(self.port.byte_stream)
        self.assertEqual(self.port.open(), 1)
        self.assertEqual(self.port.write(b"\xff\x01\x00\x51\x00\x00\x52", 0, 100), 7)
        data = self.port.read(16, 0, 100)
        self.assertEqual(data.get_data(), bytes(16))
        self.assertEqual(self.port.lock(2, 0), (True, None))
        locked, early = self.port.lock(4, 32)
        self.assertTrue(locked)
        self.assertEqual(early.get_size(), 0)
        self.assertTrue(self.port.locked)
        self.assertEqual(self.port.get_lock_type(), 4)
        self.port.unlock()
        self.assertFalse(self.port.locked)
        self.port.set_status(Ptz.PortStatus.AUTH_FAILED)
        self.assertEqual(self.port.status, Ptz.PortStatus.AUTH_FAILED)
        self.assertEqual(self.port.close(), 0)

    def test_callbacks_run_and_release_their_data(self):
        calls = []

        class Data:
            pass

        data = Data()
        released = weakref.ref(data)
        self.port.set_open_callback(lambda port, d: calls.append((port, d)), data)
        del data
        self.port.notify_opened()
        self.assertEqual(len(calls), 1)
        self.assertIs(calls[0][0], self.port)
        calls.clear()
        self.port.clear_open_callback()
        gc.collect()
        self.assertIsNone(released())
        self.port.notify_opened()
        self.assertEqual(calls, [])


class ConfigRecord(unittest.TestCase):
    def serial(self):
        config = Ptz.PortConfig.new(Ptz.PortConfigType.SERIAL)
        config.set_port_mode("RS422")
        config.set_parity("Odd")
        config.baud_rate, config.data_bits, config.stop_bits = 38400, 7, 2
        config.termination = 1
        return config

    def test_serialised_form_round_trips(self):
        config = self.serial()
        data = config.serialize()
        back = Ptz.PortConfig.deserialize(data)
        self.assertEqual((back.type, back.port_mode, back.parity, back.baud_rate,
                          back.data_bits, back.stop_bits, back.termination),
                         (Ptz.PortConfigType.SERIAL, "RS422", "Odd", 38400, 7, 2, 1))
        self.assertEqual(bytes(back.serialize()), bytes(data))

    def test_copy_is_independent(self):
        config = self.serial()
        copy = config.copy()
        config.set_port_mode("RS232")
        self.assertEqual(copy.port_mode, "RS422")

    def test_coax_record_serialises_its_mode_only(self):
        coax = Ptz.PortConfig.new(Ptz.PortConfigType.COAX)
        coax.set_port_mode("coaxctrl")
        self.assertEqual(bytes(coax.serialize()),
                         bytes.fromhex("00000002 00000008") + b"coaxctrl")


class Protocol(unittest.TestCase):
    def test_header_accessors(self):
        header = bytes([0, 0, 1, Ptz.PortMessageType.LOCK_RESP, 0x01, 0x02, 4, 7])
        self.assertTrue(Ptz.check_message_version(header))
        self.assertEqual(Ptz.get_message_type(header), Ptz.PortMessageType.LOCK_RESP)
        self.assertEqual(Ptz.get_message_length(header), 0x0102)
        self.assertEqual(Ptz.get_message_status(header), Ptz.PortMessageStatus(4))
        self.assertEqual(Ptz.get_message_lock_type(header), 7)

    def test_digest_is_hmac_sha1(self):
        ok, challenge = Ptz.create_challenge()
        self.assertTrue(ok)
        self.assertEqual(len(challenge), Ptz.PORT_CHALLENGE_SIZE)
        ok, digest = Ptz.create_digest(b"secret", bytes(challenge))
        self.assertTrue(ok)
        self.assertEqual(bytes(digest), hmac.new(b"secret", bytes(challenge), hashlib.sha1).digest())

    def test_status_mapping(self):
        self.assertEqual(Ptz.Port.protocol_message_status_to_port_status(0), Ptz.PortStatus.OK)
        self.assertEqual(Ptz.Port.protocol_port_status_to_message_status(Ptz.PortStatus.AUTH_FAILED),
                         Ptz.PortMessageStatus.AUTH_FAILED)


if __name__ == "__main__":
    unittest.main()
