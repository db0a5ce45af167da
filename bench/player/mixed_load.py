#!/usr/bin/python3
"""The service executable under a mixed load, its memory sampled: whether the heap stays flat.

The service runs in a folder of its own, in processor mode (the "Null" output unless --test-mode,
the REST server and the front panel on loopback); a chain of seven processing elements is loaded
into its audio processor over REST ("PUT preset/contents") before the load. The load, for --minutes:
  - a REST write every second (PUT "/api/info/custom_info", a new name each time) and a GET of
    it, on the session of a real login, renewed by a fresh login every --login-every seconds
    (the clients below take the latest one);
  - --clients WebSocket clients on "/notify" reading everything, each reconnecting every
    --ws-life seconds (answering pings), every other one dropping its connection without a
    close frame;
  - the front panel stand-in (tools/frontpanel_peer) reconnecting every --panel-life seconds;
  - --processor-clients clients (keep-alive connections) reading the audio processor's documents,
    one GET every --processor-pace seconds each, in turn: "presets_list", "preset/gui_template",
    "preset/contents" and, for each element of the template in turn, its "parameter_values" and
    "download_parameters". The brain thread builds these documents and an HTTP I/O thread frees
    them: the road by which a thread's JSON block cache once filled with blocks it never reused.
With --busy-route PATH the load is that one route alone, looped by --busy-clients keep-alive
clients without a pause; the run reports the RSS at the start of the load, its plateau (the mean
of the last fifth of the samples) and its peak, and passes when the plateau stays within
--plateau-limit-mb of the start.
The service's anonymous RSS (heap and stacks; the file-backed part follows the machine's memory
pressure) is read every 5 s. After --warmup minutes a least-squares line is fitted;
the run passes when its slope stays under --limit-kb kB a minute (the aim: flat after warm-up).

    bench/player/mixed_load.py --exe build/rel/main/karbis-processor --minutes 10
    bench/player/mixed_load.py --exe ... --minutes 5 --wrap "heaptrack -o /tmp/soak"
    bench/player/mixed_load.py --exe ... --minutes 10 --busy-route /api/audioprocessor/preset/gui_template

Exit status 1 when the slope (or the busy route's plateau) is over the limit or a processor GET
failed, 2 when the service did not come up.
"""

import argparse
import base64
import http.client as http_client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PANEL = os.path.join(HERE, "..", "..", "tools", "frontpanel_peer", "frontpanel_peer.py")
PASSWORD = "mixed-load-admin"
stop = threading.Event()
counts = {"writes": 0, "write_errors": 0, "ws_connects": 0, "ws_messages": 0, "ws_errors": 0, "panel": 0,
          "processor_reads": 0, "processor_errors": 0, "processor_unanswered": 0, "processor_stale_session": 0}
PROCESSOR = "/api/audioprocessor/"
PROCESSOR_DOCUMENTS = [PROCESSOR + "presets_list", PROCESSOR + "preset/gui_template", PROCESSOR + "preset/contents"]
ELEMENT_DOCUMENTS = ["parameter_values", "download_parameters"]


def broadcast_preset():
    """A chain as an FM station runs it, each element feeding the next: gain, filter, equaliser,
    dynamics, limiter, stereo base, gate (the routes' documents grow with it)."""
    chain = [("in", "InputElement", {}),
             ("gain", "GainElement", {"gainmin": -30.0, "gainmax": 10.0, "guigroup": "Levels", "guigindx": 1}),
             ("bq", "BiquadElement", {}), ("eq", "BiquadPareqElement", {"numfilters": 5}),
             ("drp", "DRProc1Element", {}), ("lim", "LimitterElement", {}), ("sb", "StereoBaseElement", {}),
             ("ng", "NoiseGateElement", {}),
             ("out", "OutputElement", {})]
    preset = {}
    for index, (name, kind, more) in enumerate(chain):
        preset[name] = dict({"element_type": kind, "id": index, "bitness": 32, "numch": 2}, **more)
        if index > 0:
            preset[name]["input"] = chain[index - 1][0]
    return preset
count_lock = threading.Lock()
errors_seen = {}  # the kinds of client errors, for the summary


def bump(name, by=1):
    with count_lock:
        counts[name] += by


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_record(storage, type_id, value):
    with open(os.path.join(storage, "%s-%s.json" % (type_id, type_id)), "w") as f:
        json.dump({"type": type_id, "key": type_id, "value": value}, f)


def http(port, method, path, body=None, headers=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers=dict(headers or {}, **{"Content-Type": "application/json"}))
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read(), reply.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers
    except OSError:  # no answer in time (a busy machine): counted by the caller
        return 0, b"", {}


def login(port):
    status, body, headers = http(port, "POST", "/api/identity/login",
                                 {"Login": "admin", "Password": PASSWORD, "Fingerprint": "mixed-load"})
    cookie = re.search(r"refreshToken=([^;]+)", headers.get("Set-Cookie", "")) if status == 200 else None
    if cookie is None:
        return None
    cookie = cookie.group(1)
    return {"Authorization": "Bearer " + json.loads(body)["JwtToken"], "Cookie": "refreshToken=" + cookie}


def rest_loop(port, session_source):
    n = 0
    while not stop.wait(1.0):
        session = session_source()
        n += 1
        status, _, _ = http(port, "PUT", "/api/info/custom_info", {"ApplicationName": "load-%d" % n}, session)
        read, body, _ = http(port, "GET", "/api/info/custom_info", None, session)
        ok = status == 200 and read == 200 and ("load-%d" % n).encode() in body
        bump("writes" if ok else "write_errors")


def element_indices(template):
    """The elements the GUI template shows, by their "ElemIndex" on any of its pages."""
    found = set()

    def walk(node):
        if isinstance(node, dict):
            if isinstance(node.get("ElemIndex"), int):
                found.add(node["ElemIndex"])
            node = list(node.values())
        if isinstance(node, list):
            for child in node:
                walk(child)
    walk(template)
    return sorted(found)


class KeepAlive:
    """One client connection to the REST server, opened again after any failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def get(self, path, session):
        try:
            if self.conn is None:
                self.conn = http_client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.conn.request("GET", path, headers=session)
            reply = self.conn.getresponse()
            body = reply.read()
            if reply.getheader("Connection", "").lower() == "close":
                self.close()
            return reply.status, body
        except (OSError, http_client.HTTPException) as e:
            errors_seen.setdefault(type(e).__name__ + ": " + str(e)[:80], 0)
            self.close()
            return 0, b""

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def processor_paths(elements):
    paths = list(PROCESSOR_DOCUMENTS)
    for index in elements:
        paths += [PROCESSOR + "preset/element/%d/%s" % (index, what) for what in ELEMENT_DOCUMENTS]
    return paths


def processor_loop(port, session_source, paths, pace, first):
    client = KeepAlive(port)
    n = first
    while not stop.wait(pace):
        path = paths[n % len(paths)]
        n += 1
        session = session_source()
        status, _ = client.get(path, session)
        if status == 200:
            bump("processor_reads")
        elif status == 0:
            bump("processor_unanswered")  # a busy machine's time-out: counted, not a fault
        elif status == 401 and session_source() is not session:
            bump("processor_stale_session")  # a fresh login replaced the session on the way
        else:
            bump("processor_errors")
            errors_seen.setdefault("%s: %d" % (path, status), 0)
    client.close()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def send_frame(sock, opcode, payload=b""):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode, 0x80 | len(payload)]) + mask
    sock.sendall(head + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def ws_client(port, session_source, life, abrupt):
    while not stop.is_set():
        session = session_source()
        if session is None:
            stop.wait(1)
            continue
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(("GET /notify HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                          "Authorization: %s\r\nCookie: %s\r\n\r\n" %
                          (port, key, session["Authorization"], session["Cookie"])).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += recv_exact(sock, 1)
            if b" 101 " not in head.split(b"\r\n")[0]:
                raise ConnectionError(head.split(b"\r\n")[0].decode())
            bump("ws_connects")
            until = time.monotonic() + life
            sock.settimeout(1.0)
            while not stop.is_set() and time.monotonic() < until:
                try:
                    b0, b1 = recv_exact(sock, 2)
                except socket.timeout:
                    continue
                sock.settimeout(5.0)
                length = b1 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", recv_exact(sock, 2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", recv_exact(sock, 8))[0]
                payload = recv_exact(sock, length)
                sock.settimeout(1.0)
                opcode = b0 & 0x0F
                if opcode == 9:
                    send_frame(sock, 10, payload[:125])
                elif opcode == 8:
                    raise ConnectionError("closed by the service")
                else:
                    bump("ws_messages")
            if not abrupt:  # an abrupt client drops the connection without a close frame
                send_frame(sock, 8, struct.pack(">H", 1000))
            sock.close()
        except (OSError, ConnectionError, ValueError) as e:
            bump("ws_errors")
            errors_seen.setdefault(type(e).__name__ + ": " + str(e)[:80], 0)
            stop.wait(1)


def panel_loop(port, life, folder):
    script = os.path.join(folder, "panel-script.json")
    steps = []
    for _ in range(1000):
        steps += [{"do": "sleep", "ms": int(life * 1000)}, {"do": "reconnect"}]
    with open(script, "w") as f:
        json.dump(steps, f)
    while not stop.is_set():
        peer = subprocess.Popen([sys.executable, PANEL, "--port", str(port), "--script", script],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in peer.stdout:
            if line.startswith("CONNECTED") or line.startswith("STEP"):
                bump("panel")
            if stop.is_set():
                break
        peer.kill()
        peer.wait()


def rss_kb(pid):
    # The anonymous part (heap, stacks): the file-backed part goes and comes back with the
    # machine's memory pressure.
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return (int(re.search(r"VmRSS:\s+(\d+)", text).group(1)), int(re.search(r"RssAnon:\s+(\d+)", text).group(1)))


def service_pid(launcher_pid, exe_name):
    # The service itself, also when a wrapper (heaptrack) started it.
    for _ in range(100):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % entry) as f:
                    comm = f.read().strip()
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if comm == exe_name[:15] and (int(entry) == launcher_pid or ppid == launcher_pid):
                return int(entry)
        time.sleep(0.1)
    return launcher_pid


def slope_kb_per_minute(samples):
    n = len(samples)
    mt = sum(t for t, _ in samples) / n
    mv = sum(v for _, v in samples) / n
    var = sum((t - mt) ** 2 for t, _ in samples)
    return 0.0 if var == 0 else 60.0 * sum((t - mt) * (v - mv) for t, v in samples) / var


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--warmup", type=float, default=2, help="minutes left out of the fit")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--ws-life", type=float, default=30)
    parser.add_argument("--panel-life", type=float, default=5)
    parser.add_argument("--login-every", type=float, default=60)
    parser.add_argument("--limit-kb", type=float, default=64, help="kB a minute")
    parser.add_argument("--processor-clients", type=int, default=3,
                        help="clients reading the audio processor's documents (0: none)")
    parser.add_argument("--processor-pace", type=float, default=1.0, help="seconds between one client's GETs")
    parser.add_argument("--busy-route", default="",
                        help="only this GET route, looped without a pause, e.g. " + PROCESSOR + "preset/gui_template")
    parser.add_argument("--busy-clients", type=int, default=2)
    parser.add_argument("--plateau-limit-mb", type=float, default=4,
                        help="how far the busy route's plateau may lie above the start")
    parser.add_argument("--wrap", default="", help="a launcher for the service, e.g. heaptrack -o FILE")
    parser.add_argument("--keep", action="store_true", help="keep the service's folder")
    parser.add_argument("--test-mode", action="store_true",
                        help="no audio output: no player, so \"/notify\" carries nothing")
    args = parser.parse_args()
    # A run stopped from outside still stops the service and removes its folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(3))

    folder = tempfile.mkdtemp(prefix="karbis-mixed-load-")
    exe = os.path.join(folder, "karbis-processor")
    shutil.copy(args.exe, exe)
    resources = os.path.join(os.path.dirname(os.path.abspath(args.exe)), "resources")
    if os.path.isdir(resources):
        shutil.copytree(resources, os.path.join(folder, "resources"))
    # The log makes only its own folder under LogFolderPath: without this one it would never
    # open its file and would keep up to a megabyte of records waiting for it.
    os.makedirs(os.path.join(folder, "log"))
    with open(os.path.join(folder, "karbis-processor.log_settings.json"), "w") as f:
        json.dump({"LogFolderPath": os.path.join(folder, "log")}, f)
    storage = os.path.join(folder, "storage")
    os.makedirs(storage)
    rest_port = free_port()
    # The seeded record is the one the service reads: in processor mode, as its own default is.
    write_record(storage, "PlayerParameters", {"PlayerId": "MIXED-LOAD", "ApplicationType": "KarbisProcessor",
                                               "FrontPanelEmuPort": 0,
                                               "RestIpAddr": "127.0.0.1", "RestPort": rest_port})
    write_record(storage, "PlayerCustomParameters", {})
    write_record(storage, "BaseBrainConfig", {"NetworkMonitorEnabled": False})
    write_record(storage, "ServiceSecrets", {"InitialAdminPassword": PASSWORD})

    out_path = os.path.join(folder, "out.txt")
    out = open(out_path, "w")
    command = shlex.split(args.wrap) + [exe, "-v"] + (["-t"] if args.test_mode else [])
    launcher = subprocess.Popen(command, cwd=folder, stdout=out, stderr=subprocess.STDOUT)
    pid = service_pid(launcher.pid, "karbis-processor")
    status = 2
    threads = []
    try:
        panel_port = 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and panel_port == 0:
            m = re.search(r"FrontPanelManager: listening on 127\.0\.0\.1:(\d+)", open(out_path).read())
            panel_port = int(m.group(1)) if m else 0
            time.sleep(0.2)
        # Without the database service a user has one session at a time: every login replaces
        # it, so all clients share the latest one.
        shared = {"session": None}
        while time.monotonic() < deadline and shared["session"] is None:
            shared["session"] = login(rest_port)
            time.sleep(0.5)
        if panel_port == 0 or shared["session"] is None:
            print(open(out_path).read()[-3000:])
            return 2

        def session_source():
            return shared["session"]

        def relogin():
            while not stop.wait(args.login_every):
                fresh = login(rest_port)
                if fresh is not None:
                    shared["session"] = fresh

        # The processor's node is on the programme from the first render; a preset gives it its
        # elements. Its documents are answered once the new chain is the one the routes reach.
        template = None
        while time.monotonic() < deadline and template is None:
            loaded, _, _ = http(rest_port, "PUT", PROCESSOR + "preset/contents", broadcast_preset(), shared["session"])
            if loaded == 200:
                client = KeepAlive(rest_port)
                got, body = client.get(PROCESSOR + "preset/gui_template", shared["session"])
                client.close()
                template = json.loads(body) if got == 200 and len(element_indices(json.loads(body))) > 1 else None
            if template is None:
                time.sleep(0.5)
        if template is None:
            print("the processor did not take the preset: %s" % open(out_path).read()[-3000:])
            return 2
        elements = element_indices(template)
        if args.busy_route:
            for _ in range(args.busy_clients):
                threads.append(threading.Thread(target=processor_loop,
                                                args=(rest_port, session_source, [args.busy_route], 0, 0)))
        else:
            if args.processor_clients > 0:
                paths = processor_paths(elements)
                for i in range(args.processor_clients):
                    threads.append(threading.Thread(
                        target=processor_loop,
                        args=(rest_port, session_source, paths, args.processor_pace, i * len(paths) // args.processor_clients)))
            threads.append(threading.Thread(target=rest_loop, args=(rest_port, session_source)))
            for i in range(args.clients):
                threads.append(threading.Thread(target=ws_client,
                                                args=(rest_port, session_source, args.ws_life, i % 2 == 1)))
            threads.append(threading.Thread(target=panel_loop, args=(panel_port, args.panel_life, folder)))
        threads.append(threading.Thread(target=relogin))
        start_rss, start_anon = rss_kb(pid)
        for t in threads:
            t.daemon = True
            t.start()

        samples = []
        start = time.monotonic()
        print("%s  service pid %d, REST %d, panel %d; %s" % (
            time.strftime("%Y-%m-%d %H:%M"), pid, rest_port, panel_port,
            "busy route %s, %d clients" % (args.busy_route, args.busy_clients) if args.busy_route else
            "processor: %d clients, %d elements, a GET every %.1f s each" % (args.processor_clients, len(elements),
                                                                            args.processor_pace)))
        print("  0.0 min  RSS %7d kB, anonymous %7d kB" % (start_rss, start_anon), flush=True)
        while time.monotonic() - start < args.minutes * 60:
            time.sleep(5)
            t = time.monotonic() - start
            rss, anon = rss_kb(pid)
            samples.append((t, anon))
            if len(samples) % 12 == 0:
                with count_lock:
                    print("%6.1f min  RSS %7d kB, anonymous %7d kB  %s" % (t / 60, rss, anon, json.dumps(counts)),
                          flush=True)
        fitted = [s for s in samples if s[0] >= args.warmup * 60]
        slope = slope_kb_per_minute(fitted) if len(fitted) > 2 else float("nan")
        print("anonymous RSS %d kB at the start of the load, %d kB after warm-up, %d kB at the end, "
              "peak %d kB; slope %.1f kB a minute (limit %.0f)" %
              (start_anon, fitted[0][1] if fitted else 0, samples[-1][1], max(v for _, v in samples), slope,
               args.limit_kb))
        print("load: %s" % json.dumps(counts))
        if errors_seen:
            print("client errors seen: %s" % "; ".join(sorted(errors_seen)))
        if args.busy_route:
            tail = [v for _, v in samples[len(samples) - max(1, len(samples) // 5):]]
            plateau = sum(tail) / len(tail)
            over = (plateau - start_anon) / 1024.0
            print("busy route: anonymous RSS start %d kB, plateau %d kB (%+.1f MB), peak %d kB" %
                  (start_anon, plateau, over, max(v for _, v in samples)))
            ok = counts["processor_reads"] > 0 and counts["processor_errors"] == 0
            status = 0 if ok and over <= args.plateau_limit_mb else 1
            verdict = "a GET of the route failed" if not ok else \
                "plateau near the start" if status == 0 else "plateau far above the start"
            print("%s: %s (limit %.0f MB)" % ("PASS" if status == 0 else "FAIL", verdict, args.plateau_limit_mb))
        else:
            processor_ok = counts["processor_errors"] == 0 and \
                (args.processor_clients == 0 or counts["processor_reads"] > 0)
            status = 0 if slope <= args.limit_kb and counts["writes"] > 0 and processor_ok else 1
            verdict = "no REST write succeeded" if counts["writes"] == 0 else \
                "a processor GET failed" if not processor_ok else \
                "flat after warm-up" if slope <= args.limit_kb else "growing after warm-up"
            print("%s: %s (limit %.0f kB a minute)" % ("PASS" if status == 0 else "FAIL", verdict, args.limit_kb))
    finally:
        stop.set()
        if pid != launcher.pid:  # a wrapper's child does not hear the wrapper's signal
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        launcher.terminate()
        try:
            launcher.wait(timeout=60)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait()
        out.close()
        if args.keep or status == 2:
            print("service folder kept: %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
