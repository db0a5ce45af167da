#!/usr/bin/env python3
"""Stand-in for one server of the database service, for tests over loopback.

Speaks the service's JSON-over-TCP framing: a UTF-8 JSON object, one NUL byte, then "att"
attachment bytes. Listens on 127.0.0.1 (port 0 unless --port) and prints

    PORT <n>
    CONTROL <n>

on stdout once both sockets listen. Every message in either direction is written as one JSON
line to the transcript ({"dir": "in"|"out", "conn": n, "msg": {...}} or, for what could not be
read, "raw"), flushed at once.

The scenario file (JSON) sets how the server behaves; every member is optional:

    {"redundancy_mode": "Active",          # what the login reply and the mode result report
     "db_connected": true,
     "keep_alive": {"in_timeout_ms": 10000, "out_timeout_ms": 1000},  # null: not offered
     "login": "accept",                    # or "error" (answered with "error", "login_error_txt")
     "idle_ms": 1000,                      # an "idle" after this much silence; 0: never
     "silent_after_login": false,          # true: sends nothing at all after the login reply
     "block_store": false,                 # true: "create_schedule_block" is kept (see below)
     "replies": {"<request kind>": {"msg": "<result kind>", "members": {...},
                                    "expect": {...}, "att_text": "...",
                                    "delay_ms": 0, "fault": "<fault>", "txt": "..."}}}

Every request kind of the client's operations has a result kind (RESULT_KINDS; "ok" for those
that are only acknowledged), so a rule needs only the reply's members; "msg" names another.
A rule may also be a list of rules, each with "when" (members the request must carry, compared
as "expect" does); the first that fits answers, none fitting gives the plain result. So a day's
blocks are chosen by "datetime_from", a block by its ids.
"expect" lists members the request must carry (objects compared member by member, arrays and
values exactly): each check is written to the transcript as {"dir": "check", "msg": {"msg":
<kind>, "ok": bool, "why": text}}, and a request that fails it is answered with an "error"
whose "txt" says why. "att_text" sends its UTF-8 bytes as the reply's attachment.

With "block_store", a "create_schedule_block" without a rule of its own is kept with a new block
id (7001, 7002, ...) and time stamp 1, answered with both, and then pushed to every connection as
a "block_change_event" "Created" carrying the request's block members unchanged apart from the
id and stamp (so "block_json" keeps the block's "FillerOwnerId" and "FillerBlockId").

"download_file_range" without a rule serves the range of the file under --root ("read_state"
false for a path that leaves the root or cannot be read).

Faults of a reply: "error" (an "error" with "txt"), "wrong_kind" (an "ok" instead, or the kind
"other_msg" names), "none" (no answer at all), "wrong_ack" (the ack names another id),
"reused_msg_id" (the reply takes the request's id as its own), "malformed" (broken JSON first,
then the reply), "huge_att" (announces 4 GB of attachment), "oversize_att" (a file range one
byte longer than asked), "close" (the connection is closed instead of answered).

Requests are answered by kind with fresh ids (posted messages of those kinds too: the client
hands such answers to its owner); "idle" and kinds the server does not know are never
answered, apart from the redundancy kinds the server handles itself
("get_redundancy_mode_request", "change_redundancy_mode_request").

The control socket takes one JSON command per line and answers "ok" or "error ...":
    {"push": {...message...}}           send to every connection (fresh msg_id unless given)
    {"set": {"redundancy_mode": "Standby", "db_connected": false}}
    {"announce_state": true}            send "redundancy_state_changed_event" with the mode
    {"close": true}                     close every connection
    {"replies": {...}}                  replace entries of the reply table (null removes one)

--root names the folder from which files may be served; a path that leaves it is refused.
--cert/--key run every connection over TLS.
"""

import argparse
import itertools
import json
import os
import socket
import ssl
import sys
import threading
import time

MAX_JSON = 16 * 1024 * 1024
MAX_RANGE = 8 * 1024 * 1024

# The result kind of every request of the client's operations; "ok" acknowledges.
RESULT_KINDS = {kind: kind + "_result" for kind in (
    "select_connected_apps", "select_networks", "select_schedules", "create_schedule_block",
    "select_schedule_blocks_info", "can_edit_schedule_block", "select_unique_schedule_elems",
    "select_schedule_zyr_block", "select_schedule_zyr_blocks", "select_zyr_block_stamps",
    "select_zyr_media_elem_stamps", "select_db_modify_elems_over_zyr", "create_schedule_pattern",
    "select_schedule_patterns", "update_schedule_pattern", "insert_or_update_settings",
    "get_settings_time_modify", "select_settings_by_key", "download_file_range",
    "select_db_elems_by_ids", "select_db_elems_from_category_by_cat_ids",
    "select_db_modify_elems_by_categories", "select_db_modify_dates_by_categories",
    "select_auth_users", "select_auth_user_rights", "create_auth_user_jwt_session",
    "find_auth_user_jwt_session", "select_auth_user_jwt_sessions")}
RESULT_KINDS.update({
    "service_settings_msg": "service_settings_result_msg",
    "subscribe_request": "subscribe_result",
    "select_schedule_blocks": "select_schedule_block_result",
    "select_schedule_blocks_by_ids": "select_schedule_block_result",
    "can_edit_schedule_block_request": "can_edit_schedule_block_result",
    "end_edit_schedule_block_request": "end_edit_schedule_block_result",
    "subscribe_elem_play_info_request": "subscribe_elem_play_info_result",
    "insert_or_update_settings_msg": "insert_or_update_settings_result",
    "append_settings_msg": "append_settings_result",
    "is_mync_master_request": "is_mync_master_result",
    "subscribe_settings_changes_request": "subscribe_settings_changes_result",
    "select_db_elems_from_category": "select_db_elems_result",
    "select_db_elems_from_categories": "select_db_elems_result",
    "subscribe_redundancy_state_request": "subscribe_redundancy_state_result",
})
del RESULT_KINDS["insert_or_update_settings"], RESULT_KINDS["can_edit_schedule_block"]
RESULT_KINDS.update({kind: "ok" for kind in (
    "update_customizable_params", "update_dynamic_params", "unsubscribe_request",
    "create_schedule_blocks", "cancel_edit_schedule_block_request", "delete_schedule_block",
    "delete_schedule_pattern", "unsubscribe_elem_play_info_request", "elem_play_log_msg",
    "mult_elem_play_log_msg", "append_logs_msg", "delete_settings",
    "unsubscribe_settings_changes_request", "delete_auth_user_jwt_session", "mail_message",
    "unsubscribe_redundancy_state_request")})


def mismatch(expected, got, path="request"):
    """Why `got` does not carry `expected`, or None."""
    if isinstance(expected, dict):
        if not isinstance(got, dict):
            return "%s: expected an object, got %s" % (path, json.dumps(got))
        for key, value in expected.items():
            if key not in got:
                return "%s.%s missing" % (path, key)
            why = mismatch(value, got[key], path + "." + key)
            if why:
                return why
        return None
    if isinstance(expected, list):
        if not isinstance(got, list) or len(got) != len(expected):
            return "%s: expected %s, got %s" % (path, json.dumps(expected), json.dumps(got))
        for i, (e, g) in enumerate(zip(expected, got)):
            why = mismatch(e, g, "%s[%d]" % (path, i))
            if why:
                return why
        return None
    if expected != got or isinstance(expected, bool) != isinstance(got, bool):
        return "%s: expected %s, got %s" % (path, json.dumps(expected), json.dumps(got))
    return None


class Server:
    def __init__(self, scenario, transcript, root, tls):
        self.scenario = scenario
        self.replies = dict(scenario.get("replies", {}))
        self.mode = scenario.get("redundancy_mode", "Active")
        self.db_connected = bool(scenario.get("db_connected", True))
        self.root = os.path.realpath(root) if root else None
        self.tls = tls
        self.ids = itertools.count(1000000)
        self.lock = threading.Lock()
        self.transcript = open(transcript, "a", encoding="utf-8") if transcript else None
        self.conns = {}
        self.conn_ids = itertools.count(1)
        self.block_ids = itertools.count(7001)
        self.blocks = {}

    def next_id(self):
        with self.lock:
            return next(self.ids)

    def log(self, direction, conn_id, msg=None, raw=None):
        if not self.transcript:
            return
        entry = {"dir": direction, "conn": conn_id, "t": round(time.monotonic(), 3)}
        if msg is not None:
            entry["msg"] = msg
        else:
            entry["raw"] = raw
        with self.lock:
            self.transcript.write(json.dumps(entry, sort_keys=True) + "\n")
            self.transcript.flush()

    def served_path(self, name):
        """The file under the root that a request names, or None when it would leave the root."""
        if not self.root:
            return None
        path = os.path.realpath(os.path.join(self.root, name.lstrip("/")))
        if path != self.root and not path.startswith(self.root + os.sep):
            return None
        return path

    def file_range(self, request):
        """The reply members and attachment of a "download_file_range" served from the root."""
        path = self.served_path(str(request.get("file_path", "")))
        try:
            if path is None:
                raise OSError("outside the root")
            with open(path, "rb") as f:
                total = os.fstat(f.fileno()).st_size
                f.seek(int(request.get("position_from", 0)))
                data = f.read(min(int(request.get("size", 0)), MAX_RANGE))
            return {"read_state": True, "total_file_size": total}, data
        except (OSError, ValueError):
            return {"read_state": False, "total_file_size": 0}, b""

    def broadcast(self, msg):
        with self.lock:
            conns = list(self.conns.values())
        for conn in conns:
            conn.send(dict(msg))

    def close_all(self):
        with self.lock:
            conns = list(self.conns.values())
        for conn in conns:
            conn.close()

    def create_block(self, request):
        """Keeps a created block; the reply members and the "Created" event that follows."""
        block = {k: v for k, v in request.items() if k not in ("msg", "msg_id", "ack_msg_id", "client_id", "att")}
        with self.lock:
            block["block_id"] = next(self.block_ids)
            block["time_stamp"] = 1
            self.blocks[block["block_id"]] = block
        event = {"msg": "block_change_event", "subscriber_id": 1, "block": dict(block), "change_type": "Created"}
        return {"block_id": block["block_id"], "time_stamp": 1}, event

    def state_event(self):
        return {"msg": "redundancy_state_changed_event",
                "redundancy_state": {"self_state": self.mode, "peer_state": "Inactive",
                                     "self_running_state": self.mode if self.mode in ("Standby", "Active") else "Stopped",
                                     "peer_running_state": "Stopped",
                                     "synchronized_flag": False, "failure_flag": False}}


class Connection:
    def __init__(self, server, sock, conn_id):
        self.server = server
        self.sock = sock
        self.id = conn_id
        self.send_lock = threading.Lock()
        self.last_sent = time.monotonic()
        self.logged_in = False
        self.closed = threading.Event()

    def send_bytes(self, data):
        with self.send_lock:
            if self.closed.is_set():
                return
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()
            self.last_sent = time.monotonic()

    def send(self, msg, attachment=b""):
        if self.server.scenario.get("silent_after_login") and self.logged_in:
            return
        msg.setdefault("msg_id", self.server.next_id())
        if attachment:
            msg["att"] = len(attachment)
        self.server.log("out", self.id, msg=msg)
        self.send_bytes(json.dumps(msg).encode("utf-8") + b"\0" + attachment)

    def close(self):
        if self.closed.is_set():
            return
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def idle_loop(self):
        idle_ms = self.server.scenario.get("idle_ms", 1000)
        if not idle_ms:
            return
        while not self.closed.wait(0.05):
            if (time.monotonic() - self.last_sent) * 1000 >= idle_ms:
                self.send({"msg": "idle"})

    def reply(self, request, rule):
        delay = rule.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        fault = rule.get("fault")
        ack = request.get("msg_id", 0)
        kind = request.get("msg")
        if "expect" in rule:
            why = mismatch(rule["expect"], request)
            self.server.log("check", self.id, msg={"msg": kind, "ok": why is None, "why": why or ""})
            if why:
                self.send({"msg": "error", "ack_msg_id": ack, "code": 2, "txt": "request check: " + why})
                return
        if fault == "none":
            return
        if fault == "close":
            self.close()
            return
        if fault == "error":
            self.send({"msg": "error", "ack_msg_id": ack, "code": 1, "txt": rule.get("txt", "failed")})
            return
        if fault == "wrong_kind":
            self.send({"msg": rule.get("other_msg", "ok"), "ack_msg_id": ack})
            return
        msg = {"msg": rule.get("msg", RESULT_KINDS.get(kind, "ok")), "ack_msg_id": ack}
        attachment = rule.get("att_text", "").encode("utf-8")
        if kind == "download_file_range" and "members" not in rule:
            members, attachment = self.server.file_range(request)
            msg.update(members)
            if fault == "oversize_att":
                attachment += b"\0" * (int(request.get("size", 0)) + 1 - len(attachment))
        msg.update(rule.get("members", {}))
        if fault == "wrong_ack":
            msg["ack_msg_id"] = ack + 1 if ack else 1
        elif fault == "reused_msg_id":
            msg["msg_id"] = ack
        elif fault == "malformed":
            broken = b'{"msg": "ok", "msg_id": '
            self.server.log("out", self.id, raw=broken.decode())
            self.send_bytes(broken + b"\0")
        elif fault == "huge_att":
            msg["att"] = 4000000000
            msg["msg_id"] = self.server.next_id()
            self.server.log("out", self.id, msg=msg)
            self.send_bytes(json.dumps(msg).encode("utf-8") + b"\0")
            return
        self.send(msg, attachment)

    def store_block(self, request):
        members, event = self.server.create_block(request)
        reply = {"msg": RESULT_KINDS["create_schedule_block"], "ack_msg_id": request.get("msg_id", 0)}
        reply.update(members)
        self.send(reply)
        self.server.broadcast(event)

    def handle(self, msg):
        kind = msg.get("msg")
        server = self.server
        if kind == "idle":
            return
        if kind == "login":
            if server.scenario.get("login", "accept") == "error":
                self.send({"msg": "error", "ack_msg_id": msg.get("msg_id", 0), "code": 1,
                           "txt": server.scenario.get("login_error_txt", "Login failed")})
                return
            reply = {"msg": "success_login_result", "ack_msg_id": msg.get("msg_id", 0),
                     "server_state": {"redundancy_mode": server.mode, "db_connected": server.db_connected}}
            keep_alive = server.scenario.get("keep_alive")
            if keep_alive is not None:
                reply["keep_alive"] = keep_alive
            self.send(reply)
            self.logged_in = True
            return
        rule = server.replies.get(kind)
        if isinstance(rule, list):
            rule = next((r for r in rule if mismatch(r.get("when", {}), msg) is None), {})
        if rule is None and kind == "get_redundancy_mode_request":
            rule = {"msg": "get_redundancy_mode_result", "members": {"services_control": server.mode}}
        if rule is None and kind == "change_redundancy_mode_request":
            server.mode = msg.get("services_control", server.mode)
            self.send(server.state_event())
            return
        if rule is None and kind == "create_schedule_block" and server.scenario.get("block_store"):
            threading.Thread(target=self.store_block, args=(msg,), daemon=True).start()
            return
        if rule is None and kind in RESULT_KINDS:
            rule = {}
        if rule is None:
            return
        threading.Thread(target=self.reply, args=(msg, rule), daemon=True).start()

    def run(self):
        threading.Thread(target=self.idle_loop, daemon=True).start()
        buffer = b""
        try:
            while not self.closed.is_set():
                data = self.sock.recv(65536)
                if not data:
                    break
                buffer += data
                while True:
                    end = buffer.find(b"\0")
                    if end < 0:
                        if len(buffer) > MAX_JSON:
                            raise ValueError("message too long")
                        break
                    text = buffer[:end]
                    try:
                        msg = json.loads(text.decode("utf-8"))
                    except (ValueError, UnicodeDecodeError):
                        self.server.log("in", self.id, raw=text.decode("utf-8", "replace")[:1000])
                        buffer = buffer[end + 1:]
                        continue
                    att = int(msg.get("att", 0)) if isinstance(msg, dict) else 0
                    if att > MAX_JSON:
                        raise ValueError("attachment too long")
                    if len(buffer) < end + 1 + att:
                        break
                    buffer = buffer[end + 1 + att:]
                    self.server.log("in", self.id, msg=msg)
                    if isinstance(msg, dict):
                        self.handle(msg)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            self.close()
            with self.server.lock:
                self.server.conns.pop(self.id, None)
            self.server.log("closed", self.id, raw="")


def serve(server, listener):
    while True:
        sock, _ = listener.accept()
        if server.tls:
            try:
                sock.settimeout(5)
                sock = server.tls.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
            except (OSError, ssl.SSLError):
                sock.close()
                continue
        conn_id = next(server.conn_ids)
        conn = Connection(server, sock, conn_id)
        with server.lock:
            server.conns[conn_id] = conn
        server.log("accepted", conn_id, raw="")
        threading.Thread(target=conn.run, daemon=True).start()


def control(server, listener):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=control_client, args=(server, sock), daemon=True).start()


def control_client(server, sock):
    with sock, sock.makefile("rwb") as stream:
        for line in stream:
            try:
                command = json.loads(line)
                if "set" in command:
                    changes = command["set"]
                    server.mode = changes.get("redundancy_mode", server.mode)
                    server.db_connected = bool(changes.get("db_connected", server.db_connected))
                for kind, rule in command.get("replies", {}).items():
                    if rule is None:
                        server.replies.pop(kind, None)
                    else:
                        server.replies[kind] = rule
                if "push" in command:
                    server.broadcast(command["push"])
                if command.get("announce_state"):
                    server.broadcast(server.state_event())
                if command.get("close"):
                    server.close_all()
                stream.write(b"ok\n")
            except (ValueError, KeyError, TypeError, AttributeError) as e:
                stream.write(("error %s\n" % e).encode())
            stream.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario")
    parser.add_argument("--transcript")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = Server(scenario, args.transcript, args.root, tls)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    ctl = socket.socket()
    ctl.bind(("127.0.0.1", 0))
    ctl.listen(4)
    threading.Thread(target=control, args=(server, ctl), daemon=True).start()
    print("PORT %d" % listener.getsockname()[1])
    print("CONTROL %d" % ctl.getsockname()[1], flush=True)
    serve(server, listener)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
