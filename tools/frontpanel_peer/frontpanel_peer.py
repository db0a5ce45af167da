#!/usr/bin/env python3
"""Stand-in for the appliance's front panel, for tests over loopback.

The panel is a TCP client: it connects to 127.0.0.1:<port> (or another loopback address, --host), cuts the service's
byte stream into frames itself, whatever the splitting, acknowledges screen-region frames
(0xAA 0x01 ...) with 55 01 by a scriptable policy, and sends what the script says. Every frame
in either direction is written as one JSON line to the transcript, flushed at once:

    {"t": <seconds since start>, "dir": "in"|"out", "type": <type byte or null>,
     "region": {"x": .., "y": .., "w": .., "h": ..} or null, "bytes": "<hex>"}

("out" lines for junk have "type": null; "dir": "check" lines add "check": {"count", "wanted",
"ok"}, the result of a wait.)
Progress goes to stdout, one word a line: CONNECTED, STEP <n> as each step begins, MARK <text>,
CLOSED when the service ended the connection, DONE at the end (exit status 0; 1 when a wait
failed, 2 when the service could not be reached).

The script (JSON) is a list of steps, run in order; every member but "do" is optional:

    {"do": "send", "type": 2, "payload": [1, 2, 3]}   a frame at its exact length; without
          "payload" the type's length of counting bytes; for 0x10 "length" sets the 16-bit
          length field (payload is then that many bytes); "hex": "AA 02 05 01 01" sends bytes
          as given; "mode": "whole" (default) or "bytewise" (one write per byte)
    {"do": "all_types", "mode": "whole"|"bytewise"|"batch3"}  every panel type at its exact
          length, in table order; "batch3" writes three frames at a time
    {"do": "junk", "hex": "00 7F FF"}                 bytes outside any frame
    {"do": "oversized"}                               AA 10 FF FF and 65 535 bytes of 0xAA
    {"do": "policy", "ack": true, "delay_ms": 0, "drop_next": 0, "wrong_type": false}
          how screen regions are acknowledged from now on ("wrong_type": 55 03 instead)
    {"do": "wait_frames", "count": n, "type": 1, "timeout_ms": 5000}
          until n frames (of that type, when given) arrived in all
    {"do": "mark", "text": "..."}                     prints MARK <text>
    {"do": "sleep", "ms": n}
    {"do": "await", "timeout_ms": 30000}               until a line arrives on stdin (the test's go)
    {"do": "reconnect"}                               closes and connects again
    {"do": "close"}
    {"do": "hold", "timeout_ms": 10000}               serves until the service closes the
          connection or the time passes
    {"do": "picture"}                                 writes the screen picture now (below)

The panel keeps a 128 x 64 screen built from the region frames: in a region (x, y, w, h) the
byte of band b and column j carries in bit i the pixel (x + j, y + 8b + i); pixels off the
screen are ignored. With --png-dir the picture is written there as "screen.png" (grey, 4 x 4
pixels a dot, lit white) and "screen.txt" (64 rows of 128 characters, '#' lit, '.' dark), each
replaced whole, on the "picture" step and whenever 150 ms pass without a region frame after
one; each writing prints PICTURE <n> (counting from 1) once both files are in place.

Without --script the panel connects, acknowledges and holds until the service closes.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import zlib

# Panel to service: type -> payload bytes (0x10: 2 length bytes + that many).
PANEL_TYPES = [(0x02, 3), (0x04, 1), (0x05, 7), (0x0A, 1), (0x0C, 1), (0x0E, 9), (0x10, 514),
               (0x12, 9), (0x14, 0), (0x20, 4), (0x30, 8), (0x40, 4)]
# Service to panel: type -> payload bytes (0x01 and 0x11 carry their own length).
SERVICE_TYPES = {0x01: None, 0x03: 4, 0x06: 2, 0x0B: 18, 0x0D: 2, 0x0E: 1, 0x11: None, 0x13: 4,
                 0x15: 34, 0x20: 4, 0x21: 4, 0x30: 8}
WRONG_ACK_TYPE = 0x03
SCREEN_W, SCREEN_H = 128, 64
PNG_SCALE = 4
IDLE_PICTURE_S = 0.150


class Screen:
    """The panel's image as the region frames drew it, and its picture files."""

    def __init__(self, folder, say):
        self.folder = folder
        self.say = say
        self.pixels = [bytearray(SCREEN_W) for _ in range(SCREEN_H)]
        self.cond = threading.Condition()
        self.last_region = None  # monotonic time of a region not yet in a picture
        self.count = 0
        if folder is not None:
            threading.Thread(target=self.idle_loop, daemon=True).start()

    def apply(self, frame):
        x, y, w, h = frame[3], frame[4], frame[5], frame[6]
        data = frame[7:]
        with self.cond:
            for b in range(h // 8):
                for j in range(w):
                    byte = data[b * w + j]
                    px = x + j
                    for i in range(8):
                        py = y + 8 * b + i
                        if px < SCREEN_W and py < SCREEN_H:
                            self.pixels[py][px] = (byte >> i) & 1
            self.last_region = time.monotonic()
            self.cond.notify_all()

    def idle_loop(self):
        with self.cond:
            while True:
                if self.last_region is None:
                    self.cond.wait()
                    continue
                left = self.last_region + IDLE_PICTURE_S - time.monotonic()
                if left > 0:
                    self.cond.wait(left)
                    continue
                self.write_locked()

    def write(self):
        with self.cond:
            self.write_locked()

    def write_locked(self):
        self.last_region = None
        if self.folder is None:
            return
        rows = ["".join("#" if p else "." for p in row) for row in self.pixels]
        self.replace("screen.txt", ("\n".join(rows) + "\n").encode("ascii"))
        self.replace("screen.png", self.png())
        self.count += 1
        self.say("PICTURE %d" % self.count)

    def replace(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)

    def png(self):
        raw = bytearray()
        for row in self.pixels:
            line = bytearray(b"\x00")  # filter type none
            for p in row:
                line += (b"\xff" if p else b"\x00") * PNG_SCALE
            raw += bytes(line) * PNG_SCALE

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        header = struct.pack(">IIBBBBB", SCREEN_W * PNG_SCALE, SCREEN_H * PNG_SCALE, 8, 0, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
                chunk(b"IEND", b""))


class Panel:
    def __init__(self, port, transcript, png_dir=None, host="127.0.0.1"):
        self.host = host
        self.port = port
        self.transcript = transcript
        self.screen = Screen(png_dir, self.say)
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.sock = None
        self.reader = None
        self.closed_by_service = False
        self.received = []  # type bytes of the frames received
        self.policy = {"ack": True, "delay_ms": 0, "drop_next": 0, "wrong_type": False}
        # Re-entrant: an acknowledgement holds it from its send to its line, so that a frame
        # the service sends in answer cannot be written to the transcript before it.
        self.write_lock = threading.RLock()

    # ---- transcript and output ----
    def record(self, direction, frame_type, data, region=None, check=None):
        if self.transcript is None:
            return
        line = {"t": round(time.monotonic() - self.start, 6), "dir": direction, "type": frame_type,
                "region": region, "bytes": data.hex()}
        if check is not None:
            line["check"] = check
        with self.write_lock:
            self.transcript.write(json.dumps(line) + "\n")
            self.transcript.flush()

    @staticmethod
    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    # ---- connection ----
    def connect(self, timeout_s=10.0):
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                sock = socket.create_connection((self.host, self.port), timeout=2.0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.05)
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            self.sock = sock
            self.closed_by_service = False
        self.reader = threading.Thread(target=self.read_loop, args=(sock,), daemon=True)
        self.reader.start()
        self.say("CONNECTED")
        return True

    def close(self):
        with self.lock:
            sock, self.sock = self.sock, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        if self.reader is not None:
            self.reader.join(5.0)
            self.reader = None

    def write(self, data):
        with self.lock:
            sock = self.sock
        if sock is None:
            return False
        try:
            sock.sendall(data)
            return True
        except OSError:
            return False

    # ---- receiving ----
    def read_loop(self, sock):
        buf = bytearray()
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            self.cut_frames(buf)
        with self.cond:
            if self.sock is sock:
                self.closed_by_service = True
            self.cond.notify_all()
        self.say("CLOSED")

    def cut_frames(self, buf):
        while buf:
            if buf[0] not in (0xAA, 0x55):
                junk_end = 1
                while junk_end < len(buf) and buf[junk_end] not in (0xAA, 0x55):
                    junk_end += 1
                self.record("in", None, bytes(buf[:junk_end]))
                del buf[:junk_end]
                continue
            if len(buf) < 2:
                return
            if buf[0] == 0x55:
                self.got(bytes(buf[:2]))
                del buf[:2]
                continue
            frame_type = buf[1]
            if frame_type not in SERVICE_TYPES:
                self.record("in", None, bytes(buf[:2]))
                del buf[:2]
                continue
            if frame_type == 0x01:
                if len(buf) < 7:
                    return
                length = 7 + (buf[6] // 8) * buf[5]
            elif frame_type == 0x11:
                if len(buf) < 4:
                    return
                length = 4 + (buf[2] << 8) + buf[3]
            else:
                length = 2 + SERVICE_TYPES[frame_type]
            if len(buf) < length:
                return
            self.got(bytes(buf[:length]))
            del buf[:length]

    def got(self, frame):
        region = None
        if frame[0] == 0xAA and frame[1] == 0x01:
            region = {"x": frame[3], "y": frame[4], "w": frame[5], "h": frame[6]}
            self.screen.apply(frame)
        self.record("in", frame[1], frame, region)
        # Acknowledged before a wait for it ends, so that a step after the wait (a reconnect)
        # cannot overtake the reply.
        if frame[0] == 0xAA and frame[1] == 0x01:
            self.acknowledge()
        with self.cond:
            self.received.append(frame[1] if frame[0] == 0xAA else None)
            self.cond.notify_all()

    def acknowledge(self):
        with self.lock:
            policy = dict(self.policy)
            if policy["drop_next"] > 0:
                self.policy["drop_next"] -= 1
                return
        if not policy["ack"]:
            return
        ack = bytes([0x55, WRONG_ACK_TYPE if policy["wrong_type"] else 0x01])
        if policy["delay_ms"] > 0:
            timer = threading.Timer(policy["delay_ms"] / 1000.0, self.send_ack, args=(ack,))
            timer.daemon = True
            timer.start()
        else:
            self.send_ack(ack)

    def send_ack(self, ack):
        # Two bytes: the send cannot block while the reader waits for the lock.
        with self.write_lock:
            if self.write(ack):
                self.record("out", ack[1], ack)

    # ---- sending ----
    def send_frames(self, frames, mode):
        if mode == "batch3":
            for i in range(0, len(frames), 3):
                group = frames[i:i + 3]
                if not self.write(b"".join(group)):
                    return False
                for frame in group:
                    self.record("out", frame[1], frame)
            return True
        for frame in frames:
            if mode == "bytewise":
                for b in frame:
                    if not self.write(bytes([b])):
                        return False
            elif not self.write(frame):
                return False
            self.record("out", frame[1] if len(frame) > 1 else None, frame)
        return True


def counting(n, first=1):
    return bytes((first + i) & 0xFF for i in range(n))


def frame_of(step):
    if "hex" in step:
        return bytes.fromhex(step["hex"].replace(" ", ""))
    frame_type = step["type"]
    lengths = dict(PANEL_TYPES)
    if frame_type == 0x10:
        if "payload" in step:
            body = bytes(step["payload"])
        else:
            body = counting(step.get("length", 512))
        return bytes([0xAA, 0x10, len(body) >> 8, len(body) & 0xFF]) + body
    if "payload" in step:
        return bytes([0xAA, frame_type]) + bytes(step["payload"])
    return bytes([0xAA, frame_type]) + counting(lengths.get(frame_type, 0))


def run(panel, steps):
    ok = True
    for index, step in enumerate(steps):
        panel.say("STEP %d" % index)
        what = step.get("do")
        if what == "send":
            panel.send_frames([frame_of(step)], step.get("mode", "whole"))
        elif what == "all_types":
            frames = [frame_of({"type": t}) for t, _ in PANEL_TYPES]
            panel.send_frames(frames, step.get("mode", "whole"))
        elif what == "junk":
            data = bytes.fromhex(step.get("hex", "00 7F FF 13 37").replace(" ", ""))
            if panel.write(data):
                panel.record("out", None, data)
        elif what == "oversized":
            data = bytes([0xAA, 0x10, 0xFF, 0xFF]) + bytes([0xAA]) * 65535
            if panel.write(data):
                panel.record("out", 0x10, data)
        elif what == "policy":
            with panel.lock:
                for key in ("ack", "delay_ms", "drop_next", "wrong_type"):
                    if key in step:
                        panel.policy[key] = step[key]
        elif what == "wait_frames":
            count = step.get("count", 1)
            wanted = step.get("type")
            deadline = time.monotonic() + step.get("timeout_ms", 5000) / 1000.0
            with panel.cond:
                def have():
                    return sum(1 for t in panel.received if wanted is None or t == wanted)
                while have() < count and time.monotonic() < deadline:
                    panel.cond.wait(max(0.0, deadline - time.monotonic()))
                got = have()
            passed = got >= count
            panel.record("check", wanted, b"", check={"count": got, "wanted": count, "ok": passed})
            ok = ok and passed
        elif what == "mark":
            panel.say("MARK " + step.get("text", ""))
        elif what == "sleep":
            time.sleep(step.get("ms", 0) / 1000.0)
        elif what == "await":
            ready, _, _ = select.select([sys.stdin], [], [], step.get("timeout_ms", 30000) / 1000.0)
            got = bool(ready) and bool(sys.stdin.readline())
            panel.record("check", None, b"", check={"count": int(got), "wanted": 1, "ok": got})
            ok = ok and got
        elif what == "reconnect":
            panel.close()
            if not panel.connect():
                return 2
        elif what == "close":
            panel.close()
        elif what == "hold":
            deadline = time.monotonic() + step.get("timeout_ms", 10000) / 1000.0
            with panel.cond:
                while not panel.closed_by_service and panel.sock is not None and time.monotonic() < deadline:
                    panel.cond.wait(max(0.0, deadline - time.monotonic()))
        elif what == "picture":
            panel.screen.write()
        else:
            sys.stderr.write("unknown step %r\n" % (what,))
            ok = False
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description="Stand-in front panel: a TCP client of 127.0.0.1:<port>.")
    parser.add_argument("--port", type=int, required=True, help="the service's front-panel port on 127.0.0.1")
    parser.add_argument("--script", help="JSON list of steps (see the module text)")
    parser.add_argument("--transcript", help="JSON-lines file of every frame in either direction")
    parser.add_argument("--host", default="127.0.0.1", help="the service's loopback address (127.x.y.z only)")
    parser.add_argument("--png-dir", help="folder for the screen picture (screen.png, screen.txt)")
    parser.add_argument("--connect-timeout", type=float, default=10.0, help="seconds to keep trying to connect")
    args = parser.parse_args()
    if not args.host.startswith("127."):
        parser.error("--host must be a loopback address")

    steps = [{"do": "hold", "timeout_ms": 3600 * 1000}]
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            steps = json.load(f)
    transcript = open(args.transcript, "w", encoding="utf-8") if args.transcript else None
    panel = Panel(args.port, transcript, args.png_dir, args.host)
    if not panel.connect(args.connect_timeout):
        sys.stderr.write("cannot connect to %s:%d\n" % (args.host, args.port))
        return 2
    status = run(panel, steps)
    panel.close()
    if transcript is not None:
        transcript.close()
    panel.say("DONE")
    return status


if __name__ == "__main__":
    sys.exit(main())
