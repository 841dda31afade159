"""tinyproxy (the Debian package tinyproxy-bin, which scripts/install-deps installs) on 127.0.0.1, in the
foreground, asking for one user name and password; its log tells which requests went through it."""
import os
import shutil
import socket
import subprocess
import time


def _free_port() -> int:
    # tinyproxy takes no port 0; a port just freed by the kernel is as close as it gets.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    def __init__(self, directory: str, user: str, password: str) -> None:
        self.directory = directory
        self.user = user
        self.password = password
        self.port = 0
        self.log_path = os.path.join(directory, "tinyproxy.log")
        self._process: subprocess.Popen | None = None

    def __enter__(self) -> "Tinyproxy":
        binary = shutil.which("tinyproxy")
        if binary is None:
            raise RuntimeError("tinyproxy is missing: run scripts/install-deps (it installs tinyproxy-bin)")
        for _attempt in range(5):
            self.port = _free_port()
            config = os.path.join(self.directory, "tinyproxy.conf")
            with open(config, "w") as f:
                f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Connect\n"
                        f"Allow 127.0.0.1\nBasicAuth {self.user} {self.password}\n")
            log = open(self.log_path, "w")
            self._process = subprocess.Popen([binary, "-d", "-c", config], stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self._process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return self
                except OSError:
                    time.sleep(0.02)
            self._stop()  # the port was taken meanwhile, or it did not start: try another
        raise RuntimeError(f"tinyproxy did not start; its log:\n{self.log()}")

    def __exit__(self, *exc) -> None:
        self._stop()

    def _stop(self) -> None:
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None

    def url(self, password: str | None = None) -> str:
        return f"http://{self.user}:{self.password if password is None else password}@127.0.0.1:{self.port}"

    def log(self) -> str:
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def tunnels_to(self, port: int) -> int:
        """How many CONNECT requests to 127.0.0.1:`port` it has received so far."""
        return self.log().count(f"CONNECT 127.0.0.1:{port} ")
