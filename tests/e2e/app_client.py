#!/usr/bin/env python3
"""Writes the v2ray configuration an app user makes from the app.json of a pairing bundle.

    app_client.py APP_JSON FOLDER socks PORT [USER_ID]
        a SOCKS5 entry on 127.0.0.1:PORT
    app_client.py APP_JSON FOLDER forward PORT TARGET_PORT
        a plain TCP entry on 127.0.0.1:PORT that always leads to 127.0.0.1:TARGET_PORT on the relay
        (the benchmark's entry: its load tool speaks plain TCP)

The VLESS outbound takes the server, port, user id and TLS settings from app.json's `outbound`
(USER_ID, when given, replaces the id); a CA in `tls.certificate` is written to FOLDER/app-ca.crt
and trusted instead of the system's roots. The configuration goes to FOLDER/v2ray-PORT.json, whose
path is printed.
"""
import json
import sys


def outbound(app, folder, user_id):
    server = app["outbound"]
    tls = {"serverName": server["tls"]["server_name"], "allowInsecure": False}
    if "certificate" in server["tls"]:
        ca = f"{folder}/app-ca.crt"
        with open(ca, "w", encoding="ascii") as f:
            f.write(server["tls"]["certificate"])
        tls.update(disableSystemRoot=True, certificates=[{"usage": "verify", "certificateFile": ca}])
    user = {"id": user_id or server["uuid"], "encryption": "none"}
    return {
        "protocol": "vless",
        "settings": {"vnext": [{"address": server["server"], "port": server["server_port"], "users": [user]}]},
        "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": tls},
    }


def main(argv):
    if len(argv) < 5 or argv[3] not in ("socks", "forward"):
        print(__doc__, file=sys.stderr)
        return 2
    app_file, folder, kind, port = argv[1], argv[2], argv[3], int(argv[4])
    with open(app_file, encoding="utf-8") as f:
        app = json.load(f)
    if kind == "socks":
        user_id = argv[5] if len(argv) > 5 else ""
        inbound = {"protocol": "socks", "listen": "127.0.0.1", "port": port,
                   "settings": {"auth": "noauth", "udp": False}}
    else:
        user_id = ""
        inbound = {"protocol": "dokodemo-door", "listen": "127.0.0.1", "port": port,
                   "settings": {"address": "127.0.0.1", "port": int(argv[5]), "network": "tcp"}}
    config = {"log": {"loglevel": "warning", "access": "none"}, "inbounds": [inbound],
              "outbounds": [outbound(app, folder, user_id)]}
    path = f"{folder}/v2ray-{port}.json"
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f)
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
