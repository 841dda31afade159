"""The forms a secret can be read back in from a text, for tests that count the texts showing one."""
import base64
import json
import re
import urllib.parse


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
