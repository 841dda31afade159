"""What tests of secrets echoed back share: the forms a secret can be read back in from a text, the proxy
variables cleared, a port nobody listens on."""
import base64
import json
import re
import socket
import urllib.parse

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                   "NO_PROXY")


def without_proxy_variables(monkeypatch):
    """Neither the machine's proxies nor its roster: a test sets what it uses."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delenv("NORVANE_SPECS", raising=False)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quoted(text, safe=""):
    return urllib.parse.quote(text, safe=safe)


def basic(user, password):
    return base64.b64encode(f"{user}:{password}".encode()).decode()


def every_form(secret, user=None):
    """Each decodable form of `secret`: as is, percent-encoded (either hex case, `/` kept or not), JSON-escaped,
    and for a URL's password the base64 of `user:password` an `Authorization: Basic` header carries."""
    forms = {secret, json.dumps(secret)[1:-1]}
    for safe in ("", "/"):
        upper = quoted(secret, safe)
        forms |= {upper, re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), upper)}
    if user is not None:
        forms |= {basic(user, secret), basic(user, quoted(secret)), basic(user, secret).rstrip("=")}
    return forms


def shown(text, secret, user=None):
    """The forms of `secret` that `text` holds."""
    return sorted(f for f in every_form(secret, user) if f in text)
