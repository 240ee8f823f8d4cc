#!/usr/bin/env python3
"""Reads messages with Python's email package (policy.default) for the suite's
independent-reader test. For each file named on the command line it prints one
JSON object per line: the subject, the first From mailbox, the attachment
names and the text the record's body comes from, chosen by the record's rule
(the first text/plain part that is not an attachment, else the first
text/html one; a message with neither reads as its first enclosed message)."""

import json
import sys
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser
from email.utils import getaddresses


def clean(text):
    """Lone surrogates (bytes Python could not decode) as U+FFFD."""
    if text is None:
        return None
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate no undecodable byte made
        raw = text.encode("utf-8", "replace")
    return raw.decode("utf-8", "replace")


def text_of(part):
    try:
        return clean(part.get_content())
    except LookupError:
        return "(a charset Python does not know: %s)" % part.get_content_charset()


def body_parts(root):
    found = {"plain": None, "html": None}

    def walk(part, is_root):
        if found["plain"] is not None and found["html"] is not None:
            return
        maintype = part.get_content_maintype()
        if maintype == "multipart" and part.is_multipart():
            for sub in part.get_payload():
                walk(sub, False)
            return
        if maintype == "message" or part.is_multipart():
            return  # an attached message is never the body
        if not is_root and part.get_content_disposition() == "attachment":
            return
        kind = part.get_content_type()
        if kind == "text/plain" and found["plain"] is None:
            found["plain"] = part
        elif kind == "text/html" and found["html"] is None:
            found["html"] = part

    walk(root, True)
    return found["plain"], found["html"]


def first_enclosed(part):
    if part.get_content_maintype() == "message" and part.is_multipart():
        payload = part.get_payload()
        return payload[0] if payload else None
    if part.get_content_maintype() == "multipart" and part.is_multipart():
        for sub in part.get_payload():
            enclosed = first_enclosed(sub)
            if enclosed is not None:
                return enclosed
    return None


def body(message, depth=0):
    plain, html = body_parts(message)
    plain_text = text_of(plain).strip() if plain is not None else ""
    html_text = text_of(html).strip() if html is not None else ""
    if not plain_text and not html_text and depth < 8:
        enclosed = first_enclosed(message)
        if enclosed is not None:
            return body(enclosed, depth + 1)
    return plain_text, html_text


def attachments(part, names=None):
    """Parts whose disposition is attachment; an attached message is one, its own parts are not listed."""
    names = [] if names is None else names
    if part.get_content_maintype() == "multipart" and part.is_multipart():
        for sub in part.get_payload():
            attachments(sub, names)
    elif part.get_content_disposition() == "attachment":
        names.append(clean(part.get_filename()) or "")
    return names


def legacy_name(raw_from):
    """The first From name as Python's legacy RFC 2047 decoder reads it."""
    if raw_from is None:
        return None
    pairs = getaddresses([raw_from])
    if not pairs or not pairs[0][0]:
        return None
    try:
        return clean(str(make_header(decode_header(pairs[0][0]))))
    except Exception:  # a malformed word the legacy decoder refuses
        return None


def read(path):
    with open(path, "rb") as handle:
        data = handle.read()
    message = BytesParser(policy=policy.default).parsebytes(data)
    legacy = BytesParser(policy=policy.compat32).parsebytes(data, headersonly=True)
    out = {"file": path}
    subject = message["subject"]
    out["subject"] = clean(str(subject)) if subject is not None else None
    try:
        mailboxes = message["from"].addresses if message["from"] is not None else ()
    except Exception:
        mailboxes = ()
    out["fromAddress"] = clean(mailboxes[0].addr_spec) if mailboxes else None
    out["fromName"] = clean(mailboxes[0].display_name) if mailboxes else None
    raw_from = legacy["from"]
    out["fromRaw"] = clean(str(raw_from)) if raw_from is not None else None
    out["fromNameLegacy"] = legacy_name(str(raw_from)) if raw_from is not None else None
    out["attachments"] = attachments(message)
    out["plain"], out["html"] = body(message)
    out["defects"] = [type(d).__name__ for d in message.defects]
    return out


def main():
    for path in sys.argv[1:]:
        print(json.dumps(read(path), ensure_ascii=True))


if __name__ == "__main__":
    main()
