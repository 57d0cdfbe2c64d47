"""What the tests of the shipped binary on port 80 share."""
import socket


def get(path="/docs", timeout=5.0):
    """The raw answer to one HTTP/1.0 GET on 127.0.0.1:80, or None."""
    try:
        with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
            s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            return data
    except OSError:
        return None
