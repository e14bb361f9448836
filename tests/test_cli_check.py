"""`python -m pelun_online_sdk check` against local servers: every cause of failure, and success.

Each case is one run of the command, as a user starts it, with all three
clients. The requests session retries a failing host for about 12 s, so
the runs of every case start once per module, a few at a time, and each
test waits for its own.
"""
import datetime
import io
import json
import os
import re
import ssl
import subprocess
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from urllib.parse import quote

import pytest
import trustme
import yarl
from cryptography import x509

from helpers import run_python
from servers.origin import RecordingOrigin
from servers.proxy import ProxyServer
from servers.refusing import RefusedPort, RefusingProxy, SilentListener, UnansweredPort
from servers.squid import BLOCKED_DOMAIN, SquidProxy, squid_binary
from tls_peers import issued_pems

CLIENTS = ("requests", "httpx", "aiohttp")
USER, PASSWORD, WRONG_PASSWORD = "tester", "Opensesame-7fz", "Wrong-guess-91q"
# How long the requests session's retries make a failure take: 3 retries after
# the first try, backoff factor 2 (urllib3 waits 0, 4 and 8 s).
REQUESTS_BACKOFF = 12
TOO_LONG = 300


def cli(*args):
    return [sys.executable, "-I", "-m", "pelun_online_sdk", *args]


def run_env(ca_path):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(SSL_CERT_FILE=ca_path, REQUESTS_CA_BUNDLE=ca_path)
    return env


@dataclass
class Case:
    """One run of `check`: what each client must report."""

    name: str
    url: str
    cause: object  # a cause for every client, or {client: cause}
    proxy: str = None
    detail: object = ""  # in every client's detail, or {client: text}
    hop: str = "origin"
    timeout: str = "20"
    clients: tuple = CLIENTS
    options: list = field(default_factory=list)
    status: int = None  # the status the record names, where one is behind the failure
    text: bool = False  # the text output, not --json

    def expected(self, what, client):
        value = getattr(self, what)
        return value[client] if isinstance(value, dict) else value


# .ci/run installs squid; elsewhere its cases say why they do not run.
needs_squid = pytest.mark.skipif(squid_binary() is None, reason="squid is not installed (apt-get install squid)")

FAILURES = [
    Case("name resolution", "https://no-such-host.invalid/", "name-resolution"),
    Case("connection refused", "https://127.0.0.1:{refused}/", "connection-refused"),
    Case("silent server", "https://127.0.0.1:{silent}/", "timeout", timeout="1",
         detail="accepted the TCP connection, then sent nothing"),
    Case("connection never completed", "https://127.0.0.1:{unanswered}/", "timeout", timeout="1",
         detail="TCP connection was never completed"),
    Case("untrusted issuer", "{untrusted}", "certificate", detail="untrusted issuer"),
    Case("wrong host name", "{wrong_name}", "certificate", detail="wrong host name"),
    Case("expired certificate", "{expired}", "certificate", detail="expired"),
    # A server of TLS 1.0 alone, where this OpenSSL still speaks it. Python 3.8 and 3.9 set no
    # minimum version: there the version is agreed, and OpenSSL refuses its SHA-1 signatures.
    pytest.param(Case("no common TLS version", "{tls10}", "tls-mismatch",
                      detail=("TLS version",) + ("signature algorithm",) * (sys.version_info < (3, 10))),
                 marks=pytest.mark.skipif(not ssl.HAS_TLSv1, reason="this OpenSSL has no TLS 1.0")),
    Case("no common cipher suite", "{camellia}", "tls-mismatch", detail="cipher suite"),
    Case("plain HTTP on the TLS port", "{plain_as_https}", "tls-mismatch", detail="does not speak TLS"),
    # aiohttp, which speaks to an https proxy in clear, sends it a CONNECT it answers 501 to.
    Case("https proxy speaking plain HTTP", "{good}", "tls-mismatch", proxy="https://{plain_host}", hop="proxy",
         detail="the proxy does not speak TLS"),
    Case("proxy refuses the tunnel", "{good}", "proxy-refused", proxy="http://{refusing}", detail="403 Forbidden",
         hop="proxy"),
    pytest.param(Case("squid's access rules", "https://www." + BLOCKED_DOMAIN + "/", "proxy-refused",
                      proxy="http://{squid}", hop="proxy", detail="access rules refuse it: the proxy answered 403"),
                 marks=needs_squid),
    pytest.param(Case("squid: the target refuses", "https://127.0.0.1:{refused}/", "connection-refused",
                      proxy="http://{squid}", detail="the target refused the proxy's connection"),
                 marks=needs_squid),
    pytest.param(Case("squid: the target's name is unknown", "https://no-such-host.invalid/", "name-resolution",
                      proxy="http://{squid}", detail="no address for the target's name: the proxy answered 500"),
                 marks=needs_squid),
    Case("http proxy wants credentials", "{good}", "proxy-auth", proxy="http://{auth_proxy}",
         detail="authentication required", hop="proxy"),
    Case("socks5 proxy wants credentials", "{good}", "proxy-auth", proxy="socks5://{auth_proxy}",
         detail="authentication required", hop="proxy"),
    Case("http proxy refuses the password", "{good}", "proxy-auth", hop="proxy",
         proxy="http://" + USER + ":" + WRONG_PASSWORD + "@{auth_proxy}", detail="authentication failed"),
    Case("socks5 proxy refuses the password", "{good}", "proxy-auth", hop="proxy",
         proxy="socks5://" + USER + ":" + WRONG_PASSWORD + "@{auth_proxy}", detail="authentication failed"),
    Case("socks5 reply code", "{good}", "socks-error", proxy="socks5://{refusing}", hop="proxy",
         detail="socks5 reply 0x02: connection not allowed by ruleset"),
    # httpx has no socks4: its session cannot be made with such a proxy.
    Case("socks4 reply code", "{good}", {"requests": "socks-error", "httpx": "unsupported", "aiohttp": "socks-error"},
         proxy="socks4://{refusing}", hop="proxy",
         detail={"requests": "socks4 reply 0x5b", "httpx": "httpx could not be set up",
                 "aiohttp": "socks4 reply 0x5b"}),
    Case("nothing listens at the proxy", "{good}", "connection-refused", proxy="socks5://127.0.0.1:{refused}",
         hop="proxy", detail="the proxy refused the connection"),
    Case("HTTP error status", "{good}status/404", "http-status", detail="404 Not Found", status=404),
    # A status the requests session retries ends in an error once its retries are spent; the status is named.
    Case("HTTP status the requests session retries", "{good}status/503", "http-status", status=503,
         detail={"requests": "503 Service Unavailable came back to every try", "httpx": "503", "aiohttp": "503"}),
]

SUCCESSES = [
    Case("direct", "{good}", None),
    # A proxy of their own: the failure cases send the other one well over a hundred refused tries.
    Case("through an http proxy with credentials", "{good}", None,
         proxy="http://" + USER + ":" + PASSWORD + "@{success_proxy}"),
    Case("through a socks5 proxy with credentials", "{good}", None,
         proxy="socks5://" + USER + ":" + PASSWORD + "@{success_proxy}"),
    Case("HTTP/2 origin", "{h2}", None),
]

TEXT = [
    Case("text: expired certificate", "{expired}", "certificate", options=["--client", "httpx"],
         clients=("httpx",), text=True),
    Case("text: direct", "{good}", None, text=True),
]

# Passwords that collide with the output (a digit, a JSON literal, a key, a
# header, URL delimiters, a quote, non-ASCII), each refused by the proxy like
# the last one, which collides with nothing.
MASKED = ["1", "null", "proxy", "HTTP", ":", "@", '"', "пароль€", "Neutral-4kq"]
MASKING = [Case(f"masked {form} {password!r}", "{good}", "proxy-auth", text=form == "text",
                proxy=f"http://{USER}:{quote(password, safe='')}@{{auth_proxy}}")
           for password in MASKED for form in ("json", "text")]


def _case(entry):
    """The Case of a FAILURES entry, marked (a pytest.param) or not."""
    return entry.values[0] if hasattr(entry, "values") else entry


def _runnable(entry):
    return not any(mark.name == "skipif" and mark.args[0] for mark in getattr(entry, "marks", ()))


def _leaf_context(leaf, **settings):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    leaf.configure_cert(context)
    for name, value in settings.items():
        setattr(context, name, value)
    return context


def _expired_leaf(ca, directory):
    """A certificate for 127.0.0.1 signed by ``ca``, whose validity ended yesterday."""
    now = datetime.datetime.now(datetime.timezone.utc)
    chain, key = issued_pems(ca, "expired leaf", alt_names=("127.0.0.1",),
                             valid_from=now - datetime.timedelta(days=10), valid_until=now - datetime.timedelta(days=1))
    cert_path, key_path = directory / "expired.pem", directory / "expired-key.pem"
    cert_path.write_bytes(chain)
    key_path.write_bytes(key)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert_path), str(key_path))
    return context


def _origins(ca, directory):
    camellia = _leaf_context(ca.issue_cert("127.0.0.1"), maximum_version=ssl.TLSVersion.TLSv1_2)
    # In no client's offer: not in the module's cipher list, nor in the ssl module's default.
    camellia.set_ciphers("ECDHE-ECDSA-CAMELLIA128-SHA256")
    origins = {
        "untrusted": _leaf_context(trustme.CA().issue_cert("127.0.0.1")),
        "wrong_name": _leaf_context(ca.issue_cert("other.example")),
        "expired": _expired_leaf(ca, directory),
        "camellia": camellia,
    }
    if ssl.HAS_TLSv1:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 is: that is the point
            origins["tls10"] = _leaf_context(ca.issue_cert("127.0.0.1"), minimum_version=ssl.TLSVersion.TLSv1,
                                             maximum_version=ssl.TLSVersion.TLSv1)
        origins["tls10"].set_ciphers("ALL:@SECLEVEL=0")  # TLS 1.0 needs it on this side; the clients refuse it
    return origins


@pytest.fixture(scope="module")
def sites(tls_ca, _h2_origin_server, tmp_path_factory):
    """The servers of every case, by the names the cases' URLs use."""
    started = []

    def up(server):
        started.append(server)
        return server.start()

    good = up(RecordingOrigin(tls_ca.server_context(alpn=["http/1.1"])))
    plain = up(RecordingOrigin())
    names = {name: up(RecordingOrigin(context)).url for name, context in _origins(tls_ca.ca, tmp_path_factory.mktemp("expired")).items()}
    refused, silent, unanswered = RefusedPort(), up(SilentListener()), UnansweredPort()
    names.update(good=good.url, plain_as_https=plain.url.replace("http:", "https:"), h2=_h2_origin_server.url,
                 plain_host=f"127.0.0.1:{plain.port}", refused=refused.port, silent=silent.port,
                 unanswered=unanswered.port, refusing=up(RefusingProxy()).url,
                 auth_proxy=f"127.0.0.1:{up(ProxyServer(credentials=(USER, PASSWORD))).port}",
                 success_proxy=f"127.0.0.1:{up(ProxyServer(credentials=(USER, PASSWORD))).port}")
    if squid_binary() is not None:
        names["squid"] = up(SquidProxy()).url
    yield {"names": names, "good": good}
    refused.close()
    unanswered.close()
    for server in reversed(started):
        server.stop()


# Runs at once: each starts by importing three HTTP libraries, and forty of
# them starting together on a small machine (twice: once in each test worker)
# put some ninety processes on two cores at once. A run that fails spends most of
# its time asleep in the requests session's retries, so several per core keep
# the module's runs short; one worker makes them all, and the successes start
# last, when the others are asleep.
AT_ONCE = max(16, 8 * (os.cpu_count() or 1))
pytestmark = pytest.mark.xdist_group("check_runs")


class Run:
    """One command, run in the background by a pool; ``result()`` waits for it (bounded)."""

    def __init__(self, case, names, env, pool):
        arguments = ["check", case.url.format(**names), "--timeout", case.timeout, *case.options]
        if case.proxy:
            arguments += ["--proxy", case.proxy.format(**names)]
        if not case.text:
            arguments.append("--json")
        self._command, self._env = cli(*arguments), env
        self._future = pool.submit(self._run, self._command, env)

    @staticmethod
    def _run(command, env):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            out, err = process.communicate(timeout=TOO_LONG)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        return process.returncode, out, err

    def result(self):
        return self._future.result()

    def again(self):
        """The same command run once more, now, alone: records as ``records()`` gives them."""
        rerun = self._run(self._command, self._env)
        self.result = lambda: rerun
        return self.records()

    def records(self):
        status, out, err = self.result()
        assert "Traceback" not in err, err
        return status, {record["client"]: record for record in map(json.loads, out.splitlines())}, err


@pytest.fixture(scope="module")
def runs(sites, tls_ca):
    env = run_env(tls_ca.ca_path)
    cases = [_case(entry) for entry in FAILURES + SUCCESSES + TEXT + MASKING if _runnable(entry)]
    cases.sort(key=lambda case: case.cause is None)
    with ThreadPoolExecutor(max_workers=AT_ONCE) as pool:
        yield {case.name: Run(case, sites["names"], env, pool) for case in cases}


@pytest.mark.parametrize("case", FAILURES, ids=[_case(case).name for case in FAILURES])
def test_each_cause_is_named(runs, case):
    status, records, err = runs[case.name].records()
    assert status == 1 and list(records) == list(case.clients), (status, records, err)
    for client, record in records.items():
        seen = {key: record[key] for key in ("ok", "cause", "hop")}
        assert seen == {"ok": False, "cause": case.expected("cause", client), "hop": case.expected("hop", client)}, \
            (client, record)
        detail = case.expected("detail", client)
        assert any(words in record["detail"] for words in (detail if isinstance(detail, tuple) else [detail])), \
            (client, record["detail"], record)
        assert record["hint"] and record["status"] == case.status, (client, record)
    # The progress line says how long the requests session's retries make a failure take.
    assert f"about {REQUESTS_BACKOFF} s" in err


def test_the_requests_retries_take_what_the_progress_line_says(runs):
    _, records, _ = runs["connection refused"].records()
    assert records["requests"]["seconds"] >= REQUESTS_BACKOFF


def _certificate_words(tls_ca):
    """Subject, issuer and expiry of the origins' certificate, read by cryptography."""
    cert = x509.load_pem_x509_certificate(tls_ca.cert.cert_chain_pems[0].bytes())

    def words(name):
        return ", ".join(attribute.rfc4514_string() for attribute in name)

    # not_valid_after_utc from cryptography 42 on; the naive one before.
    expires = getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after
    return words(cert.subject), words(cert.issuer), expires.strftime("%Y-%m-%d %H:%M:%S UTC")


def _failed(records):
    """What each client that failed reported, short enough for pytest to show whole."""
    return {client: (record["cause"], record["hop"], record["detail"], record["seconds"])
            for client, record in records.items() if not record["ok"]}


@pytest.mark.parametrize("case", SUCCESSES, ids=[case.name for case in SUCCESSES])
def test_success_row(runs, sites, tls_ca, case):
    status, records, err = runs[case.name].records()
    if status != 0:
        # Seen a few times in many runs, only among the module's concurrent
        # runs: httpx through a local http proxy finding the tunnel closed
        # within 50 ms (never in 300 requests one after another, module or
        # plain httpx). Run alone once more; a second failure fails, naming both.
        first = (status, _failed(records), err[-300:], "origin's errors:", sites["good"].errors[-5:])
        status, records, err = runs[case.name].again()
        assert status == 0 and list(records) == list(CLIENTS), (first, status, _failed(records), err[-300:])
    subject, issuer, expires = _certificate_words(tls_ca)
    for client, record in records.items():
        assert (record["ok"], record["status"], record["cause"]) == (True, 200, None), record
        assert record["tls_version"] in ("TLSv1.2", "TLSv1.3") and record["cipher"]
        assert (record["cert_subject"], record["cert_issuer"], record["cert_expires"]) == (subject, issuer, expires)
    h2 = case.name == "HTTP/2 origin"
    # The requests session offers no ALPN; httpx offers h2 and http/1.1; aiohttp http/1.1 in its
    # newer releases (3.14, say), nothing in older ones (3.10).
    assert [records[client]["alpn"] for client in CLIENTS[:2]] == [None, "h2" if h2 else "http/1.1"]
    assert records["aiohttp"]["alpn"] in (None, "http/1.1")
    assert [records[client]["http_version"] for client in CLIENTS] == [
        "HTTP/1.1", "HTTP/2" if h2 else "HTTP/1.1", "HTTP/1.1"]


def test_text_output(runs):
    status, out, err = runs["text: expired certificate"].result()
    lines = out.splitlines()
    assert status == 1 and "Traceback" not in err
    assert lines[0].startswith("GET https://127.0.0.1:") and lines[0].endswith("directly, timeout 20 s")
    assert lines[1].split() == ["CLIENT", "RESULT", "STATUS", "HTTP", "TLS", "CIPHER", "ALPN", "TIME"]
    assert lines[2].split()[:3] == ["httpx", "FAILED", "-"]
    assert lines[3].split()[:5] == ["cause", "certificate", "(at", "the", "origin):"] and "expired" in lines[3]
    assert lines[4].split()[0] == "hint" and len(lines) == 5

    status, out, err = runs["text: direct"].result()
    lines = out.splitlines()
    assert status == 0 and [line.split()[:3] for line in lines[2::2]] == [
        [client, "ok", "200"] for client in CLIENTS]
    assert all(line.split()[:2] == ["certificate", "subject"] for line in lines[3::2])


def test_text_outside_the_output_encoding_is_escaped(sites, tls_ca, monkeypatch):
    # Windows gives a pipe or a file its ANSI code page (cp1252, say). In this
    # process: Wine cannot start one whose command line holds such a URL.
    from pelun_online_sdk._cli.main import main

    monkeypatch.setenv("SSL_CERT_FILE", tls_ca.ca_path)
    url = sites["names"]["good"] + "名前"
    for options in ([], ["--json"]):
        written = io.BytesIO()
        monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(written, encoding="cp1252"))
        assert main(["check", url, "--client", "httpx", *options]) == 0
        sys.stdout.flush()
        out = written.getvalue().decode("cp1252")
        assert "/\\u540d\\u524d" in out.splitlines()[0]
    assert json.loads(out)["url"] == url


def test_password_never_shown(runs):
    for name, run in runs.items():
        _, out, err = run.result()
        for secret in (PASSWORD, WRONG_PASSWORD):
            assert secret not in out + err, name


def _steady(out):
    """Output less what changes from run to run: times and object addresses."""
    out = re.sub(r'"seconds": [0-9.]+', '"seconds": 0', out)
    return re.sub(r"0x[0-9a-f]+", "0x", re.sub(r"\b[0-9]+\.[0-9]{2} s$", "0 s", out, flags=re.M))


@pytest.mark.parametrize("password", MASKED[:-1])
def test_masking_tells_nothing_of_the_password(runs, password):
    """The output is the same as with any other wrong password: it cannot show this one, nor break on it."""
    outputs = {}
    for form in ("json", "text"):
        for tried in (password, MASKED[-1]):
            status, out, err = runs[f"masked {form} {tried!r}"].result()
            assert status == 1 and "Traceback" not in err
            outputs[form, tried] = _steady(out)
        assert outputs[form, password] == outputs[form, MASKED[-1]]
    text = outputs["text", password]
    for record in map(json.loads, outputs["json", password].splitlines()):
        assert record["proxy"].startswith(f"http://{USER}:***@") and record["cause"] == "proxy-auth"
        assert re.search(rf"^{record['client']} +FAILED +- ", text, re.M)
        assert f"(at the {record['hop']}): {record['detail']}" in text and f"hint         {record['hint']}" in text


@pytest.mark.parametrize("arguments, message", [
    ([], "the following arguments are required: COMMAND"),
    (["check"], "the following arguments are required: URL"),
    (["check", "ftp://example.test/"], "URL must begin with http:// or https://"),
    (["check", "https://example.test:99999/"], "URL must have a port from 1 to 65535"),
    (["check", "https://" + "a" * 70 + ".example/"], "not a valid host name"),
    (["check", "https://example.test/", "--client", "curl"], "invalid choice: 'curl'"),
    (["check", "https://example.test/", "--timeout", "0"], "must be more than 0"),
    (["check", "https://example.test/", "--proxy", "ftp://127.0.0.1:21"], "Proxy scheme must be one of"),
    # A refused proxy URL is not quoted: wherever its password went, it is not shown.
    (["check", "https://example.test/", "--proxy", f"http://{USER}:{PASSWORD}@127.0.0.1:8080/path"],
     "must not have a path"),
    (["check", "https://example.test/", "--proxy", f"{USER}:{PASSWORD}@127.0.0.1:3129"], "must begin with its scheme"),
    (["check", "https://example.test/", "--proxy", f"http://{USER}:{PASSWORD}@127.0.0.1:3129:80"], "Proxy port"),
    (["fingerprint", "--client", "curl"], "invalid choice: 'curl'"),
])
def test_bad_arguments(arguments, message):
    done = subprocess.run(cli(*arguments), capture_output=True, text=True, timeout=TOO_LONG)
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and "Traceback" not in done.stderr
    assert f"usage: python -m pelun_online_sdk {' '.join(arguments[:1])}".rstrip() in done.stderr
    assert PASSWORD not in done.stderr


def test_help_and_the_console_script():
    script = os.path.join(os.path.dirname(sys.executable), "pelun-online-sdk")
    for command in (cli("--help"), [script, "--help"], cli("check", "--help"), cli("fingerprint", "--help")):
        done = subprocess.run(command, capture_output=True, text=True, timeout=TOO_LONG)
        assert done.returncode == 0 and done.stderr == "", command
        assert "usage:" in done.stdout
    assert "Exit status: 0 when every client's ClientHello was caught" in done.stdout


def test_importing_the_package_loads_no_command_line(tmp_path):
    done = run_python("""
        import sys
        import pelun_online_sdk, pelun_online_sdk.client, pelun_online_sdk.proxy, pelun_online_sdk.__main__
        print([name for name in sys.modules if name.startswith("pelun_online_sdk._cli")])
    """, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


@pytest.mark.parametrize("text, shown", [
    ("socks5://alice:p%40ss%3Aw%2Frd%20x@127.0.0.1:1080", "socks5://alice:***@127.0.0.1:1080"),  # as toString
    ("url='http://alice:p@ss:w/rd x@127.0.0.1:1080'", "url='http://alice:***@127.0.0.1:1080'"),  # as typed
    (repr(yarl.URL("http://alice:p%40ss%3Aw%2Frd%20x@h:1")), "URL('http://alice:***@h:1')"),  # as aiohttp
    ("Proxy-Authorization: Basic YWxpY2U6cEBzczp3L3JkIHg=", "Proxy-Authorization: Basic ***"),
    ("BasicAuth(login='alice', password='p@ss:w/rd x', encoding='latin1')",  # aiohttp's credentials
     "BasicAuth(login='alice', password='***', encoding='latin1')"),
    # Other text is left as it is, whatever it holds.
    ("p@ss:w/rd x; 127.0.0.1 in 1.5 s", "p@ss:w/rd x; 127.0.0.1 in 1.5 s"),
])
def test_credentials_are_masked_where_a_library_renders_them(text, shown):
    from pelun_online_sdk._cli.output import Masker

    assert Masker(("alice", "p@ss:w/rd x"))(text) == shown


def test_a_socks_error_wrapped_in_httpx_proxy_error_is_a_socks_error():
    # How httpx reports a socks failure through the package's proxy glue; the proxy's own
    # answer cannot always be had again (a reply that was not socks at all, say).
    import httpx
    import socksio
    from pelun_online_sdk._cli.causes import diagnose

    error = httpx.ProxyError("the proxy failed")
    error.__cause__ = socksio.ProtocolError("Malformed reply")
    found = diagnose(error, lambda: None)
    assert (found.cause, found.hop) == ("socks-error", "proxy")
