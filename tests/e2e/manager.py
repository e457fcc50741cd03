#!/usr/bin/env python3
"""Drives a side's web manager through its JSON API, as the page does.

    manager.py URL STATE_DIR apply
        sign in and apply the saved revision
    manager.py URL STATE_DIR set KEY.PATH=JSON ...
        sign in, change the stored document at each dotted path (list entries by index), save, apply
    manager.py URL STATE_DIR use-certificate FILE
        sign in, import FILE as the proxy's certificate, point the relay's inbound at it, save, apply
    manager.py URL STATE_DIR status
        sign in and print the run state
    manager.py URL STATE_DIR password NEW
        sign in, set the administrator password NEW, and sign in again with it

Sign-in uses the bootstrap token the manager wrote into STATE_DIR, or with `--password PASSWORD`
before the command, that password. Every answer of the last call is
printed as one JSON line {"status": HTTP status, "body": answer}; the exit status is 0 when every
call answered 200, else 1.
"""
import http.client
import json
import sys
import urllib.parse


class Manager:
    def __init__(self, url, state_dir, password=None):
        parts = urllib.parse.urlsplit(url)
        self.origin = f"{parts.scheme}://{parts.netloc}"
        self.host, self.port = parts.hostname, parts.port
        self.cookie = ""
        self.csrf = ""
        self.secret = password
        if self.secret is None:
            with open(f"{state_dir}/bootstrap-token", encoding="ascii") as f:
                self.secret = f.read().strip()

    def call(self, method, target, body=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
        headers = {"Origin": self.origin}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        data = None
        if method == "POST":
            data = json.dumps(body if body is not None else {}).encode()
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, target, body=data, headers=headers)
            answer = connection.getresponse()
            status, text = answer.status, answer.read()
            cookie = answer.getheader("Set-Cookie")
        finally:
            connection.close()
        if cookie:
            self.cookie = cookie.split(";", 1)[0]
        return status, json.loads(text) if text else None

    def login(self):
        self.cookie, self.csrf = "", ""
        status, body = self.call("POST", "/api/login", {"password": self.secret})
        if status == 200:
            self.csrf = body["csrfToken"]
        return status, body


def set_at(document, path, value):
    keys = [int(k) if k.isdigit() else k for k in path.split(".")]
    for key in keys[:-1]:
        document = document[key]
    document[keys[-1]] = value


def save_and_apply(manager, change):
    status, body = manager.call("GET", "/api/config")
    if status != 200:
        return status, body
    config = body["config"]
    change(config)
    status, body = manager.call("POST", "/api/save", {"config": config, "expectedRevision": config["revision"]})
    if status != 200:
        return status, body
    return manager.call("POST", "/api/apply", {"expectedRevision": body["config"]["revision"]})


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    url, state_dir, rest = argv[1], argv[2], argv[3:]
    password = None
    if rest[0] == "--password" and len(rest) > 2:
        password, rest = rest[1], rest[2:]
    command, args = rest[0], rest[1:]
    manager = Manager(url, state_dir, password)
    status, body = manager.login()
    if status == 200:
        if command == "apply":
            _, config = manager.call("GET", "/api/config")
            status, body = manager.call("POST", "/api/apply", {"expectedRevision": config["config"]["revision"]})
        elif command == "set":
            edits = [arg.split("=", 1) for arg in args]
            status, body = save_and_apply(manager, lambda c: [set_at(c, p, json.loads(v)) for p, v in edits])
        elif command == "use-certificate":
            with open(args[0], encoding="ascii") as f:
                status, body = manager.call("POST", "/api/tls", {"kind": "certificate", "content": f.read()})
            if status == 200:
                path = body["file"]
                status, body = save_and_apply(
                    manager, lambda c: set_at(c, "singBox.inbound.tls.certificate_path", path))
        elif command == "status":
            status, body = manager.call("GET", "/api/status")
        elif command == "password" and args:
            status, body = manager.call("POST", "/api/password", {"password": args[0]})
            if status == 200:
                manager.secret = args[0]
                status, body = manager.login()
        else:
            print(__doc__, file=sys.stderr)
            return 2
    print(json.dumps({"status": status, "body": body}, sort_keys=True))
    return 0 if status == 200 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
