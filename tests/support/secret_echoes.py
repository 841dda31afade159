"""What tests of secrets echoed back share: the forms a secret can be read back in from a text, the proxy
variables cleared, a port nobody listens on, and each source a client takes a secret from."""
import base64
import json
import re
import socket
import urllib.parse

from support import chat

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


# The shared test roster with its base_url given whole, as each case writes it.
ROSTER = chat.ROSTER.replace("{url}/v1", "{url}")
KEY_VARIABLE = "NORVANE_TEST_SECRET_KEY"
KEYED_ROSTER = ROSTER.replace("auth: none", f"env_api_key: {KEY_VARIABLE}")
OAUTH_ROSTER = ROSTER.replace("auth: none", "auth: oauth")
# Secrets with reserved bytes, so that their percent-encoded forms differ from them.
KEY = "sk-live-Q7x/9+k=Zq"
PASSWORD = "Pw7q:x/y@z"  # written percent-encoded in a URL, sent decoded
USER = "alice"


def write_roster(tmp_path, roster, base_url):
    path = tmp_path / "roster.yaml"
    path.write_text(roster.format(url=json.dumps(base_url)))  # a JSON string is a YAML double-quoted scalar
    return str(path)


def user_url(port):
    return f"http://{USER}:{quoted(PASSWORD)}@127.0.0.1:{port}/v1"


# Each source: the configuration of a client that holds the secret, and the name of the header that carries it.
def key_in_config(fake, tmp_path, monkeypatch):
    return {"specs_path": write_roster(tmp_path, KEYED_ROSTER, fake.url + "/v1"),
            "providers": {"fake": {"api_key": KEY}}}, "authorization"


def key_in_environment(fake, tmp_path, monkeypatch):
    monkeypatch.setenv(KEY_VARIABLE, KEY)
    return {"specs_path": write_roster(tmp_path, KEYED_ROSTER, fake.url + "/v1")}, "authorization"


def password_in_roster(fake, tmp_path, monkeypatch):
    return {"specs_path": write_roster(tmp_path, ROSTER, user_url(fake.port))}, "authorization"


def password_in_config(fake, tmp_path, monkeypatch):
    return {"specs_path": write_roster(tmp_path, ROSTER, fake.url + "/v1"),
            "providers": {"fake": {"base_url": user_url(fake.port)}}}, "authorization"


def password_of_the_proxy(fake, tmp_path, monkeypatch):
    # The fake is the proxy: it answers the request meant for a port nobody listens on.
    monkeypatch.setenv("http_proxy", f"http://{USER}:{quoted(PASSWORD)}@127.0.0.1:{fake.port}")
    return {"specs_path": write_roster(tmp_path, ROSTER, f"http://127.0.0.1:{closed_port()}/v1")}, \
        "proxy-authorization"
