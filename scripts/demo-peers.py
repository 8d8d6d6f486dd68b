#!/usr/bin/env python3
"""The outside parties of scripts/demo, all on 127.0.0.1:

  webhook PORT SECRET_FILE OUT      a SOAR's webhook: each POST's body and whether its
                                    HMAC-SHA256 signature holds, one JSON line per delivery in OUT
  ontap PORT CERT KEY LOG           an ONTAP cluster's REST API over TLS, as far as the
                                    collector's check reads it; every request is logged in LOG
  fpolicy PORT SVM_UUID OUT         one ONTAP node's FPolicy channel: handshake, then an NFS user's
                                    burst of renames among benign SMB traffic; OUT gets the counts

Only the standard library; nothing here is part of the product.
"""
import hashlib
import hmac
import http.server
import json
import socket
import ssl
import struct
import sys
import time


def tls_server(server, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def webhook(port, secret_file, out, cert, key):
    secret = open(secret_file, "rb").read().splitlines()[0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
            given = self.headers.get("X-QuorVelmar-Signature", "")
            with open(out, "a") as f:
                f.write(json.dumps({"signature_ok": hmac.compare_digest(expected, given),
                                    "document": json.loads(body)}) + "\n")
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    tls_server(http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler), cert, key).serve_forever()


def ontap(port, cert, key, log):
    answers = {
        "/api/cluster": {"name": "demo-cluster", "version": {"full": "NetApp Release 9.14.1: demo"}},
        "/api/security/accounts": {"records": [{"name": "qv-response", "role": {"name": "qv_responder"}}],
                                   "num_records": 1},
        "/api/security/roles": {"records": [{"name": "qv_responder", "privileges": [
            {"path": "/api/storage/volumes/*/snapshots", "access": "all"},
            {"path": "/api/name-services/name-mappings", "access": "all"}]}], "num_records": 1},
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log, "a") as f:
                f.write(f"GET {self.path}\n")
            answer = answers.get(self.path.split("?")[0])
            self.send_response(200 if answer else 404)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(json.dumps(answer or {"error": {"message": "not in the demo", "code": "4"}}).encode())

        def do_POST(self):
            # Dry run: the collector must never get here.
            with open(log, "a") as f:
                f.write(f"POST {self.path}\n")
            self.send_response(500)
            self.end_headers()

        do_DELETE = do_PATCH = do_POST

        def log_message(self, *args):
            pass

    tls_server(http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler), cert, key).serve_forever()


def frame(kind, body=""):
    payload = (f'<?xml version="1.0"?><Header><NotfType>{kind}</NotfType><ContentLen>{len(body.encode())}'
               f"</ContentLen><DataFormat>XML</DataFormat></Header>")
    if body:
        payload += "\n\n" + body
    data = payload.encode() + b"\0"
    return b'"' + struct.pack(">I", len(data)) + b'"' + data


def read_frame(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the collector closed the channel")
            data += chunk
        return data
    head = exactly(6)
    return exactly(struct.unpack(">I", head[1:5])[0]).decode(errors="replace")


def screen_req(req_id, op, path, user, target=None):
    smb = op.startswith("SMB_")
    element = "".join(p.capitalize() for p in op.split("_")) + "Req"
    kind = "WIN_NAME" if smb else "UNIX_NAME"

    def entry(p):
        return f"<Path><PathNameType>{kind}</PathNameType><PathName>{p.replace('/', chr(92)) if smb else p}</PathName></Path>"
    who = (f"<UsrIdType>WIN_ONLY</UsrIdType><UsrContext><WinSid>{user}</WinSid></UsrContext>" if smb else
           f"<UsrIdType>UNIX_ONLY</UsrIdType><UsrContext><UnixUid>{user}</UnixUid></UsrContext>")
    body = (f'<?xml version="1.0"?><FscreenReq><ReqId>{req_id}</ReqId><ReqType>{op}</ReqType><NotfInfo><{element}>'
            f"<CommonInfo><ProtCommonInfo><ClientIp>10.0.4.{20 if smb else 77}</ClientIp>"
            f"<GenerationTime>{int(time.time() * 1e6)}</GenerationTime>{who}<AccessPath>{entry(path)}</AccessPath>"
            f"<VolMsid>2147484700</VolMsid><FileSize>65536</FileSize><NumHardLnk>1</NumHardLnk><FileType>FILE</FileType>"
            f"</ProtCommonInfo></CommonInfo>")
    if target:
        body += f"<TargetAccessPath>{entry(target)}</TargetAccessPath>"
    return body + f"</{element}></NotfInfo></FscreenReq>"


def fpolicy(port, svm_uuid, out):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(frame("NEGO_REQ", f'<?xml version="1.0"?><Handshake><VsUUID>{svm_uuid}</VsUUID><PolicyName>qv'
                                   "</PolicyName><SessionId>demo-node-1-session</SessionId><ProtVersion><Vers>1.0"
                                   "</Vers><Vers>1.2</Vers><Vers>2.0</Vers></ProtVersion></Handshake>"))
    reply = read_frame(sock)
    chosen = reply.split("<ProtVersion>")[1].split("</ProtVersion>")[0] if "<ProtVersion>" in reply else "?"
    req, renames, office = 0, 0, 0
    # Office traffic on SMB, then an NFS user renaming 400 files to .qvlk in a few seconds.
    for i in range(300):
        req += 1
        office += 1
        op = ("SMB_OPEN", "SMB_WR", "SMB_CLOSE")[i % 3]
        sock.sendall(frame("SCREEN_REQ", screen_req(req, op, f"/projects/plan_{i % 40}.docx", "S-1-5-21-1004-2201")))
    for i in range(400):
        req += 1
        renames += 1
        path = f"/home/build/src/module_{i}.c"
        sock.sendall(frame("SCREEN_REQ", screen_req(req, "NFS_REN", path, "1207", target=path + ".qvlk")))
    sock.sendall(frame("KEEP_ALIVE"))
    time.sleep(0.5)
    sock.close()
    with open(out, "w") as f:
        f.write(f"protocol {chosen}: {req} notifications, {office} SMB office operations and {renames} NFS renames\n")


if __name__ == "__main__":
    verb, args = sys.argv[1], sys.argv[2:]
    if verb == "webhook":
        webhook(int(args[0]), args[1], args[2], args[3], args[4])
    elif verb == "ontap":
        ontap(int(args[0]), args[1], args[2], args[3])
    elif verb == "fpolicy":
        fpolicy(int(args[0]), args[1], args[2])
    else:
        sys.exit(__doc__)
