#!/usr/bin/env python3
"""Stand-in for the appliance's hardware REST service, for tests.

Listens on 127.0.0.1 (port 0 unless --port), prints "PORT <n>" on stdout, and
serves one request per connection, answering with "Connection: close" and closing:

  GET  /api/hardware/device_info        the scenario's "device_info" object
  GET  /api/hardware/frequency          the scenario's "frequency" object (or the last PUT)
  PUT  /api/hardware/frequency          stores the JSON body, answers it back
  GET  /api/hardware/device_parameters  likewise for "device_parameters"
  PUT  /api/hardware/device_parameters

Any other path answers 404. The scenario file (--script, JSON) holds those objects and, under
"faults", a fault per path: "http500" (status 500 with a JSON error body), "non_json" (200 with a
body that is no JSON), "empty_serial" (device_info with "SerialNumber" ""), "close" (the
connection is closed without a reply), {"delay": seconds} (the reply waits that long),
"silent" (the connection stays open without a reply until the client gives up). A service that
is down is this program not running.

Every request received is appended to the transcript (--transcript, JSON lines) with its method,
path, and the raw request bytes as Latin-1 text ("raw").
"""

import argparse
import json
import socket
import socketserver
import sys
import threading
import time

MAX_REQUEST = 1 << 20
PATHS = ("/api/hardware/device_info", "/api/hardware/frequency", "/api/hardware/device_parameters")


class State:
    def __init__(self, script, transcript):
        self.lock = threading.Lock()
        self.objects = {
            "device_info": script.get("device_info", {"SerialNumber": "QM100-0001"}),
            "frequency": script.get("frequency", {}),
            "device_parameters": script.get("device_parameters", {}),
        }
        self.faults = script.get("faults", {})
        self.transcript = transcript

    def record(self, method, path, raw):
        line = json.dumps({"method": method, "path": path, "raw": raw.decode("latin-1")})
        with self.lock:
            if self.transcript:
                with open(self.transcript, "a", encoding="utf-8") as f:
                    f.write(line + "\n")


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
        if len(data) > MAX_REQUEST:
            return data
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = min(int(value.strip()), MAX_REQUEST)
            except ValueError:
                length = 0
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def reply(sock, status, reason, body):
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, reason, len(body))
    sock.sendall(head.encode("ascii") + body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        state = self.server.state
        sock = self.request
        sock.settimeout(30)
        raw = read_request(sock)
        first = raw.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        method = first[0] if first else ""
        path = first[1] if len(first) > 1 else ""
        state.record(method, path, raw)
        body_in = raw.partition(b"\r\n\r\n")[2]

        fault = state.faults.get(path)
        if isinstance(fault, dict) and "delay" in fault:
            time.sleep(float(fault["delay"]))
            fault = None
        if fault == "close":
            return
        if fault == "silent":
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
            return
        if fault == "http500":
            reply(sock, 500, "Internal Server Error", b'{"error":"hardware failure"}')
            return
        if fault == "non_json":
            reply(sock, 200, "OK", b"<html>not json</html>")
            return
        if path not in PATHS:
            reply(sock, 404, "Not Found", b"")
            return
        key = path.rsplit("/", 1)[1]
        with state.lock:
            if method == "PUT" and key != "device_info":
                try:
                    state.objects[key] = json.loads(body_in.decode("utf-8"))
                except (ValueError, UnicodeDecodeError):
                    reply(sock, 400, "Bad Request", b'{"error":"body is no JSON"}')
                    return
            elif method != "GET":
                reply(sock, 405, "Method Not Allowed", b"")
                return
            obj = dict(state.objects[key])
        if fault == "empty_serial" and key == "device_info":
            obj["SerialNumber"] = ""
        reply(sock, 200, "OK", json.dumps(obj).encode("utf-8"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="Stand-in hardware REST service for tests.")
    parser.add_argument("--script", help="scenario JSON file")
    parser.add_argument("--transcript", help="file the received requests are appended to (JSON lines)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free one)")
    args = parser.parse_args()
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(script, args.transcript)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
