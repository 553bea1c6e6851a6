#!/usr/bin/python3
# A stand-in for the cloud instance metadata service (IMDSv2): PUT /latest/api/token hands out a
# token, GET /latest/user-data answers the user data to requests that carry it.
#   imds_stub.py PORTFILE USERDATAFILE MODE
# MODE: ok | notoken (the token request gets 403) | nodata (user data 404) | hang (never answers)
import http.server
import sys
import time

port_file, data_file, mode = sys.argv[1], sys.argv[2], sys.argv[3]
TOKEN = "tok-123"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        if mode == "hang":
            time.sleep(30)
            return
        if self.path != "/latest/api/token" or mode == "notoken":
            return self.reply(403)
        if self.headers.get("X-aws-ec2-metadata-token-ttl-seconds") != "300":
            return self.reply(400)
        self.reply(200, (" " + TOKEN + "\n").encode())

    def do_GET(self):
        if self.path != "/latest/user-data" or mode == "nodata":
            return self.reply(404)
        if self.headers.get("X-aws-ec2-metadata-token") != TOKEN:
            return self.reply(401)
        with open(data_file, "rb") as f:
            self.reply(200, f.read())


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
deadline = time.time() + 60
server.timeout = 0.5
while time.time() < deadline:
    server.handle_request()
