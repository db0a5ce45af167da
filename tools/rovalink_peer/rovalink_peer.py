#!/usr/bin/env python3
"""Stand-in for a Rovalink network audio device, for tests on loopback or inside a network
namespace. Written with the standard library only and without the service's transport code, so a
fault cannot hide on both sides.

It speaks reliable JSON over UDP: every datagram is the compact JSON text, a NUL byte and the
attachment bytes; every datagram but an "ack" is acknowledged with {"msg":"ack","ack_msg_id":id};
what it sends itself is repeated every 300 ms, three transmissions in all, until acknowledged;
an attachment longer than 1300 bytes travels as "attach" segments (and is joined on receipt).

It answers "dev_find" and "get_dev_info" with "dev_info", the get_* requests with their reports,
keeps what the set_* commands set, and can send "get_time" to the last service it heard.
Switches inject faults. Events are printed to stdout as one JSON object per line, flushed, e.g.
{"event":"ready"}, {"event":"recv","msg":"set_inputs","from":"127.0.0.1:15001"}, by a thread of
their own: a reader that lets the pipe fill never stalls the device's answers.
The program ends by itself after --lifetime seconds.

RTP audio: each input whose "set_inputs" destination is an address streams 24-bit stereo at
192 frames every 4 ms (payload type 72, or 100 from audio protocol 2), a tone of 500 Hz x (input
number + 1) at half scale on the left and quarter scale on the right; "off" stops it. Output i
is received at the control address with port rtp_port + 2*i; once a second (and at the end) an
"rtp_in" event per output reports packets, payload type, sender, RMS per channel and the left
channel's frequency.

With --commands, stdin takes one JSON object per line: {"send": {...}} sends the message
reliably to the last service; {"forge": {...}} sends it once from another port of this address;
{"ack": false} stops acknowledging (a hung device), {"ack": true} resumes.
"""

import argparse
import collections
import json
import math
import os
import struct
import select
import socket
import sys
import threading
import time

SEGMENT = 1300
REPEAT_S = 0.3
REPEATS = 3
FRAMES = 192
CYCLE_S = 0.004


def parse_addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


class EventWriter:
    """Writes the event lines on a thread of its own. A device answers whether or not anyone
    reads its log: a test that reads the events only now and then must not find the peer stalled
    in a write to a full pipe, its datagrams unread and unanswered. The lines wait in memory,
    up to MAX_WAITING; beyond that they are counted and reported as one "events_dropped" line."""

    MAX_WAITING = 100000

    def __init__(self):
        self.cond = threading.Condition()
        self.lines = collections.deque()
        self.dropped = 0
        self.busy = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def put(self, line):
        with self.cond:
            if len(self.lines) >= self.MAX_WAITING:
                self.dropped += 1
                return
            if self.dropped:
                self.lines.append(json.dumps({"event": "events_dropped", "count": self.dropped}) + "\n")
                self.dropped = 0
            self.lines.append(line)
            self.cond.notify()

    def _run(self):
        while True:
            with self.cond:
                while not self.lines:
                    self.cond.wait()
                batch = "".join(self.lines)
                self.lines.clear()
                self.busy = True
            try:
                sys.stdout.write(batch)
                sys.stdout.flush()
            except (OSError, ValueError):
                return  # nobody listens any more
            with self.cond:
                self.busy = False

    def drain(self, timeout):
        """Waits up to timeout seconds for the waiting lines to be written (the program's end)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.cond:
                if not self.lines and not self.busy:
                    return
            time.sleep(0.01)


EVENTS = None


def emit(**event):
    EVENTS.put(json.dumps(event, sort_keys=True) + "\n")


class Peer:
    def __init__(self, args):
        self.args = args
        self.next_id = 1000
        self.lock = threading.Lock()
        self.control = self._socket(parse_addr(args.control))
        self.discovery = self._socket(parse_addr(args.discovery), broadcast=True) if args.discovery else None
        # Replies from another port: a fault some firmware shows after a restart.
        self.reply_sock = self._socket((parse_addr(args.control)[0], args.reply_port)) if args.reply_port else None
        self.acked = set()
        self.last_service = None
        self.last_received = None  # (id, sender) for duplicate detection
        self.pending = None  # [leader, sender, segments received]
        n_in = args.inputs
        self.state = {"device_freq": 48000, "inputs": [{"select": "analog", "gain": "+4dBu"} for _ in range(n_in)]}
        self.inputs = ["" for _ in range(n_in)]
        self.fm_freq = ([8750, 10800] + [9000] * max(0, args.tuners))[: max(0, args.tuners)]
        if args.device_freq > 0:
            self.state["device_freq"] = args.device_freq
        else:
            del self.state["device_freq"]
        if args.state_without_inputs:
            self.state["inputs"] = []
        self.bypass = "off"
        # RTP: one send socket and destination per input, one receive socket per output.
        host = parse_addr(args.control)[0]
        self.rtp_dest = [None] * n_in
        self.rtp_send = [self._socket((host, 0)) for _ in range(n_in)]
        self.rtp_recv = [self._socket((host, args.rtp_port + 2 * i)) for i in range(args.outputs)] if args.rtp else []
        self.rtp_stats = [self._new_rtp_stats() for _ in self.rtp_recv]
        self.payload = [self._tone_payload(500.0 * (i + 1)) for i in range(n_in)]

    @staticmethod
    def _new_rtp_stats():
        return {"packets": 0, "pt": 0, "sender": "", "sum": [0.0, 0.0], "count": 0, "crossings": 0, "last": 0}

    @staticmethod
    def _tone_payload(freq):
        # 250 cycles a second: every multiple of 250 Hz fills each packet with whole periods, so one
        # payload serves every packet.
        out = bytearray()
        for n in range(FRAMES):
            v = math.sin(2 * math.pi * freq * n / 48000.0)
            for amp in (0.5, 0.25):
                out += struct.pack(">i", int(v * amp * 8388607))[1:]
        return bytes(out)

    @staticmethod
    def _socket(addr, broadcast=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(addr)
        return s

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    # ---- wire

    @staticmethod
    def encode(doc, attachment=b""):
        return json.dumps(doc, separators=(",", ":"), sort_keys=True).encode("utf-8") + b"\0" + attachment

    @staticmethod
    def decode(data):
        nul = data.find(b"\0")
        if nul <= 0:
            return None, b""
        try:
            doc = json.loads(data[:nul].decode("utf-8"))
        except ValueError:
            return None, b""
        return (doc if isinstance(doc, dict) else None), data[nul + 1:]

    def send_raw(self, doc, to, attachment=b""):
        sock = self.reply_sock or self.control
        sock.sendto(self.encode(doc, attachment), to)

    def send_reliable(self, doc, to, attachment=b""):
        """Sends in the background: the leader, then its segments, each acknowledged in turn."""
        def run():
            datagrams = []
            doc["msg_id"] = doc.get("msg_id") or self.new_id()
            if len(attachment) > SEGMENT:
                doc["att"] = len(attachment)
                datagrams.append((doc, b""))
                count = (len(attachment) + SEGMENT - 1) // SEGMENT
                for i in range(count):
                    piece = attachment[i * SEGMENT:(i + 1) * SEGMENT]
                    datagrams.append(({"msg": "attach", "msg_id": self.new_id(), "leader_id": doc["msg_id"],
                                       "seg_count": count, "seg_number": i, "att": len(piece)}, piece))
            else:
                if attachment:
                    doc["att"] = len(attachment)
                datagrams.append((doc, attachment))
            for d, a in datagrams:
                for _ in range(REPEATS):
                    self.send_raw(d, to, a)
                    deadline = time.monotonic() + REPEAT_S
                    while time.monotonic() < deadline:
                        with self.lock:
                            if d["msg_id"] in self.acked:
                                break
                        time.sleep(0.005)
                    with self.lock:
                        if d["msg_id"] in self.acked:
                            break
                else:
                    emit(event="gave_up", msg=d["msg"])
                    return
        if self.args.late_ms:
            threading.Timer(self.args.late_ms / 1000.0, run).start()
        else:
            threading.Thread(target=run, daemon=True).start()

    # ---- answers

    def dev_info(self):
        a = self.args
        return {"msg": "dev_info", "unit_id": a.unit_id, "unit_type": a.unit_type, "hardware": 1, "firmware": 1,
                "software": 1, "audio_protocol": a.audio_protocol, "control_protocol": a.control_protocol, "rtp_port": a.rtp_port,
                "inputs": a.inputs + (1 if a.odd_counts else 0), "outputs": a.outputs}

    def answer(self, kind, doc):
        if kind in ("dev_find", "get_dev_info"):
            if self.args.not_dev_info:
                return {"msg": "state"}
            return self.dev_info()
        if kind == "get_state":
            state = dict(self.state)
            if self.args.odd_counts:
                state["inputs"] = state["inputs"] + [{}]
            return dict(msg="state", **state)
        if kind == "get_inputs":
            inputs = self.inputs + ([""] if self.args.odd_counts else [])
            return {"msg": "inputs", "inputs": inputs}
        if kind.startswith("get_fm_") or kind == "get_rds_data":
            if self.args.no_tuner_reports:
                return None
        if kind == "get_fm_freq":
            return {"msg": "fm_freq", "freq": self.fm_freq}
        if kind == "get_fm_quality":
            n = len(self.fm_freq)
            return {"msg": "fm_quality", "rssi": [40] * n, "snr": [30] * n, "multipath": [1] * n,
                    "pilot": [1] * n, "valid": [1] * n}
        if kind == "get_rds_data":
            n = len(self.fm_freq)
            return {"msg": "rds_data", "psrv": ["STANDIN"] * n, "text": ["stand-in radio text"] * n,
                    "time": [""] * n}
        if kind == "get_bypass":
            return {"msg": "bypass", "bypass": self.bypass}
        if kind == "set_state":
            self.state["device_freq"] = doc.get("device_freq", self.state["device_freq"])
            if isinstance(doc.get("inputs"), list):
                self.state["inputs"] = doc["inputs"]
        elif kind == "set_inputs" and isinstance(doc.get("inputs"), list):
            for i, text in enumerate(doc["inputs"][: len(self.inputs)]):
                if text == "off":
                    self.inputs[i] = ""
                    self.rtp_dest[i] = None
                elif text:
                    self.inputs[i] = text
                    try:
                        self.rtp_dest[i] = parse_addr(text)
                    except ValueError:
                        self.rtp_dest[i] = None
        elif kind == "set_fm_freq" and isinstance(doc.get("freq"), list):
            self.fm_freq = doc["freq"]
        elif kind == "set_bypass":
            self.bypass = "on" if doc.get("bypass") == "on" else "off"
        return None

    # ---- receiving

    def handle(self, data, sender):
        doc, attachment = self.decode(data)
        if doc is None or not isinstance(doc.get("msg"), str):
            emit(event="bad", sender="%s:%d" % sender)
            return
        kind = doc["msg"]
        if kind == "ack":
            with self.lock:
                self.acked.add(doc.get("ack_msg_id"))
            return
        if not self.args.no_ack:
            self.send_raw({"msg": "ack", "msg_id": self.new_id(), "ack_msg_id": doc.get("msg_id", 0)}, sender)
        key = (doc.get("msg_id"), sender)
        if key == self.last_received:
            return
        self.last_received = key
        # Join segmented attachments; the peer accepts what the service would send.
        if kind == "attach":
            p = self.pending
            if p and doc.get("leader_id") == p[0]["msg_id"] and doc.get("seg_number") == p[2] and p[1] == sender:
                p[3] += attachment
                p[2] += 1
                if p[2] == doc.get("seg_count"):
                    self.pending = None
                    self.dispatch(p[0]["msg"], p[0], sender)
            else:
                self.pending = None
            return
        self.pending = None
        if doc.get("att", 0) > len(attachment):
            self.pending = [doc, sender, 0, attachment]
            return
        self.dispatch(kind, doc, sender)

    def dispatch(self, kind, doc, sender):
        self.last_service = sender
        emit(event="recv", msg=kind, doc=doc, sender="%s:%d" % sender)
        if self.args.no_answer:
            return
        reply = self.answer(kind, doc)
        if reply is not None:
            count = 2 if (self.args.answer_twice and kind == "dev_find") else 1
            for _ in range(count):
                self.send_reliable(dict(reply), sender)

    # ---- RTP

    def rtp_sender(self, end):
        pt = 100 if self.args.audio_protocol >= 2 else 72
        seq, ts = 0, 0
        ssrc = [0x5a000000 + i for i in range(len(self.rtp_send))]
        next_cycle = time.monotonic()
        while time.monotonic() < end:
            next_cycle += CYCLE_S
            for i, dest in enumerate(list(self.rtp_dest)):
                if dest is not None:
                    header = struct.pack(">BBHII", 0x80, pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc[i])
                    try:
                        self.rtp_send[i].sendto(header + self.payload[i], dest)
                    except OSError:
                        pass
            seq += 1
            ts += FRAMES
            delay = next_cycle - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -0.2:
                next_cycle = time.monotonic()

    def rtp_received(self, k, data, sender):
        st = self.rtp_stats[k]
        st["packets"] += 1
        if len(data) < 12:
            return
        st["pt"] = data[1] & 0x7F
        st["sender"] = "%s:%d" % sender
        # Levels from every fifth packet keep the work small; the streams carry whole periods per
        # packet, so the sampled packets still join without a jump.
        if st["packets"] % 5:
            return
        payload = data[12:]
        for n in range(len(payload) // 6):
            for c in (0, 1):
                b = payload[n * 6 + c * 3: n * 6 + c * 3 + 3]
                v = int.from_bytes(b, "big", signed=True) / 8388608.0
                st["sum"][c] += v * v
                if c == 0:
                    if (v >= 0) != (st["last"] >= 0):
                        st["crossings"] += 1
                    st["last"] = v
            st["count"] += 1

    def report_rtp(self):
        for k, st in enumerate(self.rtp_stats):
            if st["packets"] == 0:
                continue
            count = max(1, st["count"])
            emit(event="rtp_in", output=k, packets=st["packets"], pt=st["pt"], sender=st["sender"],
                 rms=[round(math.sqrt(st["sum"][c] / count), 4) for c in (0, 1)],
                 freq=round(st["crossings"] / 2.0 * 48000.0 / count, 1))
            self.rtp_stats[k] = self._new_rtp_stats()
            self.rtp_stats[k]["packets"] = st["packets"]

    def command(self, line):
        try:
            cmd = json.loads(line)
        except ValueError:
            emit(event="bad_command")
            return
        if "send" in cmd and self.last_service:
            self.send_reliable(dict(cmd["send"]), self.last_service)
        elif "ack" in cmd:
            # A device that stops (or resumes) acknowledging, as one that hangs.
            self.args.no_ack = not cmd["ack"]
        elif "forge" in cmd and self.last_service:
            doc = dict(cmd["forge"])
            doc.setdefault("msg_id", self.new_id())
            forger = self._socket((parse_addr(self.args.control)[0], 0))
            forger.sendto(self.encode(doc), self.last_service)
            forger.close()
        emit(event="command_done")

    def run(self):
        socks = [self.control] + ([self.discovery] if self.discovery else []) + ([self.reply_sock] if self.reply_sock else [])
        socks += self.rtp_recv
        stdin = sys.stdin.fileno() if self.args.commands else None
        pending_line = b""
        emit(event="ready")
        end = time.monotonic() + self.args.lifetime
        if self.args.rtp:
            threading.Thread(target=self.rtp_sender, args=(end,), daemon=True).start()
        next_report = time.monotonic() + 1.0
        next_time_request = time.monotonic() + self.args.get_time_ms / 1000.0 if self.args.get_time_ms else None
        while time.monotonic() < end:
            readable, _, _ = select.select(socks + ([stdin] if stdin is not None else []), [], [], 0.05)
            for s in readable:
                if s == stdin:
                    chunk = os.read(stdin, 65536)
                    if not chunk:
                        stdin = None
                        continue
                    pending_line += chunk
                    while b"\n" in pending_line:
                        line, pending_line = pending_line.split(b"\n", 1)
                        self.command(line.decode("utf-8", "replace"))
                    continue
                data, sender = s.recvfrom(65536)
                if s in self.rtp_recv:
                    self.rtp_received(self.rtp_recv.index(s), data, sender)
                else:
                    self.handle(data, sender)
            if time.monotonic() >= next_report:
                next_report += 1.0
                self.report_rtp()
            if next_time_request and time.monotonic() >= next_time_request:
                next_time_request += self.args.get_time_ms / 1000.0
                if self.last_service:
                    self.send_reliable({"msg": "get_time"}, self.last_service)
        self.report_rtp()
        emit(event="end")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--control", required=True, help="control socket address, ip:port")
    ap.add_argument("--discovery", help="extra socket for broadcast dev_find, ip:port (answers go from --control)")
    ap.add_argument("--unit-type", default="QM310", help='"unit_type" it reports (any text: another unit type)')
    ap.add_argument("--unit-id", default="STANDIN-0001")
    ap.add_argument("--rtp-port", type=int, default=5004)
    ap.add_argument("--inputs", type=int, default=2)
    ap.add_argument("--outputs", type=int, default=2)
    ap.add_argument("--tuners", type=int, default=2)
    ap.add_argument("--device-freq", type=int, default=48000, help='"device_freq" of its state (0: left out)')
    ap.add_argument("--audio-protocol", type=int, default=1)
    ap.add_argument("--control-protocol", type=int, default=1)
    ap.add_argument("--rtp", action="store_true", help="stream the inputs and receive the outputs")
    ap.add_argument("--commands", action="store_true", help="read JSON commands from stdin")
    ap.add_argument("--get-time-ms", type=int, default=0, help="send get_time to the last service every N ms")
    ap.add_argument("--lifetime", type=float, default=30.0, help="seconds before the program ends by itself")
    faults = ap.add_argument_group("faults")
    faults.add_argument("--no-ack", action="store_true", help="never acknowledge")
    faults.add_argument("--no-answer", action="store_true", help="acknowledge but never answer")
    faults.add_argument("--late-ms", type=int, default=0, help="answer this late")
    faults.add_argument("--odd-counts", action="store_true", help="report one input more than it has")
    faults.add_argument("--reply-port", type=int, default=0, help="send answers from this other port")
    faults.add_argument("--answer-twice", action="store_true", help="answer dev_find twice")
    faults.add_argument("--not-dev-info", action="store_true", help="answer dev_find with another kind")
    faults.add_argument("--no-tuner-reports", action="store_true", help="never answer the tuner requests")
    faults.add_argument("--state-without-inputs", action="store_true", help='report "state" with empty inputs')
    args = ap.parse_args()
    global EVENTS
    EVENTS = EventWriter()
    Peer(args).run()
    EVENTS.drain(5.0)
    # The writer thread may be blocked on a pipe nobody reads: end without waiting for it.
    os._exit(0)


if __name__ == "__main__":
    main()
