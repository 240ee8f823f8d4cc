#!/usr/bin/env python3
"""Writes messages made by Python's own encoders for the independent-reader
test: for each sample of samples.json one through the legacy email.header.Header
API and one through EmailMessage. Usage: make_mail.py <samples.json> <out dir>."""

import json
import os
import sys
from email import policy
from email.header import Header
from email.headerregistry import Address
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formataddr

ATTACHMENT = b"attachment bytes\n"


def legacy(sample):
    message = MIMEMultipart()
    message["Subject"] = Header(sample["subject"], "utf-8")
    message["From"] = formataddr((sample["name"], "sender@example.com"), charset="utf-8")
    message["To"] = "reader@example.com"
    message.attach(MIMEText(sample["body"], "plain", "utf-8"))
    part = MIMEApplication(ATTACHMENT)
    # The form most code using this API writes: encoded words in a quoted parameter.
    part.add_header("Content-Disposition", "attachment", filename=Header(sample["attachment"], "utf-8").encode())
    message.attach(part)
    return message.as_bytes(policy=policy.compat32.clone(linesep="\r\n"))


def modern(sample):
    message = EmailMessage()
    message["Subject"] = sample["subject"]
    message["From"] = Address(display_name=sample["name"], addr_spec="sender@example.com")
    message["To"] = "reader@example.com"
    message.set_content(sample["body"])
    message.add_attachment(ATTACHMENT, maintype="application", subtype="octet-stream", filename=sample["attachment"])
    return message.as_bytes(policy=policy.SMTP)


def main():
    samples_path, out = sys.argv[1], sys.argv[2]
    with open(samples_path, encoding="utf-8") as handle:
        samples = json.load(handle)
    for sample in samples:
        for encoder, make in (("python-header", legacy), ("python-emailmessage", modern)):
            with open(os.path.join(out, f"{encoder}-{sample['id']}.eml"), "wb") as handle:
                handle.write(make(sample))


if __name__ == "__main__":
    main()
