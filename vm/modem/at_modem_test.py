"""The modem simulator on its own, without the machine: command lines, PDUs,
calls and SMS as a host sees them on the line."""
import datetime
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import at_modem  # noqa: E402
import pdu  # noqa: E402

UTC = datetime.timezone.utc


class Host:
    """Talks to a Modem as a host would and collects what comes back."""

    def __init__(self):
        self.out = bytearray()
        self.clock = 0.0
        self.modem = at_modem.Modem(self.out.extend, now=lambda: self.clock)
        self.send("ATE0")
        self.take()

    def send(self, line, end=b"\r"):
        self.modem.feed(line.encode() + end)
        return self.take()

    def take(self):
        text = self.out.decode()
        self.out.clear()
        return text


class CommandLines(unittest.TestCase):
    def test_split(self):
        cases = [
            ("E0V1", [("E", "exec", "0"), ("V", "exec", "1")]),
            ("+CMEE=1;+CREG=2", [("+CMEE", "set", "1"), ("+CREG", "set", "2")]),
            ('+CPMS="SM","ME";+CPMS?', [("+CPMS", "set", '"SM","ME"'), ("+CPMS", "read", "")]),
            ('+CMGS="+1;5"', [("+CMGS", "set", '"+1;5"')]),  # ";" inside quotes
            ("+CLCC=?", [("+CLCC", "test", "")]),
            ("X4&C1", [("X", "exec", "4"), ("&C", "exec", "1")]),
            ("S7=60;S3?", [("S7", "set", "60"), ("S3", "read", "")]),
            ("D+15551234;", [("D", "exec", "+15551234;")]),
            ("%IPSYS?", [("%IPSYS", "read", "")]),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(at_modem.split_commands(body), want)

    def test_answers_and_errors_in_each_form(self):
        h = Host()
        self.assertEqual(h.send("AT+CGMI;+CGSN"), f"\r\nTamsel\r\n\r\n{at_modem.IMEI}\r\n\r\nOK\r\n")
        self.assertEqual(h.send("AT+NOPE"), "\r\nERROR\r\n")
        h.send("AT+CMEE=1")
        self.assertEqual(h.send("AT+NOPE"), "\r\n+CME ERROR: 4\r\n")
        h.send("AT+CMEE=2")
        self.assertEqual(h.send("AT+NOPE"), "\r\n+CME ERROR: operation not supported\r\n")
        # A failing command ends the line: what follows it does not run.
        self.assertEqual(h.send("AT+NOPE;+CGMI"), "\r\n+CME ERROR: operation not supported\r\n")
        self.assertEqual(h.send("ATV0"), "0\r")
        self.assertEqual(h.send("AT"), "0\r")
        h.send("ATV1E1")
        self.assertEqual(h.send("AT"), "AT\r\r\nOK\r\n")  # echoed
        self.assertEqual(h.send("garbage"), "garbage\r")  # not a command: only the echo
        self.assertEqual(h.modem.commands, ["ATE0", "AT+CGMI;+CGSN", "AT+NOPE", "AT+CMEE=1", "AT+NOPE",
                                            "AT+CMEE=2", "AT+NOPE", "AT+NOPE;+CGMI", "ATV0", "AT",
                                            "ATV1E1", "AT"])

    def test_registration_follows_the_radio(self):
        h = Host()
        h.send("AT+CREG=2")
        self.assertIn('+CREG: 2,1,"1A2B","00C3D4E5",2', h.send("AT+CREG?"))
        self.assertIn("+CREG: 0\r\n", h.send("AT+CFUN=4"))  # the unsolicited form has no <n>
        self.assertIn("+CREG: 2,0\r\n", h.send("AT+CREG?"))
        self.assertIn("+CSQ: 99,99", h.send("AT+CSQ"))


class Pdus(unittest.TestCase):
    def test_a_published_submit(self):
        # "hellohello" to +46708251358, the worked example of many PDU guides
        m = pdu.decode(pdu.with_smsc(bytes.fromhex("0011000B916407281553F80000AA0AE8329BFD4697D9EC37")))
        self.assertEqual((m.kind, m.number, m.text, m.reference), ("submit", "+46708251358", "hellohello", 0))

    def test_deliver_bytes(self):
        when = datetime.datetime(2024, 5, 1, 12, 3, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))
        # first octet, sender, PID, DCS, time stamp (the zone's sign in bit 3), UDL, "Hi" in septets
        self.assertEqual(pdu.deliver("+15551234", "Hi", when).hex().upper(),
                         "04" "089151552143" "00" "00" "4250102130900A" "02" "C834")

    def test_round_trips(self):
        when = datetime.datetime(2024, 5, 1, 12, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=45)))
        for number, text, dcs in [("+15551234", "Hi there", 0), ("5551234", "{€} [x] ~|^\\", 0),
                                  ("+15551234", "Grüße 你好 👋", 8), ("*100#", "", 0)]:
            with self.subTest(text=text):
                m = pdu.decode(pdu.deliver(number, text, when))
                self.assertEqual((m.kind, m.number, m.text, m.dcs, m.when), ("deliver", number, text, dcs, when))

    def test_long_texts_are_split_and_join_again(self):
        when = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)
        for text, parts in [("x" * 160, 1), ("y" * 161, 2), ("z" * 153 * 2 + "!", 3), ("ü" + "é" * 69, 1),
                            ("你" * 71, 2)]:
            with self.subTest(size=len(text), parts=parts):
                tpdus = pdu.deliver_parts("+1555", text, when, reference=7)
                self.assertEqual(len(tpdus), parts)
                read = [pdu.decode(t) for t in tpdus]
                self.assertEqual("".join(m.text for m in read), text)
                if parts > 1:
                    self.assertEqual([pdu.concatenation(m.header) for m in read],
                                     [(7, parts, i + 1) for i in range(parts)])
                        # at most 140 octets of user data after the 15 of this sender's header
                self.assertLessEqual(max(len(t) for t in tpdus), 15 + 140)

    def test_malformed_pdus_are_errors(self):
        for hexed in ["", "00", "0011000B9164072815", "0011000B916407281553F80000AA0AE832", "0002"]:
            with self.subTest(pdu=hexed), self.assertRaises(pdu.PduError):
                pdu.decode(pdu.with_smsc(bytes.fromhex(hexed)))


class Calls(unittest.TestCase):
    def test_incoming_rings_until_answered_and_ends_with_no_carrier(self):
        h = Host()
        h.send("AT+CLIP=1")
        h.modem.ring("+15551234")
        self.assertEqual(h.take(), '\r\nRING\r\n\r\n+CLIP: "+15551234",145,,,,0\r\n')
        h.clock += at_modem.RING_EVERY
        h.modem.tick()
        self.assertIn("RING", h.take())
        self.assertIn('+CLCC: 1,1,4,0,0,"+15551234",145', h.send("AT+CLCC"))
        self.assertEqual(h.send("ATA"), "\r\nOK\r\n")
        self.assertIn('+CLCC: 1,1,0,0,0,"+15551234",145', h.send("AT+CLCC"))
        h.clock += 10 * at_modem.RING_EVERY
        h.modem.tick()
        self.assertEqual(h.take(), "")  # an active call rings no more
        self.assertEqual(h.send('AT+VTS="1";+VTS=#'), "\r\nOK\r\n")
        self.assertEqual(h.modem.dtmf, "1#")
        h.modem.far_hangup()
        self.assertEqual(h.take(), "\r\nNO CARRIER\r\n")
        self.assertEqual(h.send("AT+CLCC"), "\r\nOK\r\n")

    def test_outgoing(self):
        h = Host()
        h.send("AT+CMEE=1")
        self.assertEqual(h.send("ATD5551234"), "\r\nNO CARRIER\r\n")  # no ";": a data call
        self.assertEqual(h.send("ATD+15551234;"), "\r\nOK\r\n")
        self.assertIn('+CLCC: 1,0,2,0,0,"+15551234",145', h.send("AT+CLCC"))
        h.modem.far_alerting()
        self.assertIn("+CLCC: 1,0,3,", h.send("AT+CLCC"))
        self.assertEqual(h.send("AT+VTS=1"), "\r\n+CME ERROR: 3\r\n")  # no tones before the call is up
        h.modem.far_answer()
        self.assertIn("+CLCC: 1,0,0,", h.send("AT+CLCC"))
        self.assertEqual(h.send("AT+CHUP"), "\r\nOK\r\n")
        self.assertEqual(h.send("AT+CLCC"), "\r\nOK\r\n")
        self.assertEqual(h.send("ATA"), "\r\nNO CARRIER\r\n")  # nothing to answer


class Sms(unittest.TestCase):
    def test_received_listed_read_and_deleted(self):
        h = Host()
        h.send('AT+CMGF=0;+CPMS="SM","SM","SM";+CNMI=2,1,2,1,0')
        when = datetime.datetime(2024, 5, 1, 12, 3, tzinfo=UTC)
        self.assertEqual(h.modem.receive_sms("+15551234", "Hi\nthere", when), [0])
        self.assertEqual(h.take(), '\r\n+CMTI: "SM",0\r\n')
        listing = h.send("AT+CMGL=4").split("\r\n")
        self.assertRegex(listing[1], r"^\+CMGL: 0,0,,\d+$")
        self.assertTrue(listing[2].startswith("059151550010"))  # the service centre, +15550001
        tpdu = pdu.with_smsc(bytes.fromhex(listing[2]))
        self.assertEqual(int(listing[1].rsplit(",", 1)[1]), len(tpdu))
        m = pdu.decode(tpdu)
        self.assertEqual((m.number, m.text, m.when), ("+15551234", "Hi\nthere", when))
        self.assertIn("+CMGR: 1,,", h.send("AT+CMGR=0"))  # read now
        self.assertEqual(h.send("AT+CMGR=5"), "\r\n+CMS ERROR: 321\r\n")
        self.assertEqual(h.send("AT+CMGD=0"), "\r\nOK\r\n")
        self.assertEqual(h.modem.stored(), {"SM": [], "ME": []})
        self.assertEqual(h.send("AT+CMGD=0"), "\r\n+CMS ERROR: 321\r\n")

    def test_text_mode(self):
        h = Host()
        h.send('AT+CMGF=1;+CSCS="GSM";+CNMI=2,1')
        h.modem.receive_sms("+15551234", "Hello", datetime.datetime(2024, 5, 1, 12, 3, 4, tzinfo=UTC))
        h.take()
        self.assertEqual(h.send('AT+CMGL="ALL"'),
                         '\r\n+CMGL: 0,"REC UNREAD","+15551234",,"24/05/01,12:03:04+00"\r\nHello\r\n\r\nOK\r\n')
        self.assertEqual(h.send('AT+CMGS="+15557"'), "\r\n> ")
        self.assertEqual(h.send("On my way", end=b"\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n")
        self.assertEqual([(m.number, m.text) for m in h.modem.sent], [("+15557", "On my way")])

    def test_sending_a_pdu(self):
        h = Host()
        submit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37"
        self.assertEqual(h.send(f"AT+CMGS={len(submit) // 2 - 1}"), "\r\n> ")
        self.assertEqual(h.send(submit, end=b"\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n")
        self.assertEqual(h.modem.commands[-1], "PDU " + submit)
        # A length that does not match, a PDU that is not one, and a cancel.
        self.assertEqual(h.send("AT+CMGS=5"), "\r\n+CMS ERROR: 304\r\n")
        h.send("AT+CMGS=24")
        self.assertEqual(h.send(submit, end=b"\x1a"), "\r\n+CMS ERROR: 304\r\n")
        h.send("AT+CMGS=23")
        self.assertEqual(h.send("zz" * 24, end=b"\x1a"), "\r\n+CMS ERROR: 304\r\n")
        h.send("AT+CMGS=23")
        self.assertEqual(h.send(submit, end=b"\x1b"), "\r\nOK\r\n")
        self.assertEqual([(m.number, m.text) for m in h.modem.sent], [("+46708251358", "hellohello")])
        self.assertEqual(h.send("AT"), "\r\nOK\r\n")  # back to commands

    def test_a_full_memory_refuses(self):
        h = Host()
        for i in range(at_modem.STORE_SIZE):
            h.modem.receive_sms("+1", str(i))
        with self.assertRaises(at_modem.AtError):
            h.modem.receive_sms("+1", "one too many")


class OnALine(unittest.TestCase):
    """The simulator on a pseudo-terminal, as on the machine's serial port."""

    def test_serves_a_tty_and_logs(self):
        master, slave = os.openpty()
        log = os.path.join(os.environ.get("TAMSEL_TEST_TMP", "/tmp"), f"at-{os.getpid()}.log")
        sim = at_modem.Simulator(os.ttyname(slave), log=log)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        os.write(master, b"ATE0\rAT+CGMM\r")
        got = b""
        deadline = time.monotonic() + 30
        while b"Simulated modem" not in got or not got.endswith(b"OK\r\n"):
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            self.assertTrue(ready, f"no answer; got {got!r}")
            got += os.read(master, 4096)
        sim.wait_command(lambda c: c == "AT+CGMM")
        sim.close()
        with open(log) as f:
            self.assertEqual([line.split(" ", 1)[1] for line in f.read().splitlines()], ["ATE0", "AT+CGMM"])

    def test_the_command_line_plays_the_network(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        control = os.path.join(tmp, "control")
        here = os.path.dirname(os.path.abspath(__file__))
        tool = [sys.executable, os.path.join(here, "at_modem.py")]
        server = subprocess.Popen(tool + ["serve", "--port", os.ttyname(slave), "--control", control],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline(), "ready\n")
        os.write(master, b"ATE0\rAT+CLIP=1\r")
        self.assertEqual(subprocess.run(tool + ["ring", "--control", control, "+15551234"],
                                        capture_output=True, text=True).stdout, "ok\n")
        got = b""
        while b"+CLIP" not in got:
            ready, _, _ = select.select([master], [], [], 30)
            self.assertTrue(ready, f"no RING; got {got!r}")
            got += os.read(master, 4096)
        self.assertIn(b'\r\nRING\r\n\r\n+CLIP: "+15551234",145,,,,0\r\n', got)
        log = subprocess.run(tool + ["log", "--control", control], capture_output=True, text=True).stdout
        self.assertEqual(log.splitlines(), ["ATE0", "AT+CLIP=1"])
        bad = subprocess.run(tool + ["sms", "--control", control, "x", "y"], capture_output=True, text=True)
        self.assertEqual((bad.returncode, bad.stdout.startswith("error")), (1, True))


if __name__ == "__main__":
    unittest.main()
