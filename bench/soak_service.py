#!/usr/bin/env python3
"""Soak test of the HTTP service on loopback.

Starts `nimbrel serve` on a free 127.0.0.1 port, then for --seconds runs --clients concurrent
extraction loops (engine "none": stage one plus the offline recognizer, no network) while a
second group of threads keeps sending hostile traffic: deep JSON, broken multipart bodies, DOCX
files whose XML expands far beyond their size, requests for hundreds of byte ranges and sockets
that dribble their headers. Reports extractions per second, latency percentiles, how the hostile
requests were answered and the service's peak resident memory (VmHWM).

    python3 bench/soak_service.py [--binary build/nimbrel] [--clients 50] [--seconds 60]
"""
import argparse
import http.client
import io
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

PARAGRAPH = (
    "Общество с ограниченной ответственностью «Северный ветер» (ИНН 7701234567), в лице генерального "
    "директора Кузнецова Петра Алексеевича, действующего на основании устава, и гражданка Соколова Мария "
    "Викторовна, паспорт 45 08 123456, зарегистрированная по адресу: г. Москва, ул. Садовая, д. 5, кв. 12, "
    "тел. +7 916 555-12-34, электронная почта m.sokolova@example.ru, заключили настоящий договор."
)
TEXT = "\n\n".join(PARAGRAPH for _ in range(6))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, data
    finally:
        conn.close()


def multipart(name, content):
    boundary = "soakboundary7e3"
    head = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n"
    ).encode()
    return head + content + f"\r\n--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def expanding_docx(xml_megabytes):
    """A small DOCX whose main part inflates to about xml_megabytes of runs."""
    run = "<w:r><w:t>Иванов Иван Иванович</w:t></w:r>"
    para = "<w:p>" + run * 200 + "</w:p>"
    body = para * max(1, (xml_megabytes * 1024 * 1024) // len(para.encode()))
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(
            "[Content_Types].xml",
            '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            'wordprocessingml.document.main+xml"/></Types>',
        )
        z.writestr(
            "_rels/.rels",
            '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="word/document.xml"/></Relationships>',
        )
        z.writestr("word/document.xml", f'<?xml version="1.0"?><w:document {ns}><w:body>{body}</w:body></w:document>')
    return buf.getvalue()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = []
        self.outcomes = {}

    def add(self, kind, outcome, latency=None):
        with self.lock:
            self.outcomes[(kind, outcome)] = self.outcomes.get((kind, outcome), 0) + 1
            if latency is not None:
                self.latencies.append(latency)


def extraction_loop(port, stop, stats):
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            status, data = request(port, "POST", "/api/extract",
                                   json.dumps({"text": TEXT, "engine": "none"}).encode(),
                                   {"Content-Type": "application/json"})
            body = json.loads(data)
            outcome = "ok" if status == 200 and "session_id" in body else f"{status} {str(body.get('detail'))[:40]}"
            stats.add("extract", outcome, time.monotonic() - t0 if outcome == "ok" else None)
        except Exception as e:  # a refused or dropped connection is a result, not a crash of the bench
            stats.add("extract", f"error {type(e).__name__}")


def hostile_loop(port, stop, stats, docx_bomb):
    deep = ('{"text": ' + "[" * 80000 + "]" * 80000 + ', "engine": "none"}').encode()
    ranges = "bytes=0-" + ",0-" * 300
    n = 0
    while not stop.is_set():
        n += 1
        kind = ("deep-json", "bad-multipart", "docx-bomb", "ranges")[n % 4]
        try:
            if kind == "deep-json":
                status, _ = request(port, "POST", "/api/extract", deep, {"Content-Type": "application/json"})
            elif kind == "bad-multipart":
                status, _ = request(port, "POST", "/api/upload", b"--x\r\nbroken",
                                    {"Content-Type": "multipart/form-data; boundary=x"})
            elif kind == "docx-bomb":
                body, ctype = multipart("bomb.docx", docx_bomb)
                status, _ = request(port, "POST", "/api/upload", body, {"Content-Type": ctype})
            else:
                status, _ = request(port, "GET", "/", headers={"Range": ranges})
            stats.add(kind, str(status))
        except Exception as e:
            stats.add(kind, f"error {type(e).__name__}")


def slow_sockets(port, stop, stats, count):
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /api/progress/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            socks.append(s)
        except OSError:
            stats.add("slow-socket", "connect refused")
    while not stop.is_set():
        for i, s in enumerate(list(socks)):
            try:
                s.sendall(b"X")
            except OSError:
                stats.add("slow-socket", "cut by service")
                socks.remove(s)
                try:
                    socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    socks[-1].sendall(b"GET /api/progress/slow HTTP/1.1\r\n")
                except OSError:
                    pass
        time.sleep(0.5)
    for s in socks:
        s.close()


def memory_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "nimbrel"))
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--hostile-threads", type=int, default=4)
    ap.add_argument("--slow-sockets", type=int, default=50)
    ap.add_argument("--bomb-mb", type=int, default=50, help="uncompressed size of the DOCX bomb's XML")
    args = ap.parse_args()

    port = free_port()
    env = dict(os.environ)
    env.update({
        "NIMBREL_PORT": str(port),
        "NIMBREL_HOST": "127.0.0.1",
        "NIMBREL_TELEMETRY_URL": "",
        "GIGACHAT_CREDENTIALS": "",
        "NIMBREL_HEADER_TIMEOUT_SECONDS": env.get("NIMBREL_HEADER_TIMEOUT_SECONDS", "10"),
    })
    tmp = tempfile.mkdtemp(prefix="nimbrel_soak_")
    env["TMPDIR"] = tmp
    server = subprocess.Popen([args.binary, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if request(port, "GET", "/api/progress/ready", timeout=2)[0] == 200:
                    break
            except OSError:
                time.sleep(0.2)
        else:
            sys.exit("the service did not start")
        base_rss = memory_kb(server.pid, "VmRSS")

        stats, stop = Stats(), threading.Event()
        bomb = expanding_docx(args.bomb_mb)
        threads = [threading.Thread(target=extraction_loop, args=(port, stop, stats)) for _ in range(args.clients)]
        threads += [threading.Thread(target=hostile_loop, args=(port, stop, stats, bomb))
                    for _ in range(args.hostile_threads)]
        threads.append(threading.Thread(target=slow_sockets, args=(port, stop, stats, args.slow_sockets)))
        # Short requests must stay quick while all of that runs.
        probe = []

        def probe_loop():
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    request(port, "GET", "/api/progress/probe", timeout=10)
                    probe.append(time.monotonic() - t0)
                except OSError:
                    probe.append(float("inf"))
                time.sleep(0.2)

        threads.append(threading.Thread(target=probe_loop))
        started = time.monotonic()
        for t in threads:
            t.start()
        peak_rss = 0
        while time.monotonic() - started < args.seconds:
            time.sleep(0.5)
            peak_rss = max(peak_rss, memory_kb(server.pid, "VmRSS"))
            if server.poll() is not None:
                break
        stop.set()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        alive = server.poll() is None

        lat = sorted(stats.latencies)
        ok = len(lat)

        def pct(values, p):
            return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")

        print(f"service alive after soak: {alive}")
        print(f"{args.clients} extraction clients for {elapsed:.1f} s on {os.cpu_count()} cores, "
              f"text {len(TEXT)} characters, engine none")
        print(f"extractions ok: {ok}  ({ok / elapsed:.1f} per second)")
        if lat:
            print(f"extraction latency: median {statistics.median(lat):.3f} s, p99 {pct(lat, 99):.3f} s, "
                  f"max {lat[-1]:.3f} s")
        probe.sort()
        if probe:
            print(f"short route (progress) during soak: {len(probe)} probes, median {statistics.median(probe):.3f} s, "
                  f"p99 {pct(probe, 99):.3f} s, max {probe[-1]:.3f} s")
        print("outcomes:")
        for (kind, outcome), n in sorted(stats.outcomes.items()):
            print(f"  {kind:14s} {outcome:50s} {n}")
        print(f"memory: RSS at start {base_rss / 1024:.0f} MB, peak sampled RSS {peak_rss / 1024:.0f} MB, "
              f"VmHWM {memory_kb(server.pid, 'VmHWM') / 1024:.0f} MB")
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        leftovers = [os.path.join(d, f) for d, _, fs in os.walk(tmp) for f in fs]
        print(f"files left in the temporary folder after exit: {len(leftovers)}")
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
