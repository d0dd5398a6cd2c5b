#!/usr/bin/python3
"""The far side of the demonstration: TCP and UDP servers on a test address.

Each TCP connection gets an HTTP answer with a fixed body, each UDP datagram
is echoed back. Every connection and datagram is logged as one JSON line
(protocol, port, peer, bytes) so the report can tell what reached this side.
Usage: far_servers.py ADDRESS LOG TCP_PORTS UDP_PORTS BODY_BYTES
"""
import json
import socket
import sys
import threading

address, log_path = sys.argv[1], sys.argv[2]
tcp_ports = [int(p) for p in sys.argv[3].split(",") if p]
udp_ports = [int(p) for p in sys.argv[4].split(",") if p]
body = b"v" * int(sys.argv[5])
lock = threading.Lock()


def log(**record):
    with lock, open(log_path, "a") as out:
        out.write(json.dumps(record) + "\n")


def serve_connection(conn, port, peer):
    received = 0
    try:
        conn.settimeout(20)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        received = len(request)
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        conn.sendall(head + body)
        conn.shutdown(socket.SHUT_WR)
        sent = len(head) + len(body)
    except OSError:
        sent = 0
    finally:
        conn.close()
    log(proto="tcp", port=port, peer=peer[0], received=received, sent=sent)


def serve_tcp(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    while True:
        conn, peer = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, port, peer), daemon=True).start()


def serve_udp(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        data, peer = sock.recvfrom(65535)
        reply = b"echo:" + data
        sock.sendto(reply, peer)
        log(proto="udp", port=port, peer=peer[0], received=len(data), sent=len(reply))


for port in tcp_ports:
    threading.Thread(target=serve_tcp, args=(port,), daemon=True).start()
for port in udp_ports:
    threading.Thread(target=serve_udp, args=(port,), daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
