"""Proxy credentials: intact at the proxy named, never at an origin, never in an error.

The credentials' bytes are read where they arrive: a proxy that records what
each protocol carries (http Basic, the socks5 RFC 1929 fields, the socks4
user id) and then refuses. A listener at the address a password spells must
get nothing.
"""
import base64
import traceback

import pytest

import pelun_online_sdk.client as client
from peers import CredentialProxy, RawListener
from pelun_online_sdk.proxy import Proxy
from routes import CASES, causes, httpcore_leaves_the_socket_open, proxy_of, send
from servers.proxy import ProxyServer
from tls_peers import FaultyOrigins


@pytest.fixture(scope="module")
def recorder():
    proxy = CredentialProxy()
    try:
        yield proxy
    finally:
        proxy.stop()


@pytest.fixture(scope="module")
def decoy():
    listener = RawListener()
    try:
        yield listener
    finally:
        listener.stop()


def credential_sets(decoy_port):
    return [
        ("al ice", "p@ss:w/rd"),
        ("us%41r", "%41%2F%"),  # decoded once: the percent signs arrive as they are
        ("üser", "пароль é ✓"),
        ("u", f"p@127.0.0.1:{decoy_port}/x"),  # spells another host and port
        ("~!$&'()*+,;=", "#?[]\\ \t"),
    ]


def _attempts(recorder, library, proxy):
    """What the recorder received from one request (each retry of it included)."""
    before = len(recorder.received)
    with httpcore_leaves_the_socket_open(library):
        try:
            send(library, "module", proxy, "http://127.0.0.1:9/", timeout=10)
        except Exception:  # noqa: BLE001 - the recorder refuses; the refusal's form is each library's
            pass
    # Each attempt is recorded before the recorder answers it, so before the client hears the refusal.
    return recorder.wait(before + 1)[before:]


@pytest.mark.parametrize("library, scheme", [(library, route) for library, route in CASES if route != "direct"])
def test_credentials_arrive_intact_at_the_proxy_named(recorder, decoy, no_backoff, library, scheme):
    for user, password in credential_sets(decoy.port):
        if scheme == "socks4":
            password = None  # socks4 carries a user id only
        for got in _attempts(recorder, library, Proxy("127.0.0.1", recorder.port, scheme, user, password)):
            assert got.protocol == scheme
            if scheme == "http":
                # Basic of the UTF-8 bytes of "user:password" (RFC 7617).
                assert got.username + b":" + got.password == f"{user}:{password}".encode(), (user, password)
            else:
                assert (got.username, got.password) == (
                    user.encode(), None if password is None else password.encode()), (user, password)
    assert decoy.connections == []


@pytest.mark.parametrize("library", ["requests", "aiohttp"])
def test_a_socks4_user_id_without_a_password_is_sent(recorder, no_backoff, library):
    got = _attempts(recorder, library, Proxy("127.0.0.1", recorder.port, "socks4", "operator-7"))
    assert {attempt.username for attempt in got} == {b"operator-7"}


def _proxy_authorization(request):
    return [name for name in request.header_names if name.lower() == "proxy-authorization"]


def test_a_redirect_never_brings_proxy_credentials_to_an_origin(http_origin, proxy_server):
    # requests itself adds Proxy-Authorization to a redirected http request
    # when the proxy URL has credentials, whatever the proxy: through socks
    # that header goes to the origin.
    target = f"http://localhost:{http_origin.port}/next"
    http_origin.fail_next(1, 302, [("Location", target)])
    proxy = Proxy("127.0.0.1", proxy_server.port, "socks5", "user", "s3cret")
    with client._requests.ClientSession({}, proxy) as session:
        assert session.get(http_origin.url, timeout=10).text == "ok"
    first, redirected = http_origin.wait(2)
    assert redirected.path == "/next"
    assert _proxy_authorization(first) == _proxy_authorization(redirected) == []


@pytest.mark.parametrize("route", ["direct", "socks5", "http"])
def test_a_caller_s_proxy_authorization_never_reaches_an_origin(https_origin, http_origin, proxy_server, tls_ca,
                                                               route):
    # Over TLS the header would travel inside the tunnel, to the origin; plain
    # http through an http proxy goes to the proxy (the one case it is kept for).
    proxy = proxy_of(route, proxy_server.port)
    with client._requests.ClientSession({"Proxy-Authorization": "Basic dXNlcjpzM2NyZXQ="}, proxy) as session:
        session.get(https_origin.url, verify=tls_ca.ca_path, timeout=10)
        if route != "http":
            session.get(http_origin.url, timeout=10)
    assert _proxy_authorization(https_origin.last) == []
    if route != "http":
        assert _proxy_authorization(http_origin.last) == []


PASSWORD = "S3cret-pa55"


@pytest.fixture(scope="module")
def auth_proxy():
    server = ProxyServer(credentials=("user", PASSWORD)).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def faulty(tls_ca, tmp_path_factory):
    origins = FaultyOrigins(tls_ca, str(tmp_path_factory.mktemp("faulty-creds"))).start()
    try:
        yield origins
    finally:
        origins.stop()


def _texts(error):
    """Every text an exception shows: str and repr of it and of what is behind it, and its traceback."""
    shown = ["".join(traceback.format_exception(type(error), error, error.__traceback__))]
    for inner in causes(error):
        shown += [str(inner), repr(inner)]
    return "\n".join(shown)


@pytest.mark.parametrize("library, scheme", [(library, route) for library, route in CASES if route in ("http", "socks5")])
def test_errors_never_show_the_password(auth_proxy, faulty, tls_ca, no_backoff, library, scheme):
    wrong = Proxy("127.0.0.1", auth_proxy.port, scheme, "user", PASSWORD + "-wrong")
    right = Proxy("127.0.0.1", auth_proxy.port, scheme, "user", PASSWORD)
    failures = [
        (wrong, "http://127.0.0.1:9/"),  # the proxy refuses the credentials (a 407 for http)
        (wrong, faulty.url("wrong_host")),
        (right, faulty.url("wrong_host")),  # through the proxy, the origin's certificate is refused
        (Proxy("127.0.0.1", 1, scheme, "user", PASSWORD), "https://127.0.0.1:9/"),  # no proxy there
    ]
    for proxy, url in failures:
        shown = None
        with httpcore_leaves_the_socket_open(library):
            try:
                status, _ = send(library, "module", proxy, url, trust=tls_ca.ca_path, timeout=10)
            except Exception as error:  # noqa: BLE001 - whatever the library raises
                shown = _texts(error)
        if shown is None:
            assert status == 407, (proxy, url)  # requests hands a plain http request's 407 back as a response
        else:
            assert PASSWORD not in shown and PASSWORD.replace("-", "%2D") not in shown, shown


def test_basic_credentials_are_utf8():
    # What an http proxy is sent, byte for byte, next to RFC 7617's own example.
    adapter = client.RequestsAdapter()
    assert adapter.proxy_headers("http://Aladdin:open%20sesame@127.0.0.1:1") == {
        "Proxy-Authorization": "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}
    token = adapter.proxy_headers("http://t%C3%A9st:%E2%82%AC@127.0.0.1:1")["Proxy-Authorization"].split()[1]
    assert base64.b64decode(token) == "tést:€".encode("utf-8")
    assert adapter.proxy_headers("http://127.0.0.1:1") == {}


class TestProxyChecksItsHost:
    @pytest.mark.parametrize("host, expected", [
        ("127.0.0.1", "127.0.0.1"),
        ("proxy.internal", "proxy.internal"),
        ("my_proxy.corp.", "my_proxy.corp."),
        ("bücher.example", "xn--bcher-kva.example"),
        ("[::1]", "::1"),
    ])
    def test_accepted(self, host, expected):
        proxy = Proxy(host, 3128)
        assert proxy.host == expected and Proxy.from_url(proxy.toString) == proxy

    @pytest.mark.parametrize("host, character", [
        ("evil.example\r\nX: y", "\r"), ("evil\n", "\n"), ("ev\0il", "\0"), ("a b", " "), ("a\tb", "\t"),
        ("a\u00a0b", "\u00a0"), ("a/b", "/"), ("user@evil", "@"), ("fe80::1\r", "\r"),
    ])
    def test_a_splitting_character_is_named(self, host, character):
        with pytest.raises(ValueError) as refused:
            Proxy(host, 3128)
        assert str(refused.value) == f"Proxy host must not contain {character!r}, got {host!r}"

    @pytest.mark.parametrize("host, message", [
        ("1.2.3.999", "Proxy host is not a valid IPv4 address: '1.2.3.999'"),
        ("bad!host", "Proxy host must be a host name or IP address, got 'bad!host'"),
        ("-lead.example", "Proxy host must be a host name or IP address, got '-lead.example'"),
        ("a" * 64 + ".example", f"Proxy host must be a host name or IP address, got '{'a' * 64}.example'"),
    ])
    def test_not_a_host(self, host, message):
        with pytest.raises(ValueError) as refused:
            Proxy(host, 3128)
        assert str(refused.value) == message

    @pytest.mark.parametrize("field, value", [("username", "u\r"), ("username", "u\n"), ("password", "p\0"),
                                              ("password", "line\r\nX-Injected: 1")])
    def test_credentials_that_would_split_their_field(self, field, value):
        credentials = {"username": "user", "password": "pw", field: value}
        with pytest.raises(ValueError) as refused:
            Proxy("127.0.0.1", 1080, "socks5", **credentials)
        bad = next(c for c in value if c in "\r\n\0")
        assert str(refused.value) == f"Proxy {field} must not contain {bad!r}"
        assert value not in str(refused.value)

    def test_socks5_credentials_fit_their_length_byte(self):
        Proxy("127.0.0.1", 1080, "socks5", "u" * 255, "é" * 127)  # 255 and 254 bytes
        with pytest.raises(ValueError, match="^Proxy password of a socks5 proxy must be at most 255 bytes"):
            Proxy("127.0.0.1", 1080, "socks5", "u", "é" * 128)
        Proxy("127.0.0.1", 3128, "http", "u", "é" * 128)  # no such limit over http
