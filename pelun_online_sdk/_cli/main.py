"""The command line: arguments, the two commands, exit status."""

from __future__ import annotations

import argparse
import io
import sys
from typing import List, Optional, Sequence, TextIO
from urllib.parse import urlsplit

from .output import Printer, Redactor

CLIENT_CHOICES = ("requests", "httpx", "aiohttp", "all")

DESCRIPTION = """\
Diagnose the HTTP clients of pelun_online_sdk (requests, httpx and aiohttp,
as Client.ClientSession builds them): does a URL work through a proxy with
each of them, and what does each look like on the wire?"""

CHECK_EPILOG = """\
Each client makes one GET, all at once; a line on stderr shows who is still
waiting. A failure is named (name resolution, connection refused, timeout,
certificate, TLS protocol or cipher mismatch, proxy refused, proxy
authentication, socks error with its code, HTTP error status), with the hop
(proxy or origin) and a hint. Through a proxy, a failure makes the command
ask the proxy directly for a tunnel to the same target, to tell which hop
failed.

The requests session retries a failing host: with its retry policy a failure
takes it about 12 s more than the others (the progress line says how long,
read from the policy itself). A server answering 429 or 5xx with Retry-After
can hold it up to 2 minutes more: the session's bound on such waits.

The clients trust what they trust in your code: their default CA bundle,
SSL_CERT_FILE (httpx, aiohttp) and REQUESTS_CA_BUNDLE (requests).

Exit status: 0 when every client succeeded, 1 otherwise, 2 on bad arguments.
The proxy password never appears in the output."""

FINGERPRINT_EPILOG = """\
Each client connects to a listener on this machine (https://localhost:PORT/),
which keeps the ClientHello and refuses the handshake: no traffic leaves the
machine. The requests session would retry the refused handshake for about
12 s; the command does not wait for that.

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
            return _check(parser, args)
        return _fingerprint(args)
    except KeyboardInterrupt:
        sys.stderr.write("interrupted\n")
        return 130


def _check(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    # Imported here: the libraries and the module load only once a command runs.
    from ..proxy import Proxy
    from .check import describe, print_rows, retry_note, run_checks
    from .output import Progress

    redact = Redactor()
    proxy = None
    if args.proxy is not None:
        try:
            proxy = Proxy.from_url(args.proxy)
        except ValueError as exc:
            # The refused URL may hold a password, in whatever shape it came.
            parser.error(Redactor(password=_password_in(args.proxy))(f"--proxy: {exc}"))
        redact = Redactor(proxy.username, proxy.password)
    url: str = args.url
    if not _is_http_url(url):
        parser.error(redact(f"URL must be an http:// or https:// URL with a host and a valid port, got {url!r}"))
    printer = Printer(redact)
    clients = _clients(args.client)
    note = retry_note() if "requests" in clients else ""
    if not args.json:
        printer.line(describe(url, proxy, args.timeout))
    rows = run_checks(clients, url, proxy, args.timeout, Progress(printer, note))
    print_rows(printer, rows, args.json)
    return 0 if all(row.ok for row in rows) else 1


def _is_http_url(url: str) -> bool:
    try:
        parts = urlsplit(url)
        # .port raises ValueError for a port out of range or not a number.
        return parts.scheme in ("http", "https") and bool(parts.hostname) and parts.port != 0
    except ValueError:
        return False


def _password_in(url: str) -> Optional[str]:
    try:
        return urlsplit(url).password
    except ValueError:
        return None


def _fingerprint(args: argparse.Namespace) -> int:
    from .clienthello import parse_client_hello
    from .fingerprint import capture, describe, print_record

    printer = Printer(Redactor())
    clients = _clients(args.client)
    printer.message(f"catching the ClientHello of {', '.join(clients)} on this machine...")
    listeners = capture(clients, args.timeout)
    caught = 0
    for client, listener in listeners.items():
        if listener.hello is None:
            problem = listener.problem or f"nothing arrived within {args.timeout:g} s"
            printer.message(f"{client}: no ClientHello caught ({problem})")
            continue
        try:
            record = describe(client, parse_client_hello(listener.hello))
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
