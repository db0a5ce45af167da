#!/usr/bin/python3
"""A WebSocket test client for the service's "/notify" path, driven over stdin and stdout.

Two modes:

  --raw: one handshake over a plain socket, exactly as given (the request line, "Host" and the
         --header lines, nothing else). Prints one JSON line {"status", "headers", "body"} and
         exits; headers keep their case and order as a list of [name, value].

  default: a client of Debian's python3-websockets. Connects with the --header lines and the
         --protocol offers, then prints one JSON line per event:
           {"event": "open", "subprotocol": ...}
           {"event": "message", "type": "text"|"binary", "size": n, "hex": ...}  (hex only
               below --hex-limit bytes, else "sha256")
           {"event": "close", "code": n}                 (also after a failed connection: 1006)
           {"event": "error", "text": ...}               (the handshake failed)
         and takes commands, one a line, on stdin:
           text <words>   send a text frame        ping [<words>]   send a ping frame (its pong is reported)
           pause          stop taking messages     resume take them again
                          (websockets then stops reading the socket: its queue holds 2)
           close          send a close frame and end when the server answers it

--tls speaks TLS (wss), not checking the server's certificate (the tests make their own).
--rcvbuf sets the socket's receive buffer before connecting (a small one makes a client that
pauses stall the server's writes soon).
"""

import argparse
import asyncio
import hashlib
import json
import socket
import ssl
import sys
import threading


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def parse_headers(lines):
    out = []
    for line in lines:
        name, _, value = line.partition(":")
        out.append((name.strip(), value.lstrip(" ")))
    return out


def raw_handshake(args):
    host, port = args.host, args.port
    request = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n" % (args.path, host, port)
    for name, value in parse_headers(args.header):
        request += "%s: %s\r\n" % (name, value)
    request += "\r\n"
    with socket.create_connection((host, port), timeout=30) as sock:
        sock.sendall(request.encode("latin-1"))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1]) if lines and len(lines[0].split(" ")) > 1 else 0
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = rest
        while status != 101 and len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                break
            body += chunk
    emit({"status": status, "headers": headers, "body": body[:length].decode("utf-8", "replace")})


async def client(args):
    import websockets
    import websockets.exceptions

    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(commands.put_nowait, line.strip())
        loop.call_soon_threadsafe(commands.put_nowait, "close")

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    sock.connect((args.host, args.port))
    url = "%s://%s:%d%s" % ("wss" if args.tls else "ws", args.host, args.port, args.path)
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
    try:
        ws = await websockets.connect(url, sock=sock, ssl=tls, server_hostname=args.host if tls else None, extra_headers=parse_headers(args.header),
                                      subprotocols=args.protocol or None, ping_interval=None,
                                      max_size=16 << 20, max_queue=2, close_timeout=30,
                                      open_timeout=30)
    except Exception as e:  # the handshake's failure is the result
        emit({"event": "error", "text": "%s: %s" % (type(e).__name__, e)})
        return
    emit({"event": "open", "subprotocol": ws.subprotocol})
    threading.Thread(target=read_stdin, daemon=True).start()

    reading = asyncio.Event()
    reading.set()

    async def receive():
        try:
            while True:
                await reading.wait()
                message = await ws.recv()
                binary = isinstance(message, bytes)
                data = message if binary else message.encode("utf-8")
                event = {"event": "message", "type": "binary" if binary else "text", "size": len(data)}
                if len(data) < args.hex_limit:
                    event["hex"] = data.hex()
                else:
                    event["sha256"] = hashlib.sha256(data).hexdigest()
                emit(event)
        except websockets.exceptions.ConnectionClosed:
            pass
        emit({"event": "close", "code": ws.close_code})

    receiver = asyncio.ensure_future(receive())
    while not receiver.done():
        getter = asyncio.ensure_future(commands.get())
        done, _ = await asyncio.wait({getter, receiver}, return_when=asyncio.FIRST_COMPLETED)
        if getter not in done:
            getter.cancel()
            break
        command = getter.result()
        if command.startswith("text "):
            await ws.send(command[5:])
        elif command.startswith("ping"):
            # "ping <words>" carries the words; the answer is reported as {"event": "pong"}.
            pong = await ws.ping(command[5:].encode() if command.startswith("ping ") else b"")
            pong.add_done_callback(
                lambda f: f.cancelled() or f.exception() or emit({"event": "pong"}))
        elif command == "pause":
            reading.clear()
        elif command == "resume":
            reading.set()
        elif command == "close":
            await ws.close()
            break
    await receiver


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/notify")
    parser.add_argument("--header", action="append", default=[], help="'Name: value', repeated")
    parser.add_argument("--protocol", action="append", default=[], help="an offered protocol, repeated")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--rcvbuf", type=int, default=0)
    parser.add_argument("--hex-limit", type=int, default=4096)
    args = parser.parse_args()
    if args.raw:
        raw_handshake(args)
    else:
        asyncio.run(client(args))


if __name__ == "__main__":
    main()
