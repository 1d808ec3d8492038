#!/usr/bin/python3
"""SMTP relay for tests: implicit TLS from the first byte, AUTH PLAIN/LOGIN, on a loopback port.

Each accepted mail is written to OUT/mail-N.json (envelope, greeting name, login, raw message, headers as sent
and as decoded, and every MIME part decoded); every connection adds a line to OUT/connections. Prints
"READY <port>" on stdout once it listens. Runs until killed.

Run with Debian's /usr/bin/python3, which sees python3-aiosmtpd.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import logging
import email.utils
import os
import re
import ssl
import sys
import warnings
from email.header import decode_header, make_header

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--refuse-rcpt", action="append", default=[], help="answer 550 to RCPT TO this address")
    p.add_argument("--only-login", action="store_true", help="offer AUTH LOGIN only")
    return p.parse_args()


def addresses(raw_msg, msg, name):
    """The mailboxes of an address header, display names decoded as RFC 2047 says: white space between adjacent
    encoded words is dropped (the modern parser keeps it inside phrases). The legacy parser refuses domain
    literals; the modern one reads those."""
    raw = raw_msg[name]
    if raw is None:
        return None
    unfolded = re.sub(r"\r?\n(?=[ \t])", "", raw)
    legacy = email.utils.getaddresses([unfolded])
    if legacy and all(a for _, a in legacy):
        return [{"display_name": str(make_header(decode_header(n))), "addr_spec": a} for n, a in legacy]
    return [{"display_name": a.display_name, "addr_spec": a.addr_spec} for a in msg[name].addresses]


def describe(content):
    raw_msg = email.message_from_bytes(content, policy=email.policy.compat32)
    msg = email.message_from_bytes(content, policy=email.policy.default)
    parts = []
    raw_parts = list(raw_msg.get_payload()) if raw_msg.is_multipart() else []
    for i, part in enumerate(msg.iter_parts() if msg.is_multipart() else []):
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type_raw": raw_parts[i]["Content-Type"] if i < len(raw_parts) else None,
            "content_type": part.get_content_type(),
            "content_type_header": str(part["Content-Type"]),
            "charset": part.get_content_charset(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "transfer_encoding": part["Content-Transfer-Encoding"],
            "data_base64": base64.b64encode(payload).decode("ascii"),
        })
    return {
        "raw_headers": [[k, v] for k, v in raw_msg.items()],
        "subject": None if msg["Subject"] is None else str(msg["Subject"]),
        "date": None if msg["Date"] is None else str(msg["Date"]),
        "date_parsed": msg["Date"].datetime is not None if msg["Date"] is not None else False,
        "mime_version": None if msg["MIME-Version"] is None else str(msg["MIME-Version"]),
        "from": addresses(raw_msg, msg, "From"),
        "to": addresses(raw_msg, msg, "To"),
        "reply_to": addresses(raw_msg, msg, "Reply-To"),
        "content_type": msg.get_content_type(),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": parts,
    }


class Handler:
    def __init__(self, out, refused):
        self.out = out
        self.refused = {r.lower() for r in refused}
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "ehlo": session.host_name,
            "login": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None,
            "raw": envelope.content.decode("utf-8", "surrogateescape").encode("utf-8", "replace").decode("utf-8"),
        }
        record.update(describe(envelope.content))
        path = os.path.join(self.out, "mail-%d.json" % self.count)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False, indent=1)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def main():
    # aiosmtpd warns that AUTH runs without STARTTLS: here TLS comes first, which it cannot see.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    args = parse_args()
    os.makedirs(args.out, exist_ok=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        with open(os.path.join(args.out, "auth"), "a") as f:
            f.write("%s %s\n" % (mechanism, "ok" if ok else "denied"))
        # handled=False: let the server answer 535 itself on failure.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    handler = Handler(args.out, args.refuse_rcpt)
    connections = os.path.join(args.out, "connections")
    open(connections, "a").close()

    def factory():
        with open(connections, "a") as f:
            f.write("connect\n")
        # Implicit TLS is not seen as TLS by aiosmtpd, so AUTH must be allowed without STARTTLS.
        return SMTP(handler, hostname="relay.test", authenticator=authenticator, auth_required=True,
                    auth_require_tls=False, auth_exclude_mechanism=["PLAIN"] if args.only_login else None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=args.port, ssl=ctx))
    port = server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
