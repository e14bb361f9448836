"""Asking a proxy directly whether it opens a tunnel to the target, and if not, why.

The three libraries report a proxy's refusal each in its own words (an
HTTP status inside a message, a socks reply code inside another), and
some not at all. When a request through a proxy fails, the proxy is asked
once more, by this module, the way the clients ask it: an HTTP CONNECT, or
a socks4/socks5 handshake, with the same credentials. Its answer names the
hop and the reason without reading any library's messages.
"""

from __future__ import annotations

import base64
import ipaddress
import socket
import ssl
from typing import Callable, Dict, List, Optional

from ..proxy import Proxy
from .causes import Diagnosis, proxy_answer, tls_failure
from .sockets import PeerClosed, receive_exactly

_SOCKS5_REPLIES = {
    1: "general SOCKS server failure", 2: "connection not allowed by ruleset", 3: "network unreachable",
    4: "host unreachable", 5: "connection refused", 6: "TTL expired", 7: "command not supported",
    8: "address type not supported"}
_SOCKS4_REPLIES = {0x5B: "request rejected or failed", 0x5C: "the proxy could not reach the client's identd",
                   0x5D: "identd reported another user id"}
_MAX_HEAD = 8192


def check_proxy(proxy: Proxy, host: str, port: int, timeout: float, tunnel: bool = True) -> Optional[Diagnosis]:
    """None when ``proxy`` opens a tunnel to ``host:port``; otherwise why not.

    Without ``tunnel``, an http(s) proxy is only reached, as the clients
    reach it to forward a plain http:// request: they ask it no CONNECT.
    """
    try:
        sock = socket.create_connection((proxy.host, proxy.port), timeout=timeout)
    except socket.gaierror:
        return Diagnosis("name-resolution", f"the proxy's host name {proxy.host} could not be resolved",
                         "check the host in the proxy URL", "proxy")
    except ConnectionRefusedError:
        return Diagnosis("connection-refused", "the proxy refused the connection: nothing listens at its address",
                         "check the proxy URL's host and port, and that the proxy runs", "proxy")
    except socket.timeout:
        return _proxy_timeout(timeout)
    except OSError as exc:
        return Diagnosis("error", f"the proxy could not be reached: {exc}", "check the proxy URL", "proxy")
    try:
        with sock:
            if proxy.scheme == "https":
                sock = ssl.create_default_context().wrap_socket(sock, server_hostname=proxy.host)
            if not tunnel and proxy.scheme in ("http", "https"):
                return None
            return _SPEAKERS[proxy.scheme](sock, proxy, host, port)
    except socket.timeout:
        return _proxy_timeout(timeout)
    except ssl.SSLCertVerificationError as exc:
        return Diagnosis("certificate", f"the https proxy's certificate did not verify: {exc.verify_message}",
                         "check the proxy's certificate, and the CA bundle the clients trust", "proxy")
    except ssl.SSLError as exc:
        return tls_failure(exc, "proxy")
    except OSError:  # PeerClosed too
        return Diagnosis("proxy-refused", "the proxy closed the connection without an answer",
                         "it may be unable to reach the target, or refuse it without saying so", "proxy")


def _proxy_timeout(timeout: float) -> Diagnosis:
    return Diagnosis("timeout", f"the proxy did not answer within {timeout:g} s",
                     "check that the proxy URL names a proxy, and that it is not overloaded", "proxy")


def _http_connect(sock: socket.socket, proxy: Proxy, host: str, port: int) -> Optional[Diagnosis]:
    authority = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    request = f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n"
    if proxy.username is not None:
        token = base64.b64encode(f"{proxy.username}:{proxy.password or ''}".encode()).decode("ascii")
        request += f"Proxy-Authorization: Basic {token}\r\n"
    sock.sendall((request + "\r\n").encode("utf-8"))
    lines = _head(sock).split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
        return Diagnosis("proxy-refused", "the proxy's answer to CONNECT is not HTTP",
                         "check the scheme of the proxy URL (http, https, socks4, socks5)", "proxy")
    status, reason = int(parts[1]), (parts[2] if len(parts) > 2 else "")
    if 200 <= status < 300:
        return None
    if status == 407:
        return _auth_failure(proxy, f"the proxy answered 407 {reason}".rstrip())
    return proxy_answer(status, reason, f"CONNECT {authority}", _header(lines[1:], "x-squid-error"))


def _head(sock: socket.socket) -> str:
    """The proxy's answer up to its blank line (or as much of it as came before it hung up)."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > _MAX_HEAD:
            raise PeerClosed()
        chunk = sock.recv(1024)
        if not chunk:
            if b"\r\n" in data:
                break
            raise PeerClosed()
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def _header(lines: List[str], name: str) -> Optional[str]:
    for line in lines:
        key, colon, value = line.partition(":")
        if colon and key.strip().lower() == name:
            return value.strip()
    return None


def _auth_failure(proxy: Proxy, said: str) -> Diagnosis:
    if proxy.username is None:
        return Diagnosis("proxy-auth", f"authentication required: {said}",
                         "put credentials in the proxy URL: scheme://user:password@host:port", "proxy")
    return Diagnosis("proxy-auth", f"authentication failed: {said}",
                     "check the user name and password in the proxy URL", "proxy")


def _socks5(sock: socket.socket, proxy: Proxy, host: str, port: int) -> Optional[Diagnosis]:
    # Both methods, with or without credentials: a proxy that wants a login
    # says so by choosing user/password (some hang up on a greeting without it).
    sock.sendall(b"\x05\x02\x00\x02")
    _, method = receive_exactly(sock, 2)
    if method == 0xFF:
        return _auth_failure(proxy, "the socks5 proxy accepts none of the authentication methods offered")
    if method == 0x02 and proxy.username is None:
        return _auth_failure(proxy, "the socks5 proxy asks for a user name and password")
    if method == 0x02:
        failure = _socks5_login(sock, proxy)
        if failure is not None:
            return failure
    elif method != 0x00:
        return Diagnosis("socks-error", f"the socks5 proxy chose authentication method 0x{method:02x}, "
                         "which no client here speaks", "use a proxy account with user/password or none", "proxy")
    sock.sendall(b"\x05\x01\x00" + _socks5_address(host) + port.to_bytes(2, "big"))
    return _socks_reply("socks5", receive_exactly(sock, 2)[1], 0x00, _SOCKS5_REPLIES)


def _socks5_login(sock: socket.socket, proxy: Proxy) -> Optional[Diagnosis]:
    user = (proxy.username or "").encode("utf-8")
    password = (proxy.password or "").encode("utf-8")
    if len(user) > 255 or len(password) > 255:
        return Diagnosis("proxy-auth", "a socks5 user name or password is at most 255 bytes long",
                         "shorten the credentials", "proxy")
    sock.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
    try:
        status = receive_exactly(sock, 2)[1]
    except PeerClosed:
        return _auth_failure(proxy, "the socks5 proxy hung up after the credentials")
    if status != 0:
        return _auth_failure(proxy, f"the socks5 proxy rejected the credentials (status 0x{status:02x})")
    return None


def _socks5_address(host: str) -> bytes:
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        name = host.encode("idna")
        return b"\x03" + bytes([len(name)]) + name
    return (b"\x01" if address.version == 4 else b"\x04") + address.packed


def _socks4(sock: socket.socket, proxy: Proxy, host: str, port: int) -> Optional[Diagnosis]:
    user = (proxy.username or "").encode("utf-8")
    try:
        address = ipaddress.IPv4Address(host).packed
        name = b""
    except ValueError:
        # socks4a: an address of 0.0.0.x asks the proxy to resolve the name sent after the user id.
        address, name = b"\x00\x00\x00\x01", host.encode("idna") + b"\x00"
    sock.sendall(b"\x04\x01" + port.to_bytes(2, "big") + address + user + b"\x00" + name)
    return _socks_reply("socks4", receive_exactly(sock, 8)[1], 0x5A, _SOCKS4_REPLIES)


def _socks_reply(version: str, reply: int, granted: int, meanings: Dict[int, str]) -> Optional[Diagnosis]:
    """None when the proxy granted the tunnel, else why it would not, by its reply code."""
    if reply == granted:
        return None
    words = meanings.get(reply, "unassigned reply code")
    return Diagnosis("socks-error", f"{version} reply 0x{reply:02x}: {words}",
                     "the proxy would not connect to the target; the code says why", "proxy")


_SPEAKERS: Dict[str, Callable[[socket.socket, Proxy, str, int], Optional[Diagnosis]]] = {
    "http": _http_connect, "https": _http_connect, "socks5": _socks5, "socks4": _socks4}
