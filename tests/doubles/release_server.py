#!/usr/bin/env python3
"""Stand-in for GitHub's release API and its asset downloads, on loopback.

    release_server.py <routes.json> <requests.jsonl>

    release_server.py <routes.json> <requests.tsv>

Listens on 127.0.0.1 at a port the system picks, prints its base address
("http://127.0.0.1:<port>") as the first line of standard output, and serves
until standard input closes (the test that started it has ended) or a time
limit passes. Every request is appended to <requests.tsv> as one line,
"<method> TAB <path> TAB <User-Agent> TAB <Range> TAB <If-Range>", before it
is answered, and once the answer has ended (also when the client went away)
"<path> TAB <status> TAB <body bytes sent>" to <requests.tsv>.sent.

<routes.json> maps a request path to what it answers:
    {"release": {"tag_name": ..., "assets": [<asset>...]}}  release metadata
    {"status": 404} or {"status": 403}                       an API error
    {"file": <asset>}                                        the asset itself
Paths not listed answer 404 with GitHub's JSON body; 403 is GitHub's rate-limit
answer. An <asset> is
    {"name": ..., "zip": [[<entry>, <text>]...]} or {"name": ..., "text": ...}
with optionally
    "stored": true     ZIP entries stored uncompressed (so the size shows)
    "digest": "match" (default), "wrong" or "none"
    "serve": "ok" (default), "404", "truncate" (half the body, then the
             connection closes) or "slow" (the body in small pieces over
             about two seconds)
    "filler": N        N more bytes after the text, 0x20 + (i % 89) for the
                       i-th, so a test can build the same bytes
    "zip_filler": [<entry>, N]  one more ZIP entry of N such bytes
    "throttle": S      the body spread evenly over S seconds
    "drop_after": N    the first answer closes the connection after N bytes
    "stall_after": N   the first "stall_count" (default 1) answers send N
                       bytes and then nothing until the client goes away
    "no_range": true   Range requests are answered with the whole body
Downloads carry a strong ETag (of the body); a Range request "bytes=<from>-"
is answered with 206 and the rest, or 416 when <from> is at or past the end,
and an If-Range that differs from the ETag gets the whole body with 200.
A listed asset's metadata holds name, size, browser_download_url (under
/downloads/ on this server) and, unless "none", digest as "sha256:<hex>".
"""

import hashlib
import http.server
import io
import json
import socket
import sys
import threading
import time
import zipfile

LIFETIME_SECONDS = 300

RATE_LIMIT_MESSAGE = (
    "API rate limit exceeded for 127.0.0.1. (But here's the good news: Authenticated "
    "requests get a higher rate limit. Check out the documentation for more details.)"
)
RATE_LIMIT_DOCS = (
    "https://docs.github.com/rest/overview/resources-in-the-rest-api#rate-limiting"
)
NOT_FOUND_DOCS = "https://docs.github.com/rest/releases/releases#get-a-release-by-tag-name"


def filler(count):
    pattern = bytes(0x20 + (i % 89) for i in range(89))
    return (pattern * (count // 89 + 1))[:count]


def asset_bytes(asset):
    return asset_base_bytes(asset) + filler(asset.get("filler", 0))


def asset_base_bytes(asset):
    if "zip" in asset:
        method = zipfile.ZIP_STORED if asset.get("stored") else zipfile.ZIP_DEFLATED
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", method) as archive:
            for entry, text in asset["zip"]:
                archive.writestr(entry, text)
            if "zip_filler" in asset:
                entry, count = asset["zip_filler"]
                archive.writestr(entry, filler(count))
        return buffer.getvalue()
    return asset["text"].encode("utf-8")


class Routes:
    def __init__(self, config, base):
        self.api = {}
        self.downloads = {}
        for path, answer in config.items():
            if "file" in answer:
                self.downloads[path] = Download(asset_bytes(answer["file"]), answer["file"])
                continue
            if "release" not in answer:
                self.api[path] = (answer["status"], None)
                continue
            release = dict(answer["release"])
            listed = []
            for asset in release.get("assets", []):
                body = asset_bytes(asset)
                download = "/downloads/%d/%s" % (len(self.downloads), asset["name"])
                self.downloads[download] = Download(body, asset)
                entry = {
                    "name": asset["name"],
                    "size": len(body),
                    "browser_download_url": base + download,
                }
                digest = asset.get("digest", "match")
                if digest != "none":
                    hashed = body if digest == "match" else body + b"tampered"
                    entry["digest"] = "sha256:" + hashlib.sha256(hashed).hexdigest()
                listed.append(entry)
            release["assets"] = listed
            self.api[path] = (200, json.dumps(release).encode("utf-8"))


class Download:
    def __init__(self, body, asset):
        self.body = body
        self.serve = asset.get("serve", "ok")
        self.etag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
        self.throttle = asset.get("throttle", 0)
        self.drop_after = asset.get("drop_after")
        self.stall_after = asset.get("stall_after")
        self.stall_count = asset.get("stall_count", 1)
        self.no_range = asset.get("no_range", False)
        self.answers = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.record_lock:
            with open(server.record_path, "a", encoding="utf-8") as record:
                record.write("%s\t%s\t%s\t%s\t%s\n" % (
                    self.command, self.path, self.headers.get("User-Agent", ""),
                    self.headers.get("Range", ""), self.headers.get("If-Range", "")))
        routes = server.routes
        if self.path in routes.downloads:
            download = routes.downloads[self.path]
            if download.serve == "404":
                self.send_json(404, {"message": "Not Found"})
            else:
                self.send_download(download)
            return
        status, body = routes.api.get(self.path, (404, None))
        if status == 200:
            self.send_body(200, "application/json; charset=utf-8", body, "ok")
        elif status == 403:
            self.send_json(403, {"message": RATE_LIMIT_MESSAGE,
                                 "documentation_url": RATE_LIMIT_DOCS},
                           {"X-RateLimit-Limit": "60", "X-RateLimit-Remaining": "0"})
        else:
            self.send_json(status, {"message": "Not Found",
                                    "documentation_url": NOT_FOUND_DOCS,
                                    "status": str(status)})

    def record_sent(self, status, count):
        server = self.server
        with server.record_lock:
            with open(server.record_path + ".sent", "a", encoding="utf-8") as record:
                record.write("%s\t%d\t%d\n" % (self.path, status, count))

    def send_download(self, download):
        with self.server.record_lock:
            answer = download.answers
            download.answers += 1
        body = download.body
        status = 200
        headers = {"ETag": download.etag, "Accept-Ranges": "bytes"}
        wanted = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if wanted.startswith("bytes=") and wanted.endswith("-") and not download.no_range and (
                if_range is None or if_range == download.etag):
            start = int(wanted[len("bytes="):-1])
            if start >= len(body):
                headers["Content-Range"] = "bytes */%d" % len(body)
                self.send_response(416)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.record_sent(416, 0)
                return
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(body) - 1, len(body))
            body = body[start:]
            status = 206
        if download.serve != "ok":
            self.send_body(status, "application/octet-stream", body, download.serve, headers)
            self.record_sent(status, len(body))
            return
        limit = None
        stall = False
        if download.drop_after is not None and answer == 0:
            limit = download.drop_after
            headers["Connection"] = "close"
        elif download.stall_after is not None and answer < download.stall_count:
            limit = download.stall_after
            stall = True
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        sent = 0
        try:
            part = body if limit is None else body[:limit]
            if download.throttle:
                pieces = 40
                step = max(1, -(-len(part) // pieces))
                for start in range(0, len(part), step):
                    self.wfile.write(part[start:start + step])
                    self.wfile.flush()
                    sent += len(part[start:start + step])
                    time.sleep(download.throttle / pieces)
            else:
                view = memoryview(part)
                for start in range(0, len(part), 1 << 20):
                    self.wfile.write(view[start:start + (1 << 20)])
                    sent += len(view[start:start + (1 << 20)])
            self.wfile.flush()
            if stall:
                self.wait_for_client_to_leave()
            if limit is not None:
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        self.record_sent(status, sent)

    def wait_for_client_to_leave(self):
        # Sends nothing more; ends once the client closes its end.
        self.connection.settimeout(0.2)
        deadline = time.time() + LIFETIME_SECONDS
        while time.time() < deadline:
            try:
                if not self.connection.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break

    def send_json(self, status, value, headers=None):
        body = json.dumps(value).encode("utf-8")
        self.send_body(status, "application/json; charset=utf-8", body, "ok", headers)

    def send_body(self, status, content_type, body, serve, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if serve == "truncate":
            self.send_header("Connection", "close")
        self.end_headers()
        if serve == "truncate":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif serve == "slow":
            pieces = 8
            step = max(1, -(-len(body) // pieces))
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(0.25)
        else:
            self.wfile.write(body)


def main():
    routes_path, record_path = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    base = "http://127.0.0.1:%d" % server.server_address[1]
    with open(routes_path, encoding="utf-8") as config:
        server.routes = Routes(json.load(config), base)
    server.record_path = record_path
    server.record_lock = threading.Lock()
    open(record_path, "w").close()
    open(record_path + ".sent", "w").close()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(base, flush=True)

    # Ends when the test closes our standard input (or dies), or at the latest
    # after LIFETIME_SECONDS.
    watcher = threading.Thread(target=sys.stdin.read, daemon=True)
    watcher.start()
    watcher.join(LIFETIME_SECONDS)
    server.shutdown()


if __name__ == "__main__":
    main()
