"""Extraction throughput and p99 latency: one instance against two behind nginx, and what the
Redis stores cost per request (one instance with its stores in memory against one in Redis).

    python3 bench/scale_bench.py [--seconds 20] [--connections 32]

Needs build/nimbrel, redis-server, PostgreSQL, nginx and wrk (scripts/install-deps.sh; wrk:
apt-get install wrk). Prints one line per setup."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scale"))
from cluster import ROOT, cluster, free_port  # noqa: E402

TEXT = ("Договор поставки № 15 от 12.03.2024. Поставщик: ООО «Северный ветер», ИНН 7707083893, в лице "
        "генерального директора Иванова Ивана Ивановича, действующего на основании Устава. Покупатель: "
        "Петрова Анна Сергеевна, паспорт 4608 512903, адрес: г. Москва, ул. Тверская, д. 7, кв. 40, "
        "телефон +7 (912) 345-67-89, e-mail a.petrova@example.ru. ") * 6

NGINX = """
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    upstream nimbrel {{ server 127.0.0.1:{a}; server 127.0.0.1:{b}; keepalive 32; }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 101m;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        location = /api/extract {{ proxy_pass http://nimbrel; proxy_buffering off; proxy_read_timeout 900s; }}
        location / {{ proxy_pass http://nimbrel; }}
    }}
}}
"""


def wrk(base, seconds, connections, workdir):
    script = os.path.join(workdir, "post.lua")
    with open(script, "w", encoding="utf-8") as f:
        body = json.dumps({"text": TEXT, "engine": "none"}, ensure_ascii=False)
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = %s\n'
                % json.dumps(body, ensure_ascii=False))
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", script,
                          base + "/api/extract"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, float(p99.group(1)) * scale, int(errors.group(1)) if errors else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--connections", type=int, default=32)
    args = ap.parse_args()
    for tool in ("wrk", "nginx", "redis-server"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("missing " + tool)
    print("text: %d characters, engine none, %d connections, %d s each" % (len(TEXT), args.connections, args.seconds))
    with cluster() as c:
        memory = c.start_instance("memory", {"NIMBREL_REDIS_URL": "", "NIMBREL_SHARED_DIR": ""})
        rps, p99, err = wrk(memory, args.seconds, args.connections, c.dir)
        print("one instance, stores in memory:   %7.1f req/s  p99 %7.1f ms  errors %d" % (rps, p99, err))
        c.stop_instance("memory")
        a = c.start_instance("a")
        rps1, p991, err = wrk(a, args.seconds, args.connections, c.dir)
        print("one instance, stores in Redis:    %7.1f req/s  p99 %7.1f ms  errors %d" % (rps1, p991, err))
        print("Redis cost per request (1/throughput difference): %.2f ms" % (1000.0 / rps1 - 1000.0 / rps))
        b = c.start_instance("b")
        port = free_port()
        ngdir = os.path.join(c.dir, "nginx")
        os.makedirs(ngdir)
        conf = os.path.join(ngdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX.format(dir=ngdir, a=a.rsplit(":", 1)[1], b=b.rsplit(":", 1)[1], port=port))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-g", "daemon off;"])
        try:
            import time
            time.sleep(0.5)
            rps2, p992, err = wrk("http://127.0.0.1:%d" % port, args.seconds, args.connections, c.dir)
            print("two instances behind nginx:       %7.1f req/s  p99 %7.1f ms  errors %d" % (rps2, p992, err))
        finally:
            nginx.terminate()
            nginx.wait()


if __name__ == "__main__":
    main()
