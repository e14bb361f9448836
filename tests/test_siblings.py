"""The package's pure-Python modules: utils (Report, VERSION_SDK) and proxy (Proxy).

The proxy URLs are checked twice: against each HTTP library's own URL parser,
and on the wire through a local pproxy for every scheme each library supports.
"""

import asyncio
import gc
import importlib.metadata
import warnings

import aiohttp
import httpx
import pytest
import requests
import yarl
from aiohttp_proxy.helpers import parse_proxy_url
from hypothesis import given, settings
from hypothesis import strategies as st

import pelun_online_sdk
from pelun_online_sdk import client
from pelun_online_sdk.proxy import Proxy
from pelun_online_sdk.utils import VERSION_SDK, Report
from helpers import HTTPX_PROXY_KEYWORD
from servers._util import LOCALHOST
from servers.proxy import ProxyServer


class TestUtils:
    def test_version_is_the_installed_distribution_version(self):
        # The sessions' User-Agent is built from it (checked on the wire in test_async_wire).
        assert VERSION_SDK == importlib.metadata.version("pelun_online_sdk")
        assert pelun_online_sdk.__version__ == VERSION_SDK

    def test_report_as_sole_base_of_a_result_class(self):
        class Boundary(Report):
            def __init__(self, headers, data):
                super().__init__()
                self.headers = headers
                self.data = data

        result = Boundary({"Content-Type": "multipart/form-data; boundary=x"}, b"body")
        result._cache = object()  # private attributes stay out of the repr
        assert type(Boundary) is type
        assert repr(result) == (
            "Boundary(headers={'Content-Type': 'multipart/form-data; boundary=x'}, data=b'body')"
        )
        assert repr(Report()) == "Report()"


class TestProxyUrl:
    @pytest.mark.parametrize(
        "args, url",
        [
            (("127.0.0.1", 8080), "http://127.0.0.1:8080"),
            (("proxy.internal", 1080, "SOCKS5"), "socks5://proxy.internal:1080"),
            (("127.0.0.1", 443, "https"), "https://127.0.0.1:443"),
            (("::1", 3128), "http://[::1]:3128"),
            (("[0:0::1]", 3128, "socks5"), "socks5://[::1]:3128"),
            (("fe80::1%eth0", 1), "http://[fe80::1%25eth0]:1"),
            (("[FE80:0::1%En0.1_~-]", 1), "http://[fe80::1%25En0.1_~-]:1"),
            (("h", 65535, "socks4", "uid"), "socks4://uid@h:65535"),
            (("h", 1, "http", "u", ""), "http://u:@h:1"),
            (("h", 1, "socks5", "al ice", "p@ss:w/rd%#?"), "socks5://al%20ice:p%40ss%3Aw%2Frd%25%23%3F@h:1"),
        ],
    )
    def test_url_spelling(self, args, url):
        proxy = Proxy(*args)
        assert proxy.toString == url
        assert Proxy.from_url(url) == proxy

    @pytest.mark.parametrize(
        "kwargs, field",
        [
            *[({"scheme": value}, "scheme") for value in ("ftp", None, "socks5h")],
            *[({"port": value}, "port") for value in (0, 70000, "8080", 8080.0, True)],
            # A zone index is written into the URL as it is: nothing that could end the host.
            *[({"host": value}, "host") for value in (
                "", None, "evil.com/x", "user@evil.com", "a b", "[example.com]", "::zz", "fe80::1%x]@evil.example",
                "fe80::1%a b", "fe80::1%a%b", "fe80::1%", "[fe80::1%eth0/64]")],
            ({"username": "", "password": "pw"}, "username"),
            ({"username": b"u"}, "username"),
            ({"password": "pw"}, "password"),
            ({"username": "u", "password": 1}, "password"),
            ({"scheme": "socks4", "username": "u", "password": "pw"}, "password"),
        ],
    )
    def test_bad_argument_names_its_field(self, kwargs, field):
        args = {"host": "127.0.0.1", "port": 8080, **kwargs}
        with pytest.raises(ValueError, match=f"^Proxy {field} "):
            Proxy(**args)

    def test_port_message_quotes_the_value(self):
        with pytest.raises(ValueError, match="^Proxy port must be an integer from 1 to 65535, got 70000$"):
            Proxy("h", 70000)

    @pytest.mark.parametrize(
        "url, field",
        [
            *[(url, "port") for url in ("http://127.0.0.1", "http://127.0.0.1:99999", "http://127.0.0.1:80x")],
            ("ftp://127.0.0.1:21", "scheme"),
            ("ftp://127.0.0.1:99999", "scheme"),  # the first fault, in the constructor's order
            ("http://:8080", "host"),
            ("http://:pw@h:1", "password"),
            *[(url, "URL") for url in ("http://h:1/path", "http://h:1?q=1", b"http://h:1")],
            # A port that cannot be read exactly is refused, not guessed; and a URL whose
            # password landed elsewhere than in its place is refused without showing it.
            ("http://u:S3cr3t@127.0.0.1:3129:80", "port"),
            ("http://u:S3cr3t@[::1]:3129:80", "port"),
            ("http://u:S3cr3t@[::1]x:80", "host"),
            ("http://u:S3cr3t@[::1:80", "host"),
            ("http://alice:S3cr3t", "port"),
            *[(url, "URL") for url in ("alice:S3cr3t@127.0.0.1:3129", "http://u:S3/cr3t@h:1", "http://u:S3#cr3t@h:1",
                                       b"http://u:S3cr3t@h:1")],
        ],
    )
    def test_from_url_rejects(self, url, field):
        with pytest.raises(ValueError, match=f"^Proxy {field} ") as refused:
            Proxy.from_url(url)
        assert not any(part in str(refused.value) for part in ("S3", "cr3t"))

    def test_value_semantics(self):
        proxy = Proxy("127.0.0.1", 1080, "socks5", "alice", "s3cret")
        assert bool(proxy) is True
        assert proxy == Proxy("127.0.0.1", 1080, "SOCKS5", "alice", "s3cret")
        assert proxy != Proxy("127.0.0.1", 1080, "socks5", "alice", "other")
        assert len({proxy, Proxy.from_url(proxy.toString)}) == 1
        assert "s3cret" not in repr(proxy) and "s3cret" not in str(proxy)
        assert repr(proxy) == "Proxy('127.0.0.1', 1080, scheme='socks5', username='alice', password='***')"
        with pytest.raises(AttributeError):
            proxy.toString = "http://elsewhere:1"
        with pytest.raises(AttributeError):
            proxy.extra = 1


# Any character but CR, LF and NUL, which would end the header or field that carries them.
credentials = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\r\n\0"),
                      min_size=1, max_size=20)
hosts = st.sampled_from(["127.0.0.1", "proxy.internal", "::1", "2001:db8::7"])


class TestProxyUrlAsTheLibrariesReadIt:
    """Every library must recover exactly the parts the Proxy was made of."""

    # No deadline: a loaded machine makes a case slow, not wrong.
    @settings(deadline=None)
    @given(host=hosts, port=st.integers(1, 65535), user=credentials, password=credentials)
    def test_requests_httpx_and_aiohttp_proxy(self, host, port, user, password):
        url = Proxy(host, port, "http", user, password).toString
        assert requests.utils.get_auth_from_url(url) == (user, password)
        parsed = httpx.URL(url)
        # httpx drops the scheme's default port from the URL it keeps.
        assert (parsed.host, parsed.port or 80, parsed.username, parsed.password) == (host, port, user, password)
        url = Proxy(host, port, "socks5", user, password).toString
        assert (yarl.URL(url).user, yarl.URL(url).password) == (user, password)
        if "%" not in user + password:  # aiohttp_proxy decodes credentials twice
            kind, got_host, got_port, got_user, got_password = parse_proxy_url(url)
            assert (kind.value, got_host, got_port, got_user, got_password) == ("socks5", host, port, user, password)


# --- on the wire -------------------------------------------------------------

USER, PASSWORD = "al ice", "p@ss:w/rd"  # reserved characters must survive quoting


@pytest.fixture(scope="module")
def auth_proxies():
    """Proxies demanding credentials, keyed by them; they re-check every request."""
    servers = {}
    try:
        servers[(USER, PASSWORD)] = ProxyServer(credentials=(USER, PASSWORD)).start()
        yield servers
    finally:
        for server in servers.values():
            server.stop()


def _proxy(listener, proxy_server, auth_proxies, password=None):
    """(server, Proxy) for a listener named scheme-auth or just scheme."""
    scheme, _, auth = listener.partition("-")
    if not auth:
        return proxy_server, Proxy(LOCALHOST, proxy_server.port, scheme)
    user, right = USER, PASSWORD
    server = auth_proxies[(user, right)]
    server.reset()  # it outlives the test: forget earlier tests' tunnels
    return server, Proxy(LOCALHOST, server.port, scheme, user, password or right)


def _sync(make_session):
    def fetch(proxy, url):
        with make_session(proxy) as session:
            response = session.get(url, timeout=10)
            return response.status_code, response.text

    return fetch


def _requests_session(proxy):
    session = requests.Session()
    session.proxies = {"http": proxy.toString, "https": proxy.toString}
    return session


def _via_aiohttp(proxy, url):
    # The module's own session: aiohttp_proxy alone reaches no socks proxy
    # from aiohttp 3.10 on, and mangles reserved characters in http credentials.
    async def fetch():
        async with client._aiohttp.ClientSession({}, proxy) as session:
            async with session.get(url, timeout=aiohttp.ClientTimeout(total=10)) as response:
                return response.status, await response.text()

    return asyncio.run(fetch())


# The module's clients are there for their proxy keyword and the transport they mount for the proxy's route.
CLIENTS = {
    "requests": (_sync(_requests_session), ["http", "socks4", "socks5", "http-auth", "socks5-auth"]),
    "httpx": (_sync(lambda proxy: httpx.Client(**{HTTPX_PROXY_KEYWORD: proxy.toString})),
              ["http", "socks5", "http-auth", "socks5-auth"]),
    "module-aiohttp": (_via_aiohttp, ["http", "socks4", "socks5", "http-auth", "socks5-auth"]),
    "module-httpx": (_sync(lambda proxy: client._httpx.ClientSession({}, proxy)),
                     ["http", "socks5", "http-auth", "socks5-auth"]),
    "module-requests": (_sync(lambda proxy: client._requests.ClientSession({}, proxy)), ["http-auth", "socks5-auth"]),
}


@pytest.mark.filterwarnings("ignore:The 'proxies' argument is now deprecated:DeprecationWarning")
class TestProxyOnTheWire:
    @pytest.mark.parametrize(
        "library, listener",
        [(library, listener) for library, (_, names) in CLIENTS.items() for listener in names],
    )
    def test_request_through_proxy(self, proxy_server, auth_proxies, http_origin, library, listener):
        server, proxy = _proxy(listener, proxy_server, auth_proxies)
        assert CLIENTS[library][0](proxy, http_origin.url + "ping") == (200, "ok")
        assert server.wait_for_tunnel(http_origin.port, proxy.scheme)
        assert http_origin.last.path == "/ping"

    @pytest.mark.parametrize("scheme", ["http", "socks5"])
    @pytest.mark.parametrize("library", ["requests", "httpx", "module-aiohttp", "module-httpx"])
    def test_proxy_refuses_wrong_password(self, auth_proxies, http_origin, library, scheme):
        listener = scheme + "-auth"
        fetch, (_, proxy) = CLIENTS[library][0], _proxy(listener, None, auth_proxies, "wrong")
        with warnings.catch_warnings():
            if scheme == "http":
                assert fetch(proxy, http_origin.url)[0] == 407
            else:
                if library.endswith("httpx"):
                    # httpcore does not close its socket to a socks proxy that
                    # refused the handshake: it is let go here, where its
                    # ResourceWarning is expected, not in a later test.
                    warnings.filterwarnings("ignore", "unclosed <socket.socket", ResourceWarning)
                with pytest.raises(Exception):
                    fetch(proxy, http_origin.url)
                gc.collect()
        assert not http_origin.requests
