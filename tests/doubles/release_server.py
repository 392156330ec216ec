#!/usr/bin/env python3
"""Stand-in for GitHub's release API and its asset downloads, on loopback.

    release_server.py <routes.json> <requests.jsonl>

    release_server.py <routes.json> <requests.tsv>

Listens on 127.0.0.1 at a port the system picks, prints its base address
("http://127.0.0.1:<port>") as the first line of standard output, and serves
until standard input closes (the test that started it has ended) or a time
limit passes. Every request is appended to <requests.tsv> as one line,
"<method> TAB <path> TAB <User-Agent>", before it is answered.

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
A listed asset's metadata holds name, size, browser_download_url (under
/downloads/ on this server) and, unless "none", digest as "sha256:<hex>".
"""

import hashlib
import http.server
import io
import json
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


def asset_bytes(asset):
    if "zip" in asset:
        method = zipfile.ZIP_STORED if asset.get("stored") else zipfile.ZIP_DEFLATED
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", method) as archive:
            for entry, text in asset["zip"]:
                archive.writestr(entry, text)
        return buffer.getvalue()
    return asset["text"].encode("utf-8")


class Routes:
    def __init__(self, config, base):
        self.api = {}
        self.downloads = {}
        for path, answer in config.items():
            if "file" in answer:
                self.downloads[path] = (asset_bytes(answer["file"]),
                                        answer["file"].get("serve", "ok"))
                continue
            if "release" not in answer:
                self.api[path] = (answer["status"], None)
                continue
            release = dict(answer["release"])
            listed = []
            for asset in release.get("assets", []):
                body = asset_bytes(asset)
                download = "/downloads/%d/%s" % (len(self.downloads), asset["name"])
                self.downloads[download] = (body, asset.get("serve", "ok"))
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


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.record_lock:
            with open(server.record_path, "a", encoding="utf-8") as record:
                record.write("%s\t%s\t%s\n" % (
                    self.command, self.path, self.headers.get("User-Agent", "")))
        routes = server.routes
        if self.path in routes.downloads:
            body, serve = routes.downloads[self.path]
            if serve == "404":
                self.send_json(404, {"message": "Not Found"})
            else:
                self.send_body(200, "application/octet-stream", body, serve)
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
