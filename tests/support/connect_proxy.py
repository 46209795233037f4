#!/usr/bin/python3
"""A CONNECT proxy on 127.0.0.1 for the tests of programs under Wine: it takes
every host name for this machine, prints its port on the first line, and
appends the target of each tunnel ("host:port") to the log file it is given.

    connect_proxy.py LOG
"""
import socket
import sys
import threading


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, log_path):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 8192:
        data = client.recv(1024)
        if not data:
            client.close()
            return
        head += data
    words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
    if len(words) < 2 or words[0] != "CONNECT" or ":" not in words[1]:
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    target = words[1]
    with open(log_path, "a") as log:
        log.write(target + "\n")
    try:
        upstream = socket.create_connection(("127.0.0.1", int(target.rsplit(":", 1)[1])))
    except (OSError, ValueError):
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    rest = head.split(b"\r\n\r\n", 1)[1]
    if rest:
        upstream.sendall(rest)
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main():
    log_path = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
