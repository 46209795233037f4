#!/usr/bin/python3
"""A local RFC 3161 time stamp authority for the signing test: answers each
POSTed time stamp query with `openssl ts -reply`, signed by the given key.

usage: tsa_standin.py <work dir holding tsa.cnf, tsa.pem, tsa.key>
Prints "http://127.0.0.1:<port>" on its first line, then serves until killed.
"""
import http.server
import os
import subprocess
import sys
import tempfile

WORK = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory(dir=WORK) as tmp:
            query_file = os.path.join(tmp, "query.tsq")
            reply_file = os.path.join(tmp, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(WORK, "tsa.cnf"),
                 "-queryfile", query_file, "-out", reply_file],
                cwd=WORK, capture_output=True)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
