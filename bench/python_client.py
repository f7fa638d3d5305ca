"""What a user might write instead of qvl-cli: send one request line, print the reply line."""
import socket
import sys

with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
    connection.settimeout(10)
    connection.connect(sys.argv[1])
    connection.sendall(b'{"id":1,"name":"toggle-pause"}\n')
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = connection.recv(8192)
        if not chunk:
            sys.exit(1)
        reply += chunk
sys.stdout.buffer.write(reply)
