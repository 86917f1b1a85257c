"""Redis, a PostgreSQL cluster and Nimbrel instances on loopback, for the multi-instance test and
benchmark. Everything lives in one temporary folder and goes with it."""
import contextlib
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NIMBREL = os.path.join(ROOT, "build", "nimbrel")
ADMIN_PASSWORD = "cluster-test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_programs():
    """What this machine lacks for the cluster, or an empty list."""
    missing = []
    if not shutil.which("redis-server"):
        missing.append("redis-server")
    if not glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        missing.append("postgresql")
    if not os.access(NIMBREL, os.X_OK):
        missing.append(NIMBREL)
    return missing


def wait_until(check, what, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


class Cluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nimbrel_cluster_")
        self.procs = []
        self.instances = {}
        self.pg_bin = os.path.dirname(sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))[-1])
        self.as_postgres = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []

    def start_redis(self):
        port = free_port()
        p = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--loglevel", "warning"], stdout=subprocess.DEVNULL)
        self.procs.append(p)
        self.redis_url = "redis://127.0.0.1:%d" % port

        def up():
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        wait_until(up, "redis")

    def start_postgres(self):
        port = free_port()
        pgdir = os.path.join(self.dir, "pg")
        os.mkdir(pgdir)
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres")
            shutil.chown(pgdir, "postgres")
        data = os.path.join(pgdir, "data")
        subprocess.run(self.as_postgres + [os.path.join(self.pg_bin, "initdb"), "-D", data, "-A", "trust",
                                           "-U", "nimbrel", "-E", "UTF8", "--locale=C"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(self.as_postgres + [os.path.join(self.pg_bin, "pg_ctl"), "-D", data, "-l",
                                           os.path.join(pgdir, "log"), "-w", "-o",
                                           "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (port, pgdir),
                                           "start"], check=True, stdout=subprocess.DEVNULL)
        self.pg_data = data
        self.database_url = "postgresql://nimbrel@127.0.0.1:%d/postgres" % port

    def start_instance(self, name, extra_env=None):
        port = free_port()
        shared = os.path.join(self.dir, "shared")
        os.makedirs(shared, exist_ok=True)
        env = dict(os.environ, NIMBREL_PORT=str(port), NIMBREL_HOST="127.0.0.1", NIMBREL_REDIS_URL=self.redis_url,
                   NIMBREL_SHARED_DIR=shared, NIMBREL_DATABASE_URL=self.database_url,
                   NIMBREL_ADMIN_PASSWORD=ADMIN_PASSWORD, NIMBREL_TELEMETRY_URL="")
        env.pop("NIMBREL_DESKTOP", None)
        env.update(extra_env or {})
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        p = subprocess.Popen([NIMBREL, "serve"], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        base = "http://127.0.0.1:%d" % port
        self.instances[name] = (p, base)
        wait_until(lambda: urllib.request.urlopen(base + "/api/progress/ping", timeout=1).status == 200,
                   "instance " + name)
        return base

    def stop_instance(self, name):
        p, _ = self.instances.pop(name)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=20)

    def log(self, name):
        with open(os.path.join(self.dir, name + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if getattr(self, "pg_data", None):
            subprocess.run(self.as_postgres + [os.path.join(self.pg_bin, "pg_ctl"), "-D", self.pg_data, "-m",
                                               "immediate", "stop"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def cluster():
    c = Cluster()
    try:
        c.start_redis()
        c.start_postgres()
        yield c
    finally:
        c.close()


def call(base, path, body=None, headers=None, raw=False):
    data = None
    hdrs = dict(headers or {})
    if body is not None and not isinstance(body, bytes):
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        hdrs.setdefault("Content-Type", "application/json")
    elif body is not None:
        data = body
    req = urllib.request.Request(base + path, data=data, headers=hdrs, method="POST" if data is not None else "GET")
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            payload = r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        payload, status = e.read(), e.code
    if raw:
        return status, payload
    # Long routes stream spaces before their JSON answer.
    return status, json.loads(payload.decode("utf-8").strip() or "null")
