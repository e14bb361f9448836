"""Proxy servers for the package's HTTP clients."""

import ipaddress
import re
import string
from typing import Optional, Tuple, Type, TypeVar
from urllib.parse import quote, unquote, urlsplit

SCHEMES: Tuple[str, ...] = ("http", "https", "socks4", "socks5")
"""The proxy schemes a :class:`Proxy` takes, in lower case."""

# Characters that would end a header line or the authority of a URL, or
# start a second one: named in the error, whatever else is wrong with the host.
_SPLITS_HOST = frozenset("\r\n\0/@")
# The characters of a host name once it is ASCII (RFC 952/1123 labels; the
# underscore occurs in real names and every library takes it).
_HOST_NAME = re.compile(r"(?:[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?\.)*"
                        r"[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?\.?")
_MAX_HOST_NAME = 253
# What must not be in credentials: it would end the header or the socks
# field that carries them.
_SPLITS_CREDENTIALS = frozenset("\r\n\0")
# RFC 1929: a socks5 name or password is at most 255 bytes.
_SOCKS5_FIELD_MAX = 255

# An IPv6 zone index goes into the URL as it is, so it may hold only the
# characters a URL leaves alone (RFC 6874); anything else could end the host.
_ZONE_CHARS = frozenset(string.ascii_letters + string.digits + "-._~")

# What may stand before "://" (RFC 3986), so that a URL with no scheme is
# not read as one whose scheme is its user name.
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*")

_P = TypeVar("_P", bound="Proxy")


class Proxy:
    """One proxy server: scheme, host, port and optional credentials.

    ``toString`` holds its URL, in the form that requests (``proxies`` of a
    session), httpx (``proxies=``) and aiohttp_proxy
    (``ProxyConnector.from_url``) all take: credentials percent-quoted and
    IPv6 hosts in brackets.  It is an attribute, not a method.

    What the libraries themselves cannot do, whatever the URL:

    - httpx has no socks4;
    - aiohttp_proxy 0.1 reaches neither IPv6 proxy hosts nor http proxies
      whose credentials hold characters such as ``:``, ``/`` or ``@`` (it
      rebuilds the URL from the decoded parts), and it decodes ``%`` in
      credentials twice.

    A Proxy is immutable and always true, so ``if proxy:`` tells whether one
    was given.  Its repr never shows the password.
    """

    __slots__ = ("_scheme", "_host", "_port", "_username", "_password", "_url")

    def __init__(
        self,
        host: str,
        port: int,
        scheme: str = "http",
        username: Optional[str] = None,
        password: Optional[str] = None,
    ) -> None:
        self._scheme = _checked_scheme(scheme)
        self._host = _checked_host(host)
        self._port = _checked_port(port)
        self._username, self._password = _checked_credentials(
            username, password, self._scheme
        )
        self._url = _url_of(self)

    @classmethod
    def from_url(cls: Type[_P], url: str) -> _P:
        """Read a proxy URL such as ``socks5://user:pw@127.0.0.1:1080``.

        Raises ValueError for anything that is not such a URL.
        """
        # Untyped callers pass anything; the checkers know only the annotation.
        if not isinstance(url, str):  # pyright: ignore[reportUnnecessaryIsInstance]
            raise ValueError(f"Proxy URL must be a str, got {type(url).__name__}")
        # The messages quote no part of the URL but its scheme and a port
        # that is all digits: a mistyped URL puts its password anywhere.
        scheme_text, has_scheme, _ = url.partition("://")
        if not has_scheme or not _SCHEME.fullmatch(scheme_text):
            raise ValueError("Proxy URL must begin with its scheme, as in socks5://user:password@host:port")
        try:
            parts = urlsplit(url)
        except ValueError:
            # Brackets that do not close, or (from CPython 3.13.1 and the security
            # releases beside it) text after them; its message quotes nothing, but
            # says less than ours.
            raise ValueError("Proxy host must be a host name or an IP address (an IPv6 one in brackets), "
                             "followed by nothing but its port") from None
        if parts.path not in ("", "/") or parts.query or parts.fragment:
            raise ValueError("Proxy URL must not have a path, query or fragment (a '/', '?' or '#' "
                             "in a password is written %2F, %3F or %23)")
        host = parts.hostname
        if host and ":" in host:
            host = unquote(host)  # an IPv6 zone index arrives as %25
        username = None if parts.username is None else unquote(parts.username)
        password = None if parts.password is None else unquote(parts.password)
        # Checked in the constructor's order, so that the first fault is the one reported.
        scheme = _checked_scheme(parts.scheme)
        host = _checked_host(host)
        port = _port_of(parts.netloc)
        return cls(host, _checked_port(port), scheme, username or None, password)

    @property
    def toString(self) -> str:
        """The proxy URL, credentials included."""
        return self._url

    @property
    def scheme(self) -> str:
        """``http``, ``https``, ``socks4`` or ``socks5``."""
        return self._scheme

    @property
    def host(self) -> str:
        """Host name or IP address; an IPv6 address without brackets, in its short form."""
        return self._host

    @property
    def port(self) -> int:
        """Port, 1 to 65535."""
        return self._port

    @property
    def username(self) -> Optional[str]:
        """User name (the user id for socks4), or None."""
        return self._username

    @property
    def password(self) -> Optional[str]:
        """Password, or None."""
        return self._password

    def _key(self) -> Tuple[str, str, int, Optional[str], Optional[str]]:
        return (self._scheme, self._host, self._port, self._username, self._password)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Proxy):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        shown = f"{self._host!r}, {self._port!r}, scheme={self._scheme!r}"
        if self._username is not None:
            shown += f", username={self._username!r}"
        if self._password is not None:
            shown += ", password='***'"
        return f"{type(self).__name__}({shown})"


def _checked_scheme(scheme: object) -> str:
    if isinstance(scheme, str) and scheme.lower() in SCHEMES:
        return scheme.lower()
    raise ValueError(f"Proxy scheme must be one of {', '.join(SCHEMES)}, got {scheme!r}")


def _checked_host(host: object) -> str:
    """A host name (IDNA-encoded when it is not ASCII), an IPv4 or an IPv6 address."""
    if not isinstance(host, str) or not host:
        raise ValueError(f"Proxy host must be a non-empty str, got {host!r}")
    bad = next((c for c in host if c in _SPLITS_HOST or c.isspace()), None)
    if bad is not None:
        raise ValueError(f"Proxy host must not contain {bad!r}, got {host!r}")
    bracketed = host.startswith("[") and host.endswith("]")
    if bracketed or ":" in host:
        address = host[1:-1] if bracketed else host
        try:
            return _ipv6_text(address)
        except ValueError:
            raise ValueError(f"Proxy host is not a valid IPv6 address: {host!r}") from None
    if all(c.isdigit() or c == "." for c in host):
        try:
            return str(ipaddress.IPv4Address(host))
        except ValueError:
            raise ValueError(f"Proxy host is not a valid IPv4 address: {host!r}") from None
    name = host if host.isascii() else _idna(host)
    if len(name) > _MAX_HOST_NAME or not _HOST_NAME.fullmatch(name):
        raise ValueError(f"Proxy host must be a host name or IP address, got {host!r}")
    return name


def _idna(host: str) -> str:
    """The ASCII form of an internationalised host name, as the HTTP libraries encode it."""
    import idna  # every HTTP library the package serves depends on it

    try:
        return idna.encode(host, uts46=True).decode("ascii")
    except idna.IDNAError as exc:
        raise ValueError(f"Proxy host is not a valid internationalised host name: {host!r} ({exc})") from None


def _ipv6_text(address: str) -> str:
    """The short form of an IPv6 address, zone index (``%eth0``) kept.

    The zone is split off before ``ipaddress`` sees the address: Python 3.8's
    ``IPv6Address`` knows no zones, and later ones accept characters in a
    zone that would break the URL.
    """
    address, percent, zone = address.partition("%")
    if percent and not (zone and _ZONE_CHARS.issuperset(zone)):
        raise ValueError(f"bad IPv6 zone index {zone!r}")
    return str(ipaddress.IPv6Address(address)) + percent + zone


def _port_of(netloc: str) -> Optional[int]:
    """The port of a URL's authority, None when it has none.

    Read here, exactly: urlsplit's ``.port`` refuses ``host:3129:80`` without
    saying which part is wrong, and lets text after an IPv6 address's
    bracket pass unseen.
    """
    hostinfo = netloc.rpartition("@")[2]
    if hostinfo.startswith("["):
        rest = hostinfo[hostinfo.find("]") + 1:]
        text: Optional[str] = rest[1:] if rest.startswith(":") else None
        if rest and text is None:
            raise ValueError("Proxy host must be followed by nothing but its port")
    else:
        _, colon, text = hostinfo.partition(":")
        text = text if colon else None
    if text is None:
        return None
    if text.isdigit() and text.isascii():
        return int(text)
    raise ValueError("Proxy port must be an integer from 1 to 65535, and this URL's is not a number")


def _checked_port(port: object) -> int:
    if isinstance(port, int) and not isinstance(port, bool) and 1 <= port <= 65535:
        return int(port)
    raise ValueError(f"Proxy port must be an integer from 1 to 65535, got {port!r}")


def _checked_credentials(
    username: object, password: object, scheme: str
) -> Tuple[Optional[str], Optional[str]]:
    if username is not None and (not isinstance(username, str) or not username):
        raise ValueError(f"Proxy username must be a non-empty str, got {username!r}")
    if password is not None and not isinstance(password, str):
        raise ValueError(f"Proxy password must be a str, got {type(password).__name__}")
    # The characters are named, never the password itself.
    for field, value in (("username", username), ("password", password)):
        bad = next((c for c in value or "" if c in _SPLITS_CREDENTIALS), None)
        if bad is not None:
            raise ValueError(f"Proxy {field} must not contain {bad!r}")
        if scheme == "socks5" and value is not None and len(value.encode("utf-8")) > _SOCKS5_FIELD_MAX:
            raise ValueError(f"Proxy {field} of a socks5 proxy must be at most 255 bytes in UTF-8")
    if password is None:
        return username, None
    if username is None:
        raise ValueError("Proxy password given without a username")
    if scheme == "socks4":
        raise ValueError("Proxy password cannot be used with socks4, which sends a user id only")
    return username, password


def _url_of(proxy: Proxy) -> str:
    host = proxy.host
    if ":" in host:
        # A zone index is written %25 inside brackets (RFC 6874).
        host = "[" + host.replace("%", "%25") + "]"
    userinfo = ""
    if proxy.username is not None:
        userinfo = quote(proxy.username, safe="")
        if proxy.password is not None:
            userinfo += ":" + quote(proxy.password, safe="")
        userinfo += "@"
    return f"{proxy.scheme}://{userinfo}{host}:{proxy.port}"
