#!/usr/bin/env python3
"""Writes seed inputs of real size for one fuzz target into a folder.

usage: make_seeds.py <target> <folder>

The committed corpora (fuzz/corpus/) are small, so that the replay tests stay
quick; these are the inputs of the size each target reads in real use, made
the same on every run. Each target's first byte or two pick options, as its
source says; the seeds set them.
"""
import base64
import json
import os
import random
import sys

rng = random.Random(37)


def words(count):
    pool = ["quarterly", "invoice", "meeting", "delivery", "schedule", "report",
            "budget", "tomorrow", "colleagues", "Grüße", "naïve", "über"]
    return " ".join(rng.choice(pool) for _ in range(count))


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def nested_multiparts(levels, boundary=lambda i: "b%d" % i, text="Deep text", line_end="\r\n"):
    head = ["From: Ann <ann@example.org>", "Subject: Nested"]
    raw = line_end.join(head) + line_end
    for i in range(levels):
        b = boundary(i)
        raw += 'Content-Type: multipart/mixed; boundary="%s"%s%s--%s%s' % (b, line_end, line_end, b, line_end)
    raw += "Content-Type: text/plain" + line_end + line_end + text
    for i in reversed(range(levels)):
        raw += line_end + "--" + boundary(i) + "--" + line_end
    return raw


def nested_messages(levels):
    raw = "From: Ann <ann@example.org>\r\nSubject: Nested\r\n"
    for i in range(levels):
        raw += "Content-Type: message/rfc822\r\n\r\nSubject: Level %d\r\n" % (i + 1)
    return raw + "Content-Type: text/plain\r\n\r\nDeep text"


def nested_digests(levels):
    raw = "From: Ann <ann@example.org>\r\nSubject: Digests\r\n"
    for i in range(levels):
        raw += 'Content-Type: multipart/digest; boundary="d%d"\r\n\r\n--d%d\r\n\r\n' % (i, i)
    raw += "Content-Type: text/plain\r\n\r\nDeep text"
    for i in reversed(range(levels)):
        raw += "\r\n--d%d--\r\n" % i
    return raw


def big_message(size, attachments=1):
    text = words(size // 40)
    html = "<html><body>" + "".join("<p>%s</p>" % words(12) for _ in range(size // 300)) + "</body></html>"
    parts = [
        "Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        + text.replace("ü", "=C3=BC").replace("ß", "=C3=9F").replace("ï", "=C3=AF")
        + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--alt--\r\n"
    ]
    for n in range(attachments):
        data = base64.encodebytes(rng.randbytes(size // (4 * attachments) + 1)).decode().replace("\n", "\r\n")
        parts.append('Content-Type: application/pdf; name="report %d.pdf"\r\n'
                     'Content-Disposition: attachment; filename="report %d.pdf"; size=%d\r\n'
                     "Content-Transfer-Encoding: base64\r\n\r\n%s" % (n, n, len(data) * 3 // 4, data))
    body = "".join("--mix\r\n" + p + "\r\n" for p in parts) + "--mix--\r\n"
    return ("From: =?utf-8?q?Ren=C3=A9e?= <renee@sender.test>\r\nTo: a@example.org, \"B, C\" <b@example.org>\r\n"
            "Cc: team: x@example.org, y@example.org;\r\nSubject: =?utf-8?b?" +
            base64.b64encode("Große Übersicht".encode()).decode() + "?=\r\n"
            "Date: Tue, 5 Mar 2024 09:07:00 +0100\r\nMessage-ID: <big@sender.test>\r\n"
            "List-Unsubscribe: <https://example.org/u?id=1>, <mailto:u@example.org?subject=stop>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mix\r\n\r\n" + body)


def many_attachments(count):
    parts = "".join('--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename="%s%d.txt"\r\n\r\n'
                    "file %d\r\n" % (" " * (i % 3) + "x" * (150 + i % 20), i, i) for i in range(count))
    return "Subject: many\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n" + parts + "--m--\r\n"


def html_page(size):
    rows = []
    while sum(len(r) for r in rows) < size:
        rows.append('<tr><td style="padding:8px;color:#333;font-family:Arial" colspan="2">'
                    '<a href="https://example.org/item?id=%d&amp;ref=mail">%s</a>'
                    '<img src="https://img.example.org/p%d.png" alt="item" width="120"></td></tr>'
                    % (len(rows), words(10), len(rows)))
    return ("<!DOCTYPE html><html><head><style>td{color:red}</style><script>alert(1)</script></head><body>"
            "<table>" + "".join(rows) + "</table></body></html>")


def http_head(lines, status="200 OK", extra=""):
    return "HTTP/1.1 " + status + "\r\n" + "".join("X-%d: %d\r\n" % (i % 10, i) for i in range(lines)) + extra


def seeds(target):
    if target == "html_sanitizer":
        return {
            "newsletter": b"\x01" + html_page(100_000).encode(),
            "deep_divs": b"\x00" + ("<div>" * 6000 + "x" + "</div>" * 6000).encode(),
            "deep_tables": b"\x00" + ("<table><tr><td>" * 1500).encode(),
            "many_attributes": b"\x01" + ("<p " + " ".join('a%d="v"' % i for i in range(5000)) + ">x</p>").encode(),
        }
    if target == "http_response_reader":
        chunks = "".join("%x\r\n%s\r\n" % (len(w), w) for w in (words(3) for _ in range(4000))) + "0\r\n\r\n"
        return {
            "head_of_short_lines": b"\x07\x00" + (http_head(8000) + "Content-Length: 2\r\n\r\nok").encode(),
            "head_over_limit": b"\x07\x01" + (http_head(9000) + "\r\n").encode(),
            "many_chunks": b"\x07\x02" + (http_head(3, extra="Transfer-Encoding: chunked\r\n\r\n") + chunks).encode(),
            "sized_body": b"\x07\x03" + (http_head(3, extra="Content-Length: 100000\r\n\r\n") + "b" * 100_000).encode(),
            "interim_heads": b"\x06\x04" + ((http_head(500, "103 Early Hints") + "\r\n") * 20
                                            + http_head(2) + "\r\n").encode(),
        }
    if target == "imap_parser":
        message = crlf(big_message(100_000)).encode()
        lists = "".join('* LIST (\\HasNoChildren) "/" "Folder &AMQ-%d"\r\n' % i for i in range(2000))
        nested = "(" * 200 + '"TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1' + ")" * 200
        return {
            "fetch_literal": b"\x20" + b"* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {%d}\r\n" % len(message) + message
            + b")\r\nA1 OK done\r\n",
            "many_lists": b"\x3f" + lists.encode() + b"A2 OK LIST done\r\n",
            "deep_bodystructure": b"\x05" + ("* 2 FETCH (BODYSTRUCTURE " + nested + ")\r\n").encode(),
            "search": b"\x10" + ("* SEARCH " + " ".join(str(i) for i in range(1, 20000)) + "\r\n").encode(),
        }
    if target in ("mime_mapping", "received_attachments"):
        return {
            "big_mixed": crlf(big_message(100_000, 3)).encode(),
            "nested_60": nested_multiparts(60).encode(),
            "nested_65_lf": nested_multiparts(65, line_end="\n").encode(),
            "nested_messages_70": nested_messages(70).encode(),
            "many_attachments_100": many_attachments(100).encode(),
            "many_attachments_101": many_attachments(101).encode(),
            "long_headers": ("Subject: " + words(2000) + "\r\nReferences: " +
                             " ".join("<r%d@x>" % i for i in range(3000)) + "\r\n\r\nbody").encode(),
        }
    if target == "mime_nesting":
        # The first byte picks the cap (low three bits: 7 is the mail code's 64)
        # and how loosely parameters are read.
        out = {}
        for levels in (63, 64, 65, 66, 120):
            out["multiparts_%d" % levels] = b"\x0f" + nested_multiparts(levels).encode()
        out["same_boundary_70"] = b"\x0f" + nested_multiparts(70, boundary=lambda i: "s").encode()
        out["messages_65"] = b"\x1f" + nested_messages(65).encode()
        out["digests_33"] = b"\x0f" + nested_digests(33).encode()
        out["multiparts_600"] = b"\x0f" + nested_multiparts(600).encode()
        for cap, pick in ((1, 0), (2, 1), (3, 2), (5, 3), (8, 4)):
            out["cap_%d_deeper" % cap] = bytes([pick | 8]) + nested_multiparts(cap + 1, line_end="\n").encode()
            out["cap_%d_within" % cap] = bytes([pick]) + nested_digests((cap + 1) // 2).encode()
        return out
    if target == "graph_message":
        message = {
            "id": "AAMk" + "x" * 100, "subject": words(20),
            "body": {"contentType": "html", "content": html_page(50_000)},
            "from": {"emailAddress": {"name": "Renée", "address": "renee@sender.test"}},
            "toRecipients": [{"emailAddress": {"address": "u%d@example.org" % i}} for i in range(300)],
            "ccRecipients": [{"emailAddress": {"address": " c%d@example.org " % i}} for i in range(100)],
            "replyTo": [{"emailAddress": {"address": "reply@example.org"}}],
            "receivedDateTime": "2024-03-05T09:07:00Z", "isRead": False, "flag": {"flagStatus": "flagged"},
            "internetMessageId": "<m@x>",
            "internetMessageHeaders": [{"name": "X-H%d" % i, "value": words(5)} for i in range(200)],
        }
        return {"big_message.json": json.dumps(message, ensure_ascii=False).encode()}
    if target == "list_unsubscribe":
        many = ", ".join("<https://example.org/u/%d?id=%s>" % (i, "a" * 40) for i in range(100))
        return {"many": (many + ", <mailto:u@example.org?subject=" + "s" * 200 + ">").encode()}
    if target == "mail_settings_discovery":
        servers = "".join('<incomingServer type="imap"><hostname>imap%d.example.org</hostname><port>993</port>'
                          "<socketType>SSL</socketType></incomingServer>" % i for i in range(800))
        xml = ('<?xml version="1.0"?><clientConfig version="1.1"><emailProvider id="example.org">'
               "<domain>example.org</domain>" + servers +
               '<outgoingServer type="smtp"><hostname>smtp.example.org</hostname><port>465</port>'
               "<socketType>SSL</socketType></outgoingServer></emailProvider></clientConfig>")
        return {"many_servers.xml": b"\x00" + xml.encode(), "over_limit.xml": b"\x01" + (xml + " " * 120_000).encode()}
    if target == "smtp_reply":
        reply = "".join("250-%s\r\n" % ("X" * 1000) for _ in range(63)) + "250 done\r\n"
        data = "".join((".%s\r\n" if i % 7 == 0 else "%s\r\n") % words(8) for i in range(1500))
        return {"long_reply": b"\x3f" + reply.encode(), "dotted_data": b"\x10" + data.encode()}
    if target == "backup_envelope":
        envelope = {"format": "rudodizo-mail-backup-v1", "iterations": 210000,
                    "salt": base64.b64encode(rng.randbytes(16)).decode(),
                    "nonce": base64.b64encode(rng.randbytes(12)).decode(),
                    "cipherText": base64.b64encode(rng.randbytes(190_000)).decode(),
                    "mac": base64.b64encode(rng.randbytes(16)).decode()}
        return {"full_size.vrmail": json.dumps(envelope, separators=(",", ":")).encode()}
    if target == "theme_document":
        doc = {"format": "quillet-pro-theme", "version": 1, "name": " Ember ",
               "appearance": {"palette": "mint", "font": "inter", "layout": "cards",
                              "custom": {"background": "#F4F7FC", "surface": "#FFFFFF", "accent": "#AB12CD",
                                         "text": "#182238", "readerBackground": "#FFFFFF", "readerText": "#202B3D",
                                         "bodyFontFamily": "Quilletlora", "textScale": 1.0, "bodySize": 16.0,
                                         "lineHeight": 1.65, "radius": 18.0, "readerWidth": 780.0,
                                         "readerLayout": "paper", "cardStyle": "outlined"}}}
        text = json.dumps(doc, indent=2)
        pad = 65536 - len(text.encode())
        padded = text[:-1] + " " * pad + "}"
        return {"custom.json": text.encode(), "padded_to_64k.json": padded.encode(),
                "one_over.json": (padded[:-1] + " }").encode()}
    if target == "oauth_loopback":
        headers = "".join("X-%d: %s\r\n" % (i, "v" * 60) for i in range(450))
        # "{state}" becomes the receiver's 43-character state: targets of 8,191 and 8,192 characters.
        long_target = "/?state={state}&code=" + "c" * 8134
        return {
            "big_head": b"\x07" + ("GET /?state={state}&code=abc HTTP/1.1\r\nHost: {host}\r\n" + headers
                                   + "\r\n").encode(),
            "head_over_limit": b"\x3f" + ("GET / HTTP/1.1\r\n" + headers * 2 + "\r\n").encode(),
            "target_8191": b"\x00" + ("GET " + long_target + " HTTP/1.1\r\nHost: {host}\r\n\r\n").encode(),
            "target_8192": b"\x00" + ("GET " + long_target + "c HTTP/1.1\r\nHost: {host}\r\n\r\n").encode(),
        }
    if target == "update_feed":
        assets = [{"name": "App-%d-Windows.zip" % i,
                   "browser_download_url": "https://github.com/quillet/quillet-pro/releases/download/v9.%d.0/a.zip" % i,
                   "size": i, "label": words(20)} for i in range(700)]
        release = {"tag_name": "v9.0.0", "prerelease": False, "draft": False, "body": words(2000), "assets": assets}
        text = json.dumps(release, ensure_ascii=False)
        return {"many_assets.json": b"\x00" + text.encode()}
    return {}


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds(target).items():
        with open(os.path.join(folder, "generated-" + name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
