"""A throw-away certificate authority for the tests, made with the openssl command-line tool: a CA, a server
certificate it signs for 127.0.0.1 (and no host name), the CA as a PEM file and as a directory in the
`openssl rehash` layout; and an https proxy on loopback that presents the server certificate."""
import os
import shutil
import socket
import ssl
import subprocess
import threading


class Authority:
    def __init__(self, directory: str) -> None:
        self.directory = directory
        self.ca_file = os.path.join(directory, "ca.pem")
        self.ca_dir = os.path.join(directory, "certs")
        self.server_cert = os.path.join(directory, "server.pem")
        self.server_key = os.path.join(directory, "server.key")

    def server_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.server_cert, self.server_key)
        return context


def make_authority(directory: str) -> Authority:
    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True, timeout=60)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=norvane throw-away test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    authority = Authority(directory)
    os.makedirs(authority.ca_dir)
    shutil.copy(authority.ca_file, os.path.join(authority.ca_dir, "test-ca.pem"))
    openssl("rehash", authority.ca_dir)
    return authority


class TlsProxy:
    """An https proxy on 127.0.0.1 that tunnels every CONNECT, presenting the authority's server certificate."""

    def __init__(self, authority: Authority) -> None:
        self._context = authority.server_context()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self.tunnels = 0

    def __enter__(self) -> "TlsProxy":
        self._acceptor.start()
        return self

    def __exit__(self, *exc) -> None:
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept; closing alone does not
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                s.close()
        self._acceptor.join(timeout=10)

    def _keep(self, s: socket.socket) -> socket.socket:
        with self._lock:
            self._sockets.append(s)
        return s

    def _accept(self) -> None:
        while True:
            try:
                raw, _ = self._listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._tunnel, args=(self._keep(raw),), daemon=True).start()

    def _tunnel(self, raw: socket.socket) -> None:
        try:
            client = self._keep(self._context.wrap_socket(raw, server_side=True))
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            host, port = head.split()[1].decode().rsplit(":", 1)
            upstream = self._keep(socket.create_connection((host, int(port)), timeout=30))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.tunnels += 1
            threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
            self._pipe(client, upstream)
        except (OSError, ssl.SSLError, ValueError):
            pass  # a refused handshake or a closed tunnel: the client sees it

    @staticmethod
    def _pipe(source: socket.socket, sink: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
