#!/usr/bin/python3
"""Stand-in stream server for the internet audio receiver's tests: loopback, port 0, prints
"PORT <n>" and then serves one reply form per request path, the forms a real streaming server
never gives among them. Every stream is bounded (bytes and time); the server ends after 120 s.
With "--file PATH", "/file/<offset>/<rate>" serves that file (announced at that sample rate)
from the byte at <offset> on, as a listener joining a stream there gets it, and then closes."""

import socket
import sys
import threading
import time

BODY = bytes(range(256)) * 8  # 2 KiB of audio stand-in
hits = {}
lock = threading.Lock()
served_file = b""

AUDIO = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n"
FORMS = {
    "/mp3": AUDIO + b"icy-br: 128\r\n\r\n",
    "/icy": b"ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-br: 64\r\n\r\n",
    "/lf": b"HTTP/1.0 200 OK\ncontent-type: audio/mpeg\n\n",
    "/404": b"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>missing</html>",
    "/aac": b"HTTP/1.0 200 OK\r\nContent-Type: audio/aac\r\n\r\n",
    "/caps": b"HTTP/1.0 200 OK\r\nCONTENT-TYPE: Audio/MPEG\r\nIcy-BR: 96\r\n\r\n",
    "/info": AUDIO + b"ice-audio-info: ice-samplerate=48000;ice-bitrate=128;ice-channels=1\r\n\r\n",
    "/info-blanks": AUDIO + b"ice-audio-info: ice-samplerate=48000; ice-bitrate=128; ice-channels=1\r\n\r\n",
    "/noaudio": AUDIO + b"\r\n",
    "/html": b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n",
    "/redirect": b"HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n",
    "/big": AUDIO + b"".join(b"x-filler-%05d: %s\r\n" % (i, b"y" * 100) for i in range(1000)) + b"\r\n",
}


def stream(conn, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.sendall(BODY)
        time.sleep(0.02)


def serve(conn):
    try:
        conn.settimeout(10)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 16384:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        path = request.split(b" ")[1].decode("latin-1") if b" " in request else ""
        with lock:
            hits[path] = hits.get(path, 0) + 1
            hit = hits[path]
        if path == "/flip":
            # A valid stream that ends, then an error page on every later request.
            if hit == 1:
                conn.sendall(AUDIO + b"\r\n" + b"A" * 4000)
            else:
                conn.sendall(b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: audio/mpeg\r\n\r\n"
                             b"<html>error page</html>")
            return
        if path == "/close1":
            # Header only, the stream closed after 1 s.
            conn.sendall(AUDIO + b"\r\n")
            time.sleep(1)
            return
        if path.startswith("/file/"):
            offset, rate = (int(v) for v in path.split("/")[2:4])
            conn.sendall(AUDIO + b"ice-audio-info: ice-samplerate=%d;ice-bitrate=128;ice-channels=2\r\n\r\n" % rate)
            body = served_file[offset:]
            for at in range(0, len(body), 4096):
                conn.sendall(body[at:at + 4096])
                time.sleep(0.005)
            return
        if path.startswith("/exact/"):
            # "/exact/<bytes>/<kbit/s>": exactly that much audio, then the connection stays open
            # (so that no new transfer brings more) until the client goes or 20 s pass.
            size, kbits = (int(v) for v in path.split("/")[2:4])
            conn.sendall(AUDIO + b"icy-br: %d\r\n\r\n" % kbits + b"\xff" * min(size, 1 << 20))
            end = time.monotonic() + 20
            while time.monotonic() < end:
                try:
                    if not conn.recv(4096):
                        break
                except socket.timeout:
                    pass
            return
        form = FORMS.get(path)
        if form is None:
            conn.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
            return
        conn.sendall(form)
        if path not in ("/404", "/redirect"):
            stream(conn, 20)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global served_file
    if len(sys.argv) == 3 and sys.argv[1] == "--file":
        with open(sys.argv[2], "rb") as f:
            served_file = f.read(8 << 20)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    listener.settimeout(1)
    end = time.monotonic() + 120
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
