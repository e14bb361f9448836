"""The command line: arguments, the two commands, exit status."""

from __future__ import annotations

import argparse
import io
import sys
from typing import List, Optional, Sequence, TextIO
from urllib.parse import urlsplit

from .output import Printer

CLIENT_CHOICES = ("requests", "httpx", "aiohttp", "all")

DESCRIPTION = """\
Diagnose the HTTP clients of pelun_online_sdk (requests, httpx and aiohttp,
as Client.ClientSession builds them): does a URL work through a proxy with
each of them, and what does each look like on the wire?"""

CHECK_EPILOG = """\
Each client makes one GET, all at once; a line on stderr shows who is still
waiting. A failure is named (name resolution, connection refused, timeout,
certificate, TLS protocol or cipher mismatch, proxy refused, target
unreachable, proxy authentication, socks error with its code, HTTP error
status, a proxy the client cannot speak), with the hop (proxy or origin) and
a hint. Through a proxy, a failure makes the command first ask the proxy
directly for a tunnel to the same target, to tell which hop failed; squid's
own error code, where it sends one, says why. A timeout says whether the
host accepted the connection or never completed it.

The requests session retries a failing host: with its retry policy a failure
takes it about 12 s more than the others (the progress line says how long,
read from the policy itself). A server answering 429 or 5xx with Retry-After
can hold it up to 2 minutes more: the session's bound on such waits.

The clients trust what they trust in your code: their default CA bundle,
SSL_CERT_FILE (httpx, aiohttp) and REQUESTS_CA_BUNDLE (requests).

Exit status: 0 when every client succeeded, 1 otherwise, 2 on bad arguments
(a URL that is not valid included). The proxy password is masked wherever
the credentials are rendered, and nothing else is touched."""

FINGERPRINT_EPILOG = """\
Each client connects to a listener on this machine (https://localhost:PORT/),
which keeps the ClientHello and refuses the handshake: no traffic leaves the
machine. It is also sent to the listener's IP address, to show what changes
when the target is an address: no server name (SNI), so another JA3, and a
JA4 that begins t13i rather than t13d. The requests session would retry
the refused handshake for about 12 s; the command does not wait for that.

Exit status: 0 when every client's ClientHello was caught, 1 otherwise, 2 on
bad arguments."""


def _timeout(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError("must be more than 0 and at most 3600 seconds")
    return value


def build_parser(prog: Optional[str] = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=prog or "pelun-online-sdk", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    commands.required = True
    check = commands.add_parser(
        "check", help="request a URL with each client, directly or through a proxy, and say why it failed",
        description="Request URL with each client and report the outcome, or the cause of the failure.",
        epilog=CHECK_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    check.add_argument("url", metavar="URL", help="an http:// or https:// URL")
    check.add_argument("--proxy", metavar="PROXY_URL",
                       help="http, https, socks4 or socks5 proxy, e.g. socks5://user:password@host:1080")
    check.add_argument("--timeout", type=_timeout, default=10.0, metavar="S",
                       help="seconds each try may take (default: 10)")
    # Faults found after parsing are told with the command's own usage.
    check.set_defaults(usage_error=check.error)
    _common(check)
    fingerprint = commands.add_parser(
        "fingerprint", help="show each client's TLS ClientHello: JA3, JA4, cipher suites, extensions, ALPN, groups",
        description="Show what each client offers in its TLS ClientHello, and its JA3 and JA4 fingerprints.",
        epilog=FINGERPRINT_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    fingerprint.add_argument("--timeout", type=_timeout, default=10.0, metavar="S",
                             help="seconds to wait for each ClientHello (default: 10)")
    _common(fingerprint)
    return parser


def _common(command: argparse.ArgumentParser) -> None:
    command.add_argument("--client", choices=CLIENT_CHOICES, default="all",
                         help="the client to use (default: all three)")
    command.add_argument("--json", action="store_true", help="one JSON object per client, one per line")


def _clients(choice: str) -> List[str]:
    return ["requests", "httpx", "aiohttp"] if choice == "all" else [choice]


def _escape_what_cannot_be_written(stream: TextIO) -> None:
    # On Windows a pipe or file gets the ANSI code page (cp1252, say): a URL,
    # certificate subject or error message outside it would end the command
    # in UnicodeEncodeError. Such characters are written as escapes instead,
    # as Python writes them to stderr.
    if isinstance(stream, io.TextIOWrapper) and stream.errors == "strict":
        stream.reconfigure(errors="backslashreplace")


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    _escape_what_cannot_be_written(sys.stdout)
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    try:
        if args.command == "check":
            return _check(args)
        return _fingerprint(args)
    except KeyboardInterrupt:
        sys.stderr.write("interrupted\n")
        return 130


def _check(args: argparse.Namespace) -> int:
    # Imported here: the libraries and the module load only once a command runs.
    from ..proxy import Proxy
    from .check import describe, print_rows, retry_note, run_checks
    from .output import Progress

    problem = url_problem(args.url)
    if problem is not None:
        args.usage_error(f"URL {problem}")
    proxy = None
    if args.proxy is not None:
        try:
            proxy = Proxy.from_url(args.proxy)
        except ValueError as exc:
            # Its messages quote no part of the URL that could be the password.
            args.usage_error(f"--proxy: {exc}")
    printer = Printer()
    clients = _clients(args.client)
    note = retry_note() if "requests" in clients else ""
    if not args.json:
        printer.line(describe(args.url, proxy, args.timeout))
    rows = run_checks(clients, args.url, proxy, args.timeout, Progress(printer, note))
    print_rows(printer, rows, args.json)
    return 0 if all(row.ok for row in rows) else 1


def url_problem(url: str) -> Optional[str]:
    """What keeps ``url`` from being an http(s) URL the clients can request, or None.

    The URL itself is not quoted: it may hold a password.
    """
    # The proxy's own readers of a host and a port: an origin's are read alike.
    from ..proxy import _checked_host, _port_of  # pyright: ignore[reportPrivateUsage]

    try:
        parts = urlsplit(url)
    except ValueError:
        return "is not a URL"
    if parts.scheme not in ("http", "https") or url[:len(parts.scheme) + 3].lower() != f"{parts.scheme}://":
        return "must begin with http:// or https://"
    if not parts.hostname:
        return "has no host"
    try:
        port = _port_of(parts.netloc)
    except ValueError:
        port = 0
    if port is not None and not 1 <= port <= 65535:
        return "must have a port from 1 to 65535, or none"
    try:
        _checked_host(parts.hostname)
    except ValueError:
        return f"has a host that is not a valid host name or IP address: {parts.hostname!r}"
    return None


def _fingerprint(args: argparse.Namespace) -> int:
    from .clienthello import parse_client_hello
    from .fingerprint import ADDRESS, HOST, capture, describe, print_record

    printer = Printer()
    clients = _clients(args.client)
    printer.message(f"catching the ClientHello of {', '.join(clients)} on this machine...")
    listeners = capture(clients, args.timeout)
    caught = 0
    for client in clients:
        named, address = listeners[client, HOST], listeners[client, ADDRESS]
        if named.hello is None:
            problem = named.problem or f"nothing arrived within {args.timeout:g} s"
            printer.message(f"{client}: no ClientHello caught ({problem})")
            continue
        try:
            by_address = parse_client_hello(address.hello) if address.hello is not None else None
            record = describe(client, parse_client_hello(named.hello), named.url, by_address, address.url)
        except ValueError as exc:
            printer.message(f"{client}: its ClientHello could not be read ({exc})")
            continue
        caught += 1
        if args.json:
            printer.json_line(record)
        else:
            print_record(printer, record)
    for listener in listeners.values():
        listener.close()
    return 0 if caught == len(clients) else 1
