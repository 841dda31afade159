"""What real deployments meet: a private CA named by the trust store variables, proxies from the environment
(their passwords never quoted), compressed replies and streams, and the User-Agent every request carries. The
variables are read when a Client is built, so each test sets them around construction."""
import functools
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

import pytest

import _norvane
from support.chat import PATH, ROSTER, chunk, json_reply, native_error, reply_body, request, stream_request
from support.fake_provider import FakeProvider, _sse_bytes
from support.sanitizers import not_sanitized
from support.tinyproxy import Tinyproxy
from support.tls import TlsProxy, make_authority

# The limits a reply is read under, and a CA file's (src/base/limits.hpp).
MAX_EVENT_BYTES = 32 << 20
MAX_REPLY_BYTES = 128 << 20
MAX_TRUST_FILE_BYTES = 32 << 20

TRUST_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR")
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                   "NO_PROXY")

# The proxy password of these tests, and its user; neither may ever reach an error text.
PROXY_USER = "proxyalice"
PROXY_PASSWORD = "S3CRETPW"


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """No trust store or proxy variable of the machine running the tests gets in."""
    for name in TRUST_VARIABLES + PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delenv("NORVANE_SPECS", raising=False)


def build(monkeypatch, config, **env):
    """A Client built with `env` set, which is then taken away again: what the client uses was read here."""
    with monkeypatch.context() as scoped:
        for name, value in env.items():
            scoped.setenv(name, value)
        return _norvane.Client(json.dumps(config))


def build_error(monkeypatch, config, **env):
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        build(monkeypatch, config, **env)
    return native_error(excinfo)


def roster_file(tmp_path, url):
    path = tmp_path / "roster.yaml"
    path.write_text(ROSTER.format(url=url))
    return str(path)


# -- trust stores ------------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return make_authority(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture(scope="module")
def other_authority(tmp_path_factory):
    """A CA that signed nothing the tests serve."""
    return make_authority(str(tmp_path_factory.mktemp("other-ca")))


@pytest.fixture(scope="module")
def tls_fake(authority):
    with FakeProvider(ssl_context=authority.server_context()) as provider:
        yield provider


@pytest.fixture
def tls_config(tls_fake, tmp_path):
    tls_fake.reset()
    return {"specs_path": roster_file(tmp_path, tls_fake.url)}


REFUSED_ISSUER = "SSL certificate problem: unable to get local issuer certificate"
SYSTEM_STORE_HINT = ("; certificates are verified against the system's CA store: to trust another CA, name its PEM file "
                     "in `SSL_CERT_FILE` or its directory in `SSL_CERT_DIR`")

# (name, variables: {name: value with {file}, {dir}, {empty_dir} for the test CA's paths, {other} for another CA's
#  file}, host, refusal (with the paths, formatted as the variables) or None)
TRUST_CASES = [
    ("system store", {}, "127.0.0.1", REFUSED_ISSUER + SYSTEM_STORE_HINT),
    ("both empty", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, "127.0.0.1", REFUSED_ISSUER + SYSTEM_STORE_HINT),
    # A store without the server's CA: the hint names what was searched instead of the system's store.
    ("SSL_CERT_FILE without the CA", {"SSL_CERT_FILE": "{other}"}, "127.0.0.1",
     REFUSED_ISSUER + "; certificates are verified against `SSL_CERT_FILE` (`{other}`) only, not the system's CA store"),
    ("SSL_CERT_FILE and SSL_CERT_DIR without the CA", {"SSL_CERT_FILE": "{other}", "SSL_CERT_DIR": "{empty_dir}"},
     "127.0.0.1", REFUSED_ISSUER + "; certificates are verified against `SSL_CERT_FILE` (`{other}`) and `SSL_CERT_DIR` "
     "(`{empty_dir}`) only, not the system's CA store"),
    ("SSL_CERT_FILE", {"SSL_CERT_FILE": "{file}"}, "127.0.0.1", None),
    ("SSL_CERT_DIR", {"SSL_CERT_DIR": "{dir}"}, "127.0.0.1", None),
    ("SSL_CERT_DIR, second of two", {"SSL_CERT_DIR": "{empty_dir}:{dir}"}, "127.0.0.1", None),
    ("both", {"SSL_CERT_FILE": "{file}", "SSL_CERT_DIR": "{dir}"}, "127.0.0.1", None),
    ("empty SSL_CERT_FILE, SSL_CERT_DIR", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": "{dir}"}, "127.0.0.1", None),
    ("host-name mismatch", {"SSL_CERT_FILE": "{file}"}, "localhost",
     "SSL: no alternative certificate subject name matches target host name 'localhost'"),
]


@pytest.mark.parametrize("variables, host, refusal", [c[1:] for c in TRUST_CASES], ids=[c[0] for c in TRUST_CASES])
def test_servers_are_verified_against_the_trust_store_variables(
        monkeypatch, tmp_path, authority, other_authority, tls_fake, tls_config, variables, host, refusal):
    (tmp_path / "empty").mkdir()
    paths = {"file": authority.ca_file, "dir": authority.ca_dir, "empty_dir": str(tmp_path / "empty"),
             "other": other_authority.ca_file}
    env = {name: value.format(**paths) for name, value in variables.items()}
    config = {**tls_config, "providers": {"fake": {"base_url": f"https://{host}:{tls_fake.port}/v1"}}}
    client = build(monkeypatch, config, **env)
    tls_fake.script(PATH, json_reply(reply_body("over tls")))
    if refusal is None:
        reply = json.loads(client.chat_completions(request()))
        assert reply["choices"][0]["message"]["content"] == "over tls"
        assert len(tls_fake.requests()) == 1
        return
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert (record["class"], record["status"], record["error"]["code"]) == ("api_connection", None, "connection_error")
    assert record["error"]["message"] == f"network error talking to fake: {refusal.format(**paths)}"
    assert tls_fake.requests() == []


def test_a_client_keeps_the_trust_store_it_was_built_with(monkeypatch, authority, tls_fake, tls_config):
    before = _norvane.Client(json.dumps(tls_config))
    trusting = build(monkeypatch, tls_config, SSL_CERT_FILE=authority.ca_file)  # the variable is gone again
    for client, trusted in ((trusting, True), (before, False)):
        tls_fake.script(PATH, json_reply(reply_body("tls")))
        if trusted:
            assert "tls" in client.chat_completions(request())
        else:
            with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
                client.chat_completions(request())
            assert native_error(excinfo)["error"]["message"] == (
                f"network error talking to fake: {REFUSED_ISSUER}{SYSTEM_STORE_HINT}")


FILE_ADVICE = "; name a PEM file of CA certificates, or unset it to verify servers against the system store"
DIR_ADVICE = ("; name directories of CA certificates in the `openssl rehash` layout, or unset it to verify servers "
              "against the system store")

# (name, variable, path: {missing}, {dir}, {key} for the paths below, the text after the path)
UNUSABLE_TRUST = [
    ("missing file", "SSL_CERT_FILE", "{missing}", ", which cannot be read (No such file or directory)" + FILE_ADVICE),
    ("a directory", "SSL_CERT_FILE", "{dir}", ", which is a directory, not a file" + FILE_ADVICE),
    ("no certificate in it", "SSL_CERT_FILE", "{key}",
     ", which holds no PEM certificate (`-----BEGIN CERTIFICATE-----`)" + FILE_ADVICE),
    ("missing directory", "SSL_CERT_DIR", "{missing}",
     ", which cannot be read as a directory (No such file or directory)" + DIR_ADVICE),
    ("a file", "SSL_CERT_DIR", "{key}", ", which cannot be read as a directory (Not a directory)" + DIR_ADVICE),
]


@pytest.mark.parametrize("variable, path, problem", [c[1:] for c in UNUSABLE_TRUST], ids=[c[0] for c in UNUSABLE_TRUST])
def test_a_trust_store_variable_that_cannot_be_used_fails_the_client(
        monkeypatch, tmp_path, authority, variable, path, problem):
    path = path.format(missing=str(tmp_path / "missing.pem"), dir=authority.ca_dir, key=authority.server_key)
    record = build_error(monkeypatch, {}, **{variable: path})
    assert (record["class"], record["status"], record["error"]["code"]) == ("internal_server", 500, "internal_error")
    assert record["error"]["message"] == (
        f"internal error: the `{variable}` environment variable names `{path}`{problem}")


NOT_A_CERTIFICATE = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGUgYXQgYWxs\n-----END CERTIFICATE-----\n"
NOT_BASE64 = "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n"


def pem_file(path, *blocks):
    with open(path, "w") as f:
        f.write("\n".join(blocks))
    return str(path)


# (name, the file's blocks: "ca" for the test CA, "key" for the server's key, or a block's text; how the problem
#  begins after "which "). OpenSSL refuses a whole file for one bad block, so the build names the block.
BAD_BLOCKS = [
    ("bad block first", [NOT_A_CERTIFICATE, "ca", "ca"], "has a PEM block 1 of 3 that is not a certificate: "),
    ("bad block in the middle", ["ca", NOT_A_CERTIFICATE, "ca"], "has a PEM block 2 of 3 that is not a certificate: "),
    ("bad block last", ["ca", "ca", NOT_A_CERTIFICATE], "has a PEM block 3 of 3 that is not a certificate: "),
    ("a block that is not base64", ["ca", NOT_BASE64], "has a PEM block 2 of 2 that is not well-formed: "),
    ("only a bad certificate", [NOT_A_CERTIFICATE], "has a PEM block 1 of 1 that is not a certificate: "),
]


@pytest.mark.parametrize("blocks, problem", [c[1:] for c in BAD_BLOCKS], ids=[c[0] for c in BAD_BLOCKS])
@pytest.mark.parametrize("variable", TRUST_VARIABLES)
def test_a_trust_store_with_a_block_openssl_cannot_load_fails_the_client(
        monkeypatch, tmp_path, authority, variable, blocks, problem):
    with open(authority.ca_file) as f:
        ca = f.read()
    with open(authority.server_key) as f:
        key = f.read()
    texts = [ca if b == "ca" else key if b == "key" else b for b in blocks]
    if variable == "SSL_CERT_FILE":
        path = pem_file(tmp_path / "bundle.pem", *texts)
        expected = f"the `SSL_CERT_FILE` environment variable names `{path}`, which {problem}"
    else:
        # A directory holds it under a name OpenSSL looks certificates up by, beside the good CA's.
        path = str(tmp_path / "certs")
        shutil.copytree(authority.ca_dir, path, symlinks=True)
        pem_file(tmp_path / "certs" / "0badf00d.0", *texts)
        expected = f"the `SSL_CERT_DIR` environment variable names `{path}`, which holds `0badf00d.0`, which {problem}"
    record = build_error(monkeypatch, {}, **{variable: path})
    assert record["error"]["code"] == "internal_error"
    message = record["error"]["message"]
    advice = FILE_ADVICE if variable == "SSL_CERT_FILE" else DIR_ADVICE
    assert message.startswith(f"internal error: {expected}") and message.endswith(advice)
    if problem.endswith(": "):  # OpenSSL's own reason comes between
        reason = message[len(f"internal error: {expected}"):-len(advice)]
        assert reason and reason != "no reason given" and ";" not in reason


BROKEN_KEY = "-----BEGIN EC PRIVATE KEY-----\nTm90IGEga2V5\n-----END EC PRIVATE KEY-----\n"
UNKNOWN_BLOCK = "-----BEGIN NORVANE NOTE-----\naGVsbG8=\n-----END NORVANE NOTE-----\n"
ENCRYPTED_KEY = ("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                 "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nTm90IGEga2V5\n-----END RSA PRIVATE KEY-----\n")


@pytest.fixture(scope="module")
def ec_key_with_parameters(tmp_path_factory):
    """`openssl ecparam -genkey` output: an `EC PARAMETERS` block, then an `EC PRIVATE KEY`."""
    path = tmp_path_factory.mktemp("ec") / "ec.pem"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out", str(path)], check=True,
                   capture_output=True, timeout=60)
    return path.read_text()


# (name, the block beside the test CA: "pkcs8" for the server's key, "ec" for an EC key with its parameters, or a
#  block's text; the problem after "which " when SSL_CERT_FILE names the file, or None when OpenSSL loads it).
# OpenSSL's reader of CA files skips blocks it does not know and keys it can decode; a directory's entries are
# read for their certificates only, so there every one of these but the broken certificate loads.
TRUST_FILES = [
    ("a PKCS#8 key", "pkcs8", None),
    ("an EC key with its parameters", "ec", None),
    ("an unknown block", UNKNOWN_BLOCK, None),
    ("an encrypted key", ENCRYPTED_KEY, None),
    ("a broken key", BROKEN_KEY, "has a PEM block 2 of 2 that is a `EC PRIVATE KEY` OpenSSL cannot load: "),
    ("a broken certificate", NOT_A_CERTIFICATE, "has a PEM block 2 of 2 that is not a certificate: "),
]


@pytest.mark.parametrize("extra, problem", [c[1:] for c in TRUST_FILES], ids=[c[0] for c in TRUST_FILES])
@pytest.mark.parametrize("variable", TRUST_VARIABLES)
def test_a_trust_file_is_read_as_openssl_reads_it(monkeypatch, tmp_path, authority, tls_fake, tls_config,
                                                  ec_key_with_parameters, variable, extra, problem):
    import ssl
    with open(authority.ca_file) as f:
        ca = f.read()
    with open(authority.server_key) as f:
        block = {"pkcs8": f.read(), "ec": ec_key_with_parameters}.get(extra, extra)
    if variable == "SSL_CERT_FILE":
        path = pem_file(tmp_path / "bundle.pem", ca, block)
        # The ssl module loads a CA file through the same OpenSSL call as curl: its verdict is the same.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if problem is None:
            context.load_verify_locations(path)
        else:
            with pytest.raises(ssl.SSLError):
                context.load_verify_locations(path)
    else:
        # The CA's own entry, under its hashed name, holds the extra block.
        path = str(tmp_path / "certs")
        shutil.copytree(authority.ca_dir, path, symlinks=True)
        pem_file(os.path.join(path, "test-ca.pem"), ca, block)
        if problem is not None and "not a certificate" not in problem:
            problem = None
    if problem is None:
        client = build(monkeypatch, tls_config, **{variable: path})
        tls_fake.script(PATH, json_reply(reply_body("loaded")))
        assert "loaded" in client.chat_completions(request())
        return
    record = build_error(monkeypatch, {}, **{variable: path})
    message = record["error"]["message"]
    named = (f"the `SSL_CERT_FILE` environment variable names `{path}`, which " if variable == "SSL_CERT_FILE" else
             f"the `SSL_CERT_DIR` environment variable names `{path}`, which holds `")
    assert message.startswith(f"internal error: {named}")
    assert problem in message
    reason = message[message.index(problem) + len(problem):message.index("; name ")]
    assert reason and reason != "no reason given"


# A child builds a client naming a CA file on one thread while the main thread waits; with the switch interval
# that long, the main thread runs before the build ends only if the build lets the GIL go.
BUILD_WITHOUT_THE_GIL = r"""
import json, sys, threading
import _norvane
sys.setswitchinterval(1000)
entered = threading.Event()
state = {"built": False}
def build():
    entered.set()
    _norvane.Client(json.dumps({}))
    state["built"] = True
builder = threading.Thread(target=build)
builder.start()
entered.wait()
print(json.dumps({"built_before_the_main_thread_ran": state["built"]}))
builder.join()
"""


def child_env(**variables):
    env = {k: v for k, v in os.environ.items() if k not in TRUST_VARIABLES + PROXY_VARIABLES}
    env.update(variables, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return env


def test_a_client_is_built_without_the_gil(tmp_path, authority):
    # Some thousands of certificates: reading them takes a while, every time in a new process.
    with open("/etc/ssl/certs/ca-certificates.crt", "rb") as system, open(authority.ca_file, "rb") as ca:
        (tmp_path / "bundle.pem").write_bytes(system.read() * 20 + ca.read())
    result = subprocess.run([sys.executable, "-c", BUILD_WITHOUT_THE_GIL], capture_output=True, text=True,
                            timeout=120, env=child_env(SSL_CERT_FILE=str(tmp_path / "bundle.pem")))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"built_before_the_main_thread_ran": False}


# A client built with SSL_CERT_FILE calls once, then its forked child calls on the same client, and on a client
# of its own, built over the same file after the fork.
CALL_IN_A_FORKED_CHILD = r"""
import json, os, sys
import _norvane
client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))
print(json.dumps(json.loads(client.chat_completions(sys.argv[2]))["choices"][0]["message"]["content"]), flush=True)
pid = os.fork()
if pid == 0:
    for caller in (client, _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))):
        try:
            outcome = json.loads(caller.chat_completions(sys.argv[2]))["choices"][0]["message"]["content"]
        except _norvane.NorvaneNativeError as e:
            outcome = json.loads(e.args[0])["error"]["message"]
        print(json.dumps(outcome), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
"""


def test_a_forked_child_verifies_against_the_trust_store_its_client_was_built_with(tmp_path, authority, tls_fake):
    tls_fake.reset()
    tls_fake.script(PATH, json_reply(reply_body("parent")), json_reply(reply_body("child")),
                    json_reply(reply_body("child's own")))
    result = subprocess.run([sys.executable, "-c", CALL_IN_A_FORKED_CHILD, roster_file(tmp_path, tls_fake.url),
                             request()], capture_output=True, text=True, timeout=120,
                            env=child_env(SSL_CERT_FILE=authority.ca_file))
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == ["parent", "child", "child's own"]


@pytest.mark.timeout(60)
def test_an_oversized_trust_file_is_refused_without_being_read(monkeypatch, tmp_path, authority):
    # Sparse: a gigabyte of holes, then the CA; the file is refused by its size.
    path = tmp_path / "huge.pem"
    with open(path, "wb") as f:
        f.seek(1 << 30)
        with open(authority.ca_file, "rb") as ca:
            f.write(ca.read())
    started = time.monotonic()
    record = build_error(monkeypatch, {}, SSL_CERT_FILE=str(path))
    assert time.monotonic() - started < 2, "the file was read"
    assert record["error"]["message"] == (
        f"internal error: the `SSL_CERT_FILE` environment variable names `{path}`, which is larger than "
        f"{MAX_TRUST_FILE_BYTES} bytes, the most norvane reads from a CA file{FILE_ADVICE}")


def test_a_trust_file_at_the_size_limit_is_read(monkeypatch, tmp_path, authority, tls_fake, tls_config):
    # Text around PEM blocks is ignored: the CA, then filler up to exactly the limit.
    with open(authority.ca_file, "rb") as ca:
        pem = ca.read()
    path = tmp_path / "padded.pem"
    path.write_bytes(pem + b"#" * (MAX_TRUST_FILE_BYTES - len(pem)))
    client = build(monkeypatch, tls_config, SSL_CERT_FILE=str(path))
    tls_fake.script(PATH, json_reply(reply_body("at the limit")))
    assert "at the limit" in client.chat_completions(request())


# A child builds a client with a FIFO where a CA file would be, and calls once: neither the build nor the call
# may open the FIFO, which would wait for a writer that never comes.
BUILD_AND_CALL = r"""
import json, sys
import _norvane
try:
    client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))
    client.chat_completions(sys.argv[2])
    print(json.dumps({"built": True, "error": None}))
except _norvane.NorvaneNativeError as e:
    print(json.dumps({"built": "client" in dir(), "error": json.loads(e.args[0])}))
"""

# (name, variable, the FIFO's path relative to the variable's value: "" for the value itself, the text after
#  "names `<value>`, which ")
FIFOS = [
    ("SSL_CERT_FILE", "SSL_CERT_FILE", "", "is not a regular file" + FILE_ADVICE),
    ("hashed name in SSL_CERT_DIR", "SSL_CERT_DIR", "abcdef01.0",
     "holds `abcdef01.0`, which is not a regular file, named as OpenSSL looks certificates up" + DIR_ADVICE),
]


@pytest.mark.parametrize("variable, name, problem", [c[1:] for c in FIFOS], ids=[c[0] for c in FIFOS])
def test_a_fifo_in_the_trust_store_fails_the_build_without_being_opened(
        tmp_path, authority, tls_fake, variable, name, problem):
    if name:
        value = str(tmp_path / "certs")
        shutil.copytree(authority.ca_dir, value, symlinks=True)
        os.mkfifo(os.path.join(value, name))
    else:
        value = str(tmp_path / "ca.fifo")
        os.mkfifo(value)
    result = subprocess.run([sys.executable, "-c", BUILD_AND_CALL, roster_file(tmp_path, tls_fake.url), request()],
                            capture_output=True, text=True, timeout=60, env=child_env(**{variable: value}))
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert not outcome["built"]
    assert outcome["error"]["error"]["message"] == (
        f"internal error: the `{variable}` environment variable names `{value}`, which {problem}")


def test_entries_of_a_trust_directory_openssl_never_opens_are_left_alone(monkeypatch, tmp_path, authority, tls_fake,
                                                                         tls_config):
    # Under names OpenSSL never looks up: a FIFO, a directory, a file that is no certificate.
    certs = tmp_path / "certs"
    shutil.copytree(authority.ca_dir, certs, symlinks=True)
    os.mkfifo(certs / "README.fifo")
    (certs / "abcdef01.x").mkdir()
    (certs / "ABCDEF01.0").write_text("not a certificate")
    client = build(monkeypatch, tls_config, SSL_CERT_DIR=str(certs))
    tls_fake.script(PATH, json_reply(reply_body("dir")))
    assert "dir" in client.chat_completions(request())


def test_an_unusable_directory_among_several_is_named(monkeypatch, tmp_path, authority):
    missing = str(tmp_path / "gone")
    record = build_error(monkeypatch, {}, SSL_CERT_DIR=f"{authority.ca_dir}::{missing}")
    assert record["error"]["message"] == (
        f"internal error: the `SSL_CERT_DIR` environment variable names `{missing}`, which cannot be read as a "
        f"directory (No such file or directory){DIR_ADVICE}")


# -- proxies -----------------------------------------------------------------------------------------------------

PERCENT_HINT = "; in a user name or password, write `@` as `%40`, `:` as `%3A` and `/` as `%2F`"

# (name, variable, value, reason)
MALFORMED_PROXIES = [
    ("unsupported scheme", "http_proxy", f"socks9://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:18889",
     "its scheme `socks9` is none of http, https, socks4, socks4a, socks5 and socks5h"),
    ("@ in the password", "https_proxy", f"http://{PROXY_USER}:S3C@RETPW@127.0.0.1:3128",
     "its host name is not valid" + PERCENT_HINT),
    ("/ in the password", "HTTPS_PROXY", f"http://{PROXY_USER}:S3C/RETPW@127.0.0.1:3128",
     "its port is not a number from 1 to 65535" + PERCENT_HINT),
    ("port out of range", "all_proxy", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:99999",
     "its port is not a number from 1 to 65535" + PERCENT_HINT),
    ("port zero", "ALL_PROXY", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:0",
     "its port is not a number from 1 to 65535"),
    ("no host", "http_proxy", f"http://{PROXY_USER}:{PROXY_PASSWORD}@:3128", "it names no host" + PERCENT_HINT),
    ("space in the user name", "https_proxy", f"http://proxy alice:{PROXY_PASSWORD}@127.0.0.1:3128",
     "its user name or password holds a character that must be percent-encoded" + PERCENT_HINT),
    ("scheme guessed from the host", "http_proxy", "ftp.corp.example:3128",
     "its scheme `ftp` is none of http, https, socks4, socks4a, socks5 and socks5h (written without one, the scheme "
     "is guessed from the host name: write `http://` first)"),
]


@pytest.mark.parametrize("variable, value, reason", [c[1:] for c in MALFORMED_PROXIES],
                         ids=[c[0] for c in MALFORMED_PROXIES])
def test_a_proxy_variable_that_cannot_be_parsed_fails_the_client_without_quoting_it(
        monkeypatch, variable, value, reason):
    record = build_error(monkeypatch, {}, **{variable: value})
    assert (record["class"], record["status"], record["error"]["code"]) == ("internal_server", 500, "internal_error")
    assert record["error"]["message"] == (
        f"internal error: the `{variable}` environment variable is not a proxy URL norvane can use: {reason}. Its "
        "value is not shown, as it may hold a password")
    for secret in (PROXY_USER, "RETPW", "proxy alice"):
        assert secret not in json.dumps(record)


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory):
    with Tinyproxy(str(tmp_path_factory.mktemp("proxy")), PROXY_USER, PROXY_PASSWORD) as proxy:
        yield proxy


def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (name, variables: {name: value with {proxy} (the right password), {wrong} (another), {closed} (no proxy there)},
#  tunnelled through tinyproxy, how the error's message begins after "network error talking to fake: " and how it
#  ends (the proxy: {port} and {closed_port}), or None)
PROXY_CASES = [
    ("https_proxy", {"https_proxy": "{proxy}"}, True, None),
    ("HTTPS_PROXY", {"HTTPS_PROXY": "{proxy}"}, True, None),
    ("all_proxy", {"all_proxy": "{proxy}"}, True, None),
    ("http_proxy is not for https", {"http_proxy": "{closed}"}, False, None),
    ("no_proxy", {"https_proxy": "{closed}", "no_proxy": "localhost,127.0.0.1"}, False, None),
    ("NO_PROXY, CIDR", {"all_proxy": "{closed}", "NO_PROXY": "10.0.0.0/8,127.0.0.0/8"}, False, None),
    ("wrong password", {"https_proxy": "{wrong}"}, True,
     ("CONNECT tunnel failed, response 401", " (at the proxy 127.0.0.1:{port} named by `https_proxy`)")),
    ("nothing there", {"HTTPS_PROXY": "{closed}"}, False,
     ("Failed to connect to 127.0.0.1 port {closed_port} ", " (at the proxy 127.0.0.1:{closed_port} named by "
                                                            "`HTTPS_PROXY`)")),
    ("nothing there, all_proxy", {"all_proxy": "{closed}", "http_proxy": "{proxy}"}, False,
     ("Failed to connect to 127.0.0.1 port {closed_port} ", " (at the proxy 127.0.0.1:{closed_port} named by "
                                                            "`all_proxy`)")),
]


@pytest.mark.parametrize("variables, tunnelled, failure", [c[1:] for c in PROXY_CASES], ids=[c[0] for c in PROXY_CASES])
def test_https_through_a_proxy_from_the_environment(
        monkeypatch, authority, tls_fake, tls_config, tinyproxy, variables, tunnelled, failure):
    port = closed_port()
    closed = f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{port}"
    values = {"proxy": tinyproxy.url(), "wrong": tinyproxy.url(password="WR0NGPW"), "closed": closed}
    env = {name: value.format(**values) for name, value in variables.items()}
    before = tinyproxy.tunnels_to(tls_fake.port)
    client = build(monkeypatch, tls_config, SSL_CERT_FILE=authority.ca_file, **env)
    tls_fake.script(PATH, json_reply(reply_body("tunnelled")))
    if failure is None:
        assert "tunnelled" in client.chat_completions(request())
    else:
        with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
            client.chat_completions(request())
        record = native_error(excinfo)
        assert (record["status"], record["error"]["code"]) == (None, "connection_error")
        begins, ends = (part.format(port=tinyproxy.port, closed_port=port) for part in failure)
        assert record["error"]["message"].startswith(f"network error talking to fake: {begins}")
        assert record["error"]["message"].endswith(ends)
        text = json.dumps(record)
        for secret in (PROXY_PASSWORD, "WR0NGPW", PROXY_USER):
            assert secret not in text
    assert tinyproxy.tunnels_to(tls_fake.port) - before == (1 if tunnelled else 0)


@pytest.mark.parametrize("trusted", [True, False], ids=["its CA named", "its CA not named"])
def test_an_https_proxy_is_verified_against_the_trust_store_variables(monkeypatch, authority, other_authority,
                                                                      tls_fake, tls_config, trusted):
    # The variables' store reaches the proxy's connection as well as the server's, through the tunnel.
    ca_file = authority.ca_file if trusted else other_authority.ca_file
    with TlsProxy(authority) as proxy:
        client = build(monkeypatch, tls_config, SSL_CERT_FILE=ca_file, https_proxy=f"https://127.0.0.1:{proxy.port}")
        tls_fake.script(PATH, json_reply(reply_body("through an https proxy")))
        if trusted:
            assert "through an https proxy" in client.chat_completions(request())
            assert proxy.tunnels == 1
            return
        with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
            client.chat_completions(request())
        assert native_error(excinfo)["error"]["message"] == (
            f"network error talking to fake: {REFUSED_ISSUER} (at the proxy 127.0.0.1:{proxy.port} named by "
            f"`https_proxy`); certificates are verified against `SSL_CERT_FILE` (`{ca_file}`) only, not the system's "
            "CA store")
        assert proxy.tunnels == 0


@pytest.fixture(scope="module")
def proxy_fake():
    """A loopback server standing in for a proxy: a plain-http request comes to it whole, its URL absolute."""
    with FakeProvider() as provider:
        yield provider


AT_PROXY = " (at the proxy 127.0.0.1:{port} named by `{variable}`)"
WANTS_PASSWORD = ", which wants a user name and password it accepts in that URL"

# A plain-http request is sent to the proxy itself: its refusals and a connection to it that fails are the
# proxy's. (name, variable, the proxy: "right", "wrong" or "none" for tinyproxy with that password, or a reply
# script for the stand-in; how the message begins after "network error talking to fake: " (None: any of curl's
# words), and how it ends, or None when the call goes through)
PLAIN_HTTP_PROXIES = [
    ("tinyproxy", "http_proxy", "right", None, None),
    ("tinyproxy, wrong password", "http_proxy", "wrong", None, AT_PROXY),
    ("tinyproxy, no password", "all_proxy", "none", "the request was refused with HTTP 407",
     AT_PROXY[:-1] + WANTS_PASSWORD + ")"),
    ("407 with a page", "http_proxy",
     {"status": 407, "headers": [["proxy-authenticate", 'Basic realm="corp"'], ["content-type", "text/html"]],
      "body": "<html><body>Proxy Authentication Required</body></html>"},
     "the request was refused with HTTP 407", AT_PROXY[:-1] + WANTS_PASSWORD + ")"),
    ("reset", "ALL_PROXY", {"abort": "reset"}, None, AT_PROXY),
    ("closed without a reply", "http_proxy", {"abort": "close"}, "Empty reply from server", AT_PROXY),
]


@pytest.mark.parametrize("variable, proxy, begins, ends", [c[1:] for c in PLAIN_HTTP_PROXIES],
                         ids=[c[0] for c in PLAIN_HTTP_PROXIES])
def test_a_plain_http_request_through_a_proxy_that_fails_names_the_proxy(
        monkeypatch, fake, roster, tinyproxy, proxy_fake, variable, proxy, begins, ends):
    if isinstance(proxy, dict):
        proxy_fake.reset()
        proxy_fake.script(None, proxy)
        port = proxy_fake.port
        value = f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{port}"
    else:
        port = tinyproxy.port
        value = {"right": tinyproxy.url(), "wrong": tinyproxy.url(password="WR0NGPW"),
                 "none": f"http://127.0.0.1:{port}"}[proxy]
    fake.reset()
    client = build(monkeypatch, {"specs_path": roster}, **{variable: value})
    fake.script(PATH, json_reply(reply_body("forwarded")))
    if ends is None:
        assert "forwarded" in client.chat_completions(request())
        assert len(fake.requests()) == 1
        return
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert (record["class"], record["status"], record["error"]["code"]) == (
        "api_connection", None, "connection_error")
    message = record["error"]["message"]
    assert message.startswith(f"network error talking to fake: {begins or ''}")
    assert message.endswith(ends.format(port=port, variable=variable))
    text = json.dumps(record)
    for secret in (PROXY_PASSWORD, "WR0NGPW", PROXY_USER):
        assert secret not in text
    assert fake.requests() == []


def test_a_407_from_a_server_reached_without_the_proxy_is_the_servers(monkeypatch, fake, roster, proxy_fake):
    proxy_fake.reset()
    fake.reset()
    client = build(monkeypatch, {"specs_path": roster}, http_proxy=f"http://127.0.0.1:{proxy_fake.port}",
                   no_proxy="127.0.0.1")
    fake.script(PATH, {"status": 407, "body": "upstream says 407"})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert (record["class"], record["status"]) == ("api_status", 407)
    assert "proxy" not in record["error"]["message"]
    assert proxy_fake.requests() == []


def test_a_server_that_refuses_is_not_blamed_on_a_proxy_it_is_reached_without(monkeypatch, tmp_path):
    # The proxy is left out for the server by no_proxy; the refusal is the server's own, at the same address.
    port, proxy_port = closed_port(), closed_port()
    while proxy_port == port:
        proxy_port = closed_port()
    config = {"specs_path": roster_file(tmp_path, f"http://127.0.0.1:{port}")}
    client = build(monkeypatch, config, http_proxy=f"http://127.0.0.1:{proxy_port}", no_proxy="127.0.0.1")
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    message = native_error(excinfo)["error"]["message"]
    assert message.startswith(f"network error talking to fake: Failed to connect to 127.0.0.1 port {port} ")
    assert "proxy" not in message


def test_a_redirect_quoting_user_info_is_refused_without_it(client, fake):
    fake.script(PATH, {"status": 307, "headers": [["location", f"ftp://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1/x"]]})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    assert native_error(excinfo)["error"]["message"] == (
        "network error talking to fake: cannot follow the redirect to `ftp://127.0.0.1/x`")


# -- compression -------------------------------------------------------------------------------------------------

try:
    import brotli
except ImportError:  # scripts/install-deps installs it; without it the brotli cases are skipped
    brotli = None

BLOCK = 1 << 20  # the unit the bombs below repeat: one MiB of "x"


def gzip_bytes(data):
    return zlib.compress(data, wbits=31)


def deflate_bomb(prefix, fill, wrapper):
    """A deflate stream of `prefix` and `fill` bytes of "x" in a gzip or zlib wrapper, about a thousandth of that:
    one compressed MiB, repeated (a full flush resets the compressor, so each MiB compresses to the same bytes)."""
    assert fill % BLOCK == 0
    block = b"x" * BLOCK
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = deflate.compress(prefix) + deflate.flush(zlib.Z_FULL_FLUSH)
    packed = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    body = head + packed * (fill // BLOCK) + deflate.flush()
    if wrapper == "zlib":
        adler = zlib.adler32(prefix)
        for _ in range(fill // BLOCK):
            adler = zlib.adler32(block, adler)
        return b"\x78\xda" + body + struct.pack(">I", adler)
    crc = zlib.crc32(prefix)
    for _ in range(fill // BLOCK):
        crc = zlib.crc32(block, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + body
            + struct.pack("<II", crc, (len(prefix) + fill) & 0xFFFFFFFF))


def gzip_bomb(prefix, fill):
    return deflate_bomb(prefix, fill, "gzip")


def zstd_frame(data=b"", fill=0):
    """A zstd frame written by hand: `data` in raw blocks, then `fill` bytes of "x" in run-length blocks of
    128 KiB, four bytes each; a 128 KiB window, no checksum."""
    limit = 128 << 10
    blocks = [(0, data[i:i + limit], len(data[i:i + limit])) for i in range(0, len(data), limit)]
    blocks += [(1, b"x", limit)] * (fill // limit)
    if fill % limit:
        blocks.append((1, b"x", fill % limit))
    if not blocks:
        blocks.append((0, b"", 0))
    frame = bytearray(b"\x28\xb5\x2f\xfd\x00\x38")
    for i, (kind, content, size) in enumerate(blocks):
        header = (i == len(blocks) - 1) | kind << 1 | size << 3
        frame += header.to_bytes(3, "little") + content
    return bytes(frame)


def brotli_bomb(prefix, fill):
    compressor = brotli.Compressor(quality=5)
    out = compressor.process(prefix)
    block = b"x" * BLOCK
    for _ in range(fill // BLOCK):
        out += compressor.process(block)
    return out + compressor.finish()


def needs(coding):
    return [pytest.mark.skipif(coding == "br" and brotli is None, reason="the brotli module is not installed")]


# (coding, how a body is compressed for it, how a bomb of a prefix and that many bytes of "x" is made)
CODINGS = [
    ("gzip", gzip_bytes, gzip_bomb),
    ("deflate", zlib.compress, lambda prefix, fill: deflate_bomb(prefix, fill, "zlib")),
    ("br", lambda data: brotli.compress(data), brotli_bomb),
    ("zstd", zstd_frame, zstd_frame),
]


@pytest.fixture(scope="module")
def offered(fake, roster):
    """The codings the client offers: those it decodes."""
    fake.reset()
    fake.script(PATH, json_reply(reply_body("which")))
    _norvane.Client(json.dumps({"specs_path": roster})).chat_completions(request())
    [received] = fake.requests()
    [line] = [v for n, v in received["headers"] if n.lower() == "accept-encoding"]
    return {c.strip() for c in line.split(",")}


def skip_unless_offered(offered, coding):
    if coding not in offered:
        pytest.skip(f"this libcurl does not decode {coding}")


@pytest.mark.parametrize("coding, compress", [pytest.param(*c[:2], id=c[0], marks=needs(c[0])) for c in CODINGS])
def test_compressed_whole_replies_are_decoded(client, fake, offered, coding, compress):
    skip_unless_offered(offered, coding)
    text = "compressed " * 500
    fake.script(PATH, {"headers": [["content-type", "application/json"], ["content-encoding", coding]],
                       "body_hex": compress(reply_body(text).encode()).hex()})
    reply = json.loads(client.chat_completions(request()))
    assert reply["choices"][0]["message"]["content"] == text


def test_the_client_offers_every_coding_it_decodes(offered):
    assert offered == {"gzip", "deflate", "br", "zstd"}


@pytest.mark.parametrize("coding, compress", [pytest.param(*c[:2], id=c[0], marks=needs(c[0])) for c in CODINGS])
def test_compressed_streams_are_decoded(client, fake, offered, coding, compress):
    skip_unless_offered(offered, coding)
    contents = [f"part {i} " * 40 for i in range(50)]
    body = compress(_sse_bytes([chunk(c) for c in contents] + ["[DONE]"]))
    # Sent in small pieces, so that events are decoded as their compressed bytes arrive.
    pieces = [{"hex": body[i:i + 100].hex()} for i in range(0, len(body), 100)]
    fake.script(PATH, {"headers": [["content-type", "text/event-stream"], ["content-encoding", coding]],
                       "pieces": pieces})
    stream = client.chat_completions_stream(stream_request())
    got = []
    while (text := stream.next()) is not None:
        got.append(json.loads(text)["choices"][0]["delta"]["content"])
    assert got == contents


# Bodies of several MiB, each past what a reader is given before the transfer pauses: decoding stops in the middle
# of what curl offered, and must go on from there when the reader catches up.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("coding, compress", [pytest.param(*c[:2], id=c[0], marks=needs(c[0])) for c in CODINGS])
def test_large_compressed_bodies_arrive_whole_when_read_slowly(client, fake, offered, coding, compress):
    skip_unless_offered(offered, coding)
    contents = [f"event {i:05} " + "y" * 400 for i in range(12000)]
    body = compress(_sse_bytes([chunk(c) for c in contents] + ["[DONE]"]))
    fake.script(PATH, {"headers": [["content-type", "text/event-stream"], ["content-encoding", coding]],
                       "pieces": [{"hex": body[i:i + 65536].hex()} for i in range(0, len(body), 65536)]})
    stream = client.chat_completions_stream(stream_request())
    got = []
    while (text := stream.next()) is not None:
        got.append(json.loads(text)["choices"][0]["delta"]["content"])
        if len(got) % 3000 == 0:
            time.sleep(0.2)  # the queues fill meanwhile
    assert got == contents
    long_text = "z" * (12 << 20)
    fake.script(PATH, {"headers": [["content-type", "application/json"], ["content-encoding", coding]],
                       "body_hex": compress(reply_body(long_text).encode()).hex()})
    assert json.loads(client.chat_completions(request()))["choices"][0]["message"]["content"] == long_text


def corrupt_crc(data):
    body = bytearray(gzip_bytes(data))
    body[-8] ^= 0xFF
    return bytes(body)


# (name, calls, content-encoding, body (None: the reply gzipped with its checksum wrong), the failure's reason)
CORRUPT_BODIES = [
    ("not gzip at all", ("whole", "stream"), "gzip", b"plain text, not gzip",
     "the body's content-encoding `gzip` failed to decode: incorrect header check"),
    # A stream that has read its [DONE] reads on to its body's end, where the checksum fails it.
    ("checksum wrong", ("whole", "stream"), "gzip", None,
     "the body's content-encoding `gzip` failed to decode: incorrect data check"),
    ("not deflate at all", ("whole", "stream"), "deflate", b"plain text, not deflate",
     "the body's content-encoding `deflate` failed to decode: invalid stored block lengths"),
    ("not brotli at all", ("whole", "stream"), "br", b"plain text, not brotli",
     "the body's content-encoding `br` failed to decode: Unrecognized or bad HTTP Content or Transfer-Encoding"),
    ("not zstd at all", ("whole", "stream"), "zstd", b"plain text, not zstd",
     "the body's content-encoding `zstd` failed to decode: Unrecognized or bad HTTP Content or Transfer-Encoding"),
    ("unknown coding", ("whole", "stream"), "x-squash", b"squashed",
     "the body's content-encoding `x-squash` failed to decode: Unrecognized content encoding type."),
]


@pytest.mark.parametrize("call, coding, body, reason", [
    pytest.param(call, *c[2:], id=f"{c[0]}-{call}") for c in CORRUPT_BODIES for call in c[1]])
def test_a_corrupt_compressed_body_fails_as_a_decode_error(client, fake, offered, call, coding, body, reason):
    if coding in ("br", "zstd"):
        skip_unless_offered(offered, coding)
    if call == "whole":
        plain, content_type, text = reply_body("lost").encode(), "application/json", request()
    else:
        plain, content_type, text = _sse_bytes([chunk("lost"), "[DONE]"]), "text/event-stream", stream_request()
    if body is None:
        body = corrupt_crc(plain)
    fake.script(PATH, {"headers": [["content-type", content_type], ["content-encoding", coding]],
                       "body_hex": body.hex()})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        if call == "whole":
            client.chat_completions(text)
        else:
            stream = client.chat_completions_stream(text)
            while stream.next() is not None:
                pass
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    # Past its first sentence, the text for an unknown coding lists the codings the client decodes.
    assert record["error"]["message"].startswith(f"could not decode fake response: {reason}")
    if coding != "x-squash":
        assert record["error"]["message"] == f"could not decode fake response: {reason}"


def test_a_stream_corrupted_midway_fails_after_the_events_before_it(client, fake):
    contents = [f"event {i} " * 40 for i in range(200)]
    gzip = zlib.compressobj(wbits=31)
    # The first half of the events, flushed to a byte boundary; then a block of the reserved type 3.
    body = gzip.compress(_sse_bytes([chunk(c) for c in contents[:100]])) + gzip.flush(zlib.Z_SYNC_FLUSH)
    body += b"\x07" + gzip.compress(_sse_bytes([chunk(c) for c in contents[100:]] + ["[DONE]"])) + gzip.flush()
    fake.script(PATH, {"headers": [["content-type", "text/event-stream"], ["content-encoding", "gzip"]],
                       "pieces": [{"hex": bytes(body[i:i + 512]).hex()} for i in range(0, len(body), 512)]})
    stream = client.chat_completions_stream(stream_request())
    got = []
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        while (text := stream.next()) is not None:
            got.append(json.loads(text)["choices"][0]["delta"]["content"])
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    assert record["error"]["message"] == (
        "could not decode fake response: the body's content-encoding `gzip` failed to decode: invalid block type")
    assert got == contents[:100]
    assert stream.next() is None


PEAK_RSS = r"""
import json, sys
import _norvane

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))
before = status("VmRSS")
try:
    if sys.argv[3] == "stream":
        stream = client.chat_completions_stream(sys.argv[2])
        while stream.next() is not None:
            pass
    else:
        client.chat_completions(sys.argv[2])
    error = None
except _norvane.NorvaneNativeError as e:
    error = json.loads(e.args[0])
# This process's own peak: ru_maxrss would also count the peak of the process that spawned it, whose memory a
# vfork-and-exec child shares until its exec.
peak = status("VmHWM")
print(json.dumps({"grew": peak - before, "error": error}))
"""

BOMB_BYTES = 1 << 30  # decoded: eight times the larger limit

# Spawns the rest of its arguments after touching and freeing argv[1] bytes, so that its child starts from a
# parent with a high peak of its own, as a large test process would be.
SPAWN_AFTER_A_PEAK = r"""
import subprocess, sys
ballast = b"\xff" * int(sys.argv[1])
del ballast
sys.exit(subprocess.run([sys.executable, *sys.argv[2:]]).returncode)
"""


# (call, limit, the message after "could not decode fake response: ")
BOMBS = [
    ("whole", MAX_REPLY_BYTES, f"the body is larger than the limit of {MAX_REPLY_BYTES} bytes"),
    ("stream", MAX_EVENT_BYTES, f"an event of the stream is larger than the limit of {MAX_EVENT_BYTES} bytes"),
]


# ASan's shadow memory and its quarantine of freed blocks count in the peak.
@not_sanitized
@pytest.mark.parametrize("parent_peak", [0, 256 << 20], ids=["fresh-parent", "parent-after-a-peak"])
@pytest.mark.parametrize("call, limit, message", BOMBS, ids=[b[0] for b in BOMBS])
def test_a_compression_bomb_is_held_to_the_limit(fake, roster, call, limit, message, parent_peak):
    fake.reset()
    if call == "whole":
        body, content_type, text = gzip_bomb(b'{"id":"', BOMB_BYTES), "application/json", request()
    else:
        body, content_type, text = gzip_bomb(b"data: ", BOMB_BYTES), "text/event-stream", stream_request()
    assert len(body) < 2 << 20
    fake.script(PATH, {"headers": [["content-type", content_type], ["content-encoding", "gzip"]],
                       "body_hex": body.hex()})
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    command = ["-c", PEAK_RSS, roster, text, call]
    if parent_peak:
        command = ["-c", SPAWN_AFTER_A_PEAK, str(parent_peak), *command]
    result = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert (outcome["error"]["status"], outcome["error"]["error"]["code"]) == (502, "decode_error")
    assert outcome["error"]["error"]["message"] == f"could not decode fake response: {message}"
    # What the call held at its peak: the limit and some slack, never the gigabyte the body inflates to.
    assert outcome["grew"] < limit + (32 << 20), f"peak resident memory grew by {outcome['grew']} bytes"


# (call, the body's first bytes, the message after "could not decode fake response: ")
CODING_BOMBS = [
    ("whole", b'{"id":"', f"the body is larger than the limit of {MAX_REPLY_BYTES} bytes"),
    ("stream", b"data: ", f"an event of the stream is larger than the limit of {MAX_EVENT_BYTES} bytes"),
]


@functools.lru_cache(maxsize=None)
def bomb(coding, prefix):
    return {c[0]: c[2] for c in CODINGS}[coding](prefix, BOMB_BYTES)


# zstd and brotli reach a gigabyte from a few kilobytes, so that one read of the socket decodes to far more than
# the limit: the limit must still be what fails them, never memory.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("call, prefix, message", CODING_BOMBS, ids=[b[0] for b in CODING_BOMBS])
@pytest.mark.parametrize("coding", [pytest.param(c[0], id=c[0], marks=needs(c[0])) for c in CODINGS])
def test_every_coding_over_the_limit_fails_as_a_decode_error(client, fake, offered, coding, call, prefix, message):
    skip_unless_offered(offered, coding)
    body = bomb(coding, prefix)
    assert len(body) < 2 << 20
    content_type = "application/json" if call == "whole" else "text/event-stream"
    fake.script(PATH, {"headers": [["content-type", content_type], ["content-encoding", coding]],
                       "body_hex": body.hex()})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        if call == "whole":
            client.chat_completions(request())
        else:
            stream = client.chat_completions_stream(stream_request())
            while stream.next() is not None:
                pass
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    assert record["error"]["message"] == f"could not decode fake response: {message}"


# -- descriptors -------------------------------------------------------------------------------------------------

# A child makes a client and a call (its connection stays pooled), then runs a program of its own that inherits
# every descriptor not marked close-on-exec: the sockets the child holds, and those its program got.
INHERITANCE = r"""
import json, os, subprocess, sys

def sockets():
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                found.append(int(fd))
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return sorted(found)

if sys.argv[1] == "list":
    print(json.dumps(sockets()))
    sys.exit()
import _norvane
client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))
client.chat_completions(sys.argv[2])
inherited = subprocess.run([sys.executable, "-c", sys.argv[3], "list"], close_fds=False, capture_output=True,
                           text=True, check=True)
print(json.dumps({"held": sockets(), "inherited": json.loads(inherited.stdout)}))
"""


def test_no_socket_of_a_client_survives_exec(fake, roster):
    fake.reset()
    fake.script(PATH, json_reply(reply_body("pooled")))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    result = subprocess.run([sys.executable, "-c", INHERITANCE, roster, request(), INHERITANCE], capture_output=True,
                            text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["held"], "the client held no socket to pass on"
    assert outcome["inherited"] == []


# -- the client's own headers ------------------------------------------------------------------------------------

@pytest.mark.parametrize("call", ["whole", "stream"])
def test_every_request_carries_the_user_agent(client, fake, call):
    if call == "whole":
        fake.script(PATH, json_reply(reply_body("ok")))
        client.chat_completions(request())
    else:
        fake.script(PATH, {"sse": [chunk("ok"), "[DONE]"]})
        client.chat_completions_stream(stream_request()).next()
    [received] = fake.requests()
    assert [v for n, v in received["headers"] if n.lower() == "user-agent"] == [f"norvane/{_norvane.version()}"]
