#!/usr/bin/env python3
"""A model hub on 127.0.0.1 for the browser tests: one revision of every repository, with a
configuration, a tokenizer and a weights file of a few megabytes sent slowly enough for the
page's progress bar to move. Prints its port on the first line of standard output."""
import hashlib
import http.server
import json
import random
import re
import sys
import time

REVISION = "4e1b0c5d9a7f3e2b1c0d9e8f7a6b5c4d3e2f1a0b"
WEIGHTS_BYTES = 6_000_000
SEND_SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0

rng = random.Random(7)
FILES = {
    "config.json": json.dumps({"model_type": "qwen3"}).encode(),
    "tokenizer.json": json.dumps({"version": "1.0"}).encode(),
    "model.safetensors": bytes(rng.getrandbits(8) for _ in range(WEIGHTS_BYTES)),
}


def git_blob_id(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def listing(repo: str) -> bytes:
    siblings = []
    for name, data in FILES.items():
        entry = {"rfilename": name, "size": len(data), "blobId": git_blob_id(data)}
        if name.endswith(".safetensors"):
            entry["lfs"] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        siblings.append(entry)
    return json.dumps({"id": repo, "sha": REVISION, "siblings": siblings}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, status, body, ctype="application/octet-stream", slow=False, start=0):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, start + len(body) - 1, start + len(body)))
        self.end_headers()
        pieces = 40 if slow else 1
        step = max(1, len(body) // pieces)
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
            if slow:
                time.sleep(SEND_SECONDS / pieces)

    def do_GET(self):
        m = re.fullmatch(r"/api/models/([^/]+/[^/]+)/revision/[^/?]+(\?.*)?", self.path)
        if m:
            return self.send_bytes(200, listing(m.group(1)), "application/json")
        m = re.fullmatch(r"/[^/]+/[^/]+/resolve/([0-9a-f]+)/(.+)", self.path)
        if m and m.group(1) == REVISION and m.group(2) in FILES:
            data = FILES[m.group(2)]
            start = 0
            rng_header = self.headers.get("Range", "")
            rm = re.fullmatch(r"bytes=(\d+)-", rng_header)
            if rm:
                start = int(rm.group(1))
            return self.send_bytes(206 if start else 200, data[start:], slow=len(data) > 100_000, start=start)
        self.send_bytes(404, b'{"error": "not found"}', "application/json")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
