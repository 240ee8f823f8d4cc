# Reference figure for imap_fetch_bench: the same page fetched with Python's
# standard imaplib over implicit TLS. Prints one JSON object on stdout.
# Usage: imap_fetch_bench.py HOST PORT CAFILE FOLDER COUNT ROUNDS  (credentials on stdin: user\npassword\n)
import imaplib
import json
import ssl
import sys
import time


def one_round(host, port, context, user, password, folder, count):
    started = time.perf_counter()
    client = imaplib.IMAP4_SSL(host, port, ssl_context=context)
    connected = time.perf_counter()
    client.login(user, password)
    status, data = client.select(folder)
    if status != "OK":
        raise SystemExit("SELECT failed")
    exists = int(data[0])
    fetch_started = time.perf_counter()
    status, data = client.fetch("%d:%d" % (max(1, exists - count + 1), exists),
                                "(UID FLAGS INTERNALDATE BODY.PEEK[])")
    if status != "OK":
        raise SystemExit("FETCH failed")
    fetched = time.perf_counter()
    messages = [part for part in data if isinstance(part, tuple)]
    size = sum(len(part[1]) for part in messages)
    client.logout()
    return time.perf_counter() - started, connected - started, fetched - fetch_started, len(messages), size


def main():
    host, port, cafile, folder, count, rounds = sys.argv[1:7]
    user = sys.stdin.readline().rstrip("\n")
    password = sys.stdin.readline().rstrip("\n")
    context = ssl.create_default_context(cafile=cafile)
    one_round(host, int(port), context, user, password, folder, int(count))  # warm-up
    seconds, connect, fetch = [], [], []
    messages = size = 0
    for _ in range(int(rounds)):
        elapsed, connect_s, fetch_s, messages, size = one_round(host, int(port), context, user, password, folder,
                                                                int(count))
        seconds.append(elapsed)
        connect.append(connect_s)
        fetch.append(fetch_s)
    print(json.dumps({"seconds": seconds, "connect": connect, "fetch": fetch, "messages": messages, "bytes": size}))


if __name__ == "__main__":
    main()
