#!/usr/bin/env python3
"""A small protected application for trying the stack: nginx asks vellgard before every request
and passes the token on in the Authorization header.

    GET /            a page with 20 assets (stylesheets, scripts, images) that names the user
    GET /assets/...  the assets
    GET /whoami      the Authorization header received and the token's claims, as JSON

It shows the claims without checking the signature: an application that acts on them verifies
the token first (README, "Verifying the token downstream"). Every request is logged with the
token's user, or "-" without a token. Standard library only: it runs in python:3.11-slim.
"""
import base64
import html
import http.server
import json
import sys

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
ASSETS = ([f"style-{i}.css" for i in range(1, 6)] + [f"script-{i}.js" for i in range(1, 6)] +
          [f"image-{i}.svg" for i in range(1, 11)])


def claims(authorization):
    """The token's claims, unverified, or None."""
    if not authorization or not authorization.startswith("Vexor "):
        return None
    try:
        payload = authorization[len("Vexor "):].split(".")[1]
        return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    except (IndexError, ValueError):
        return None


def page(user):
    links = "".join(f'<link rel="stylesheet" href="/assets/{a}">' for a in ASSETS if a.endswith(".css"))
    scripts = "".join(f'<script src="/assets/{a}"></script>' for a in ASSETS if a.endswith(".js"))
    images = "".join(f'<img src="/assets/{a}" alt="{a}" width="16" height="16">' for a in ASSETS if a.endswith(".svg"))
    return (f'<!DOCTYPE html><html><head><meta charset="utf-8"><title>vellgard demo</title>{links}</head>'
            f'<body><h1>Signed in as <span id="user">{html.escape(user)}</span></h1>'
            f'<p id="scripts"></p>{images}{scripts}</body></html>')


def asset(name):
    if name.endswith(".css"):
        return "text/css", f".{name.split('.')[0]} {{ color: #333; }}\n"
    if name.endswith(".js"):
        return "text/javascript", f'window.loadedScripts = (window.loadedScripts || 0) + 1; // {name}\n'
    return "image/svg+xml", '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="#4a8"/></svg>'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        authorization = self.headers.get("Authorization")
        token = claims(authorization)
        user = token.get("sub", "-") if isinstance(token, dict) else "-"
        print(f"{self.command} {self.path} user={user}", flush=True)
        path = self.path.split("?")[0]
        if path == "/":
            self.answer(200, "text/html; charset=utf-8", page(str(user)))
        elif path == "/whoami":
            self.answer(200, "application/json", json.dumps({"authorization": authorization, "claims": token}))
        elif path.startswith("/assets/") and path[len("/assets/"):] in ASSETS:
            self.answer(200, *asset(path[len("/assets/"):]))
        else:
            self.answer(404, "text/plain; charset=utf-8", "not found\n")

    def answer(self, status, content_type, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):  # one line per request is printed above
        pass


if __name__ == "__main__":
    http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
