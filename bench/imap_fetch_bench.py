# Reference figure for imap_fetch_bench: the same page fetched with Python's
# standard imaplib over implicit TLS, in this process, so its CPU time is its own.
# Usage: imap_fetch_bench.py HOST PORT CAFILE COUNT
# stdin: user, password, then one request a line, "FOLDER ROUNDS"; each is
# answered with one JSON line (per session: CPU and wall seconds, context
# switches) once its rounds are done. An empty line or end of input ends it.
import imaplib
import json
import resource
import ssl
import sys
import time


def cpu_and_switches():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw


def one_round(host, port, context, user, password, folder, count):
    cpu_started, switches_started = cpu_and_switches()
    started = time.perf_counter()
    client = imaplib.IMAP4_SSL(host, port, ssl_context=context)
    client.login(user, password)
    status, data = client.select(folder)
    if status != "OK":
        raise SystemExit("SELECT failed")
    exists = int(data[0])
    status, data = client.fetch("%d:%d" % (max(1, exists - count + 1), exists),
                                "(UID FLAGS INTERNALDATE BODY.PEEK[])")
    if status != "OK":
        raise SystemExit("FETCH failed")
    messages = [part for part in data if isinstance(part, tuple)]
    size = sum(len(part[1]) for part in messages)
    client.logout()
    wall = time.perf_counter() - started
    cpu_ended, switches_ended = cpu_and_switches()
    return cpu_ended - cpu_started, wall, switches_ended - switches_started, len(messages), size


def main():
    host, port, cafile, count = sys.argv[1:5]
    user = sys.stdin.readline().rstrip("\n")
    password = sys.stdin.readline().rstrip("\n")
    context = ssl.create_default_context(cafile=cafile)
    for request in sys.stdin:
        request = request.strip()
        if not request:
            break
        folder, rounds = request.rsplit(" ", 1)
        cpu, wall, switches = [], [], []
        messages = size = 0
        for _ in range(int(rounds)):
            cpu_s, wall_s, switches_n, messages, size = one_round(host, int(port), context, user, password, folder,
                                                                  int(count))
            cpu.append(cpu_s)
            wall.append(wall_s)
            switches.append(switches_n)
        print(json.dumps({"cpu": cpu, "wall": wall, "switches": switches, "messages": messages, "bytes": size}),
              flush=True)


if __name__ == "__main__":
    main()
