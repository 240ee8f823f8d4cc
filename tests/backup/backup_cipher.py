#!/usr/bin/env python3
"""Reads and writes backup files with Python's cryptography package, so the
tests check the program's files against code that is not the program's.

  backup_cipher.py decrypt FILE   prints the payload bytes
  backup_cipher.py encrypt        reads payload bytes on stdin, prints a file
The passphrase comes from the environment variable BACKUP_PASSPHRASE.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

FORMAT = "rudodizo-mail-backup-v1"
ITERATIONS = 210000
KEYS = ["format", "iterations", "salt", "nonce", "cipherText", "mac"]


def derive(passphrase, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS)
    return kdf.derive(passphrase.encode("utf-8"))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def decrypt(path, passphrase):
    with open(path, "rb") as f:
        raw = f.read()
    envelope = json.loads(raw.decode("utf-8"))
    if list(envelope) != KEYS:
        sys.exit("keys: %r" % list(envelope))
    if compact(envelope) != raw:
        sys.exit("the file is not compact JSON")
    if envelope["format"] != FORMAT or envelope["iterations"] != ITERATIONS:
        sys.exit("format or iterations")
    salt, nonce, cipher, tag = (base64.b64decode(envelope[k], validate=True)
                                for k in ("salt", "nonce", "cipherText", "mac"))
    if (len(salt), len(nonce), len(tag)) != (16, 12, 16):
        sys.exit("lengths")
    plain = AESGCM(derive(passphrase, salt)).decrypt(nonce, cipher + tag, None)
    if len(plain) != len(cipher):
        sys.exit("cipher text length")
    sys.stdout.buffer.write(plain)


def encrypt(passphrase):
    plain = sys.stdin.buffer.read()
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(passphrase, salt)).encrypt(nonce, plain, None)
    b64 = lambda b: base64.b64encode(b).decode("ascii")
    envelope = {"format": FORMAT, "iterations": ITERATIONS, "salt": b64(salt), "nonce": b64(nonce),
                "cipherText": b64(sealed[:-16]), "mac": b64(sealed[-16:])}
    sys.stdout.buffer.write(compact(envelope))


def main():
    passphrase = os.environ["BACKUP_PASSPHRASE"]
    if sys.argv[1:2] == ["decrypt"] and len(sys.argv) == 3:
        decrypt(sys.argv[2], passphrase)
    elif sys.argv[1:] == ["encrypt"]:
        encrypt(passphrase)
    else:
        sys.exit(__doc__)


main()
