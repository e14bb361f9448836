"""The type-checked usage (usage.py) run for real: what the checkers accept must work."""

import asyncio
import importlib.util
import pathlib

import pytest

from pelun_online_sdk.client import Client
from pelun_online_sdk.proxy import Proxy

_spec = importlib.util.spec_from_file_location("usage", pathlib.Path(__file__).with_name("usage.py"))
usage = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(usage)


def _posted(form_origin):
    return [(request.form, request.boundary) for request in form_origin.wait(3)]


def test_each_library_posts_its_multipart_body(form_origin):
    assert usage.main(form_origin.url) == [(200, "ok")] * 3
    (by_requests, _), (by_httpx, httpx_boundary), (by_aiohttp, aiohttp_boundary) = _posted(form_origin)
    assert by_requests == {"a": "1", "tags": '["x", "y"]'}
    assert by_httpx == by_aiohttp == {"a": "1"}
    assert httpx_boundary.startswith("upload-") and len(httpx_boundary) == len("upload-") + 51
    assert len(aiohttp_boundary) == 32 and int(aiohttp_boundary, 16) >= 0


def test_each_library_through_a_socks5_proxy(form_origin, proxy_server):
    proxy = Proxy.from_url(proxy_server.socks5_url)
    assert usage.main(form_origin.url, proxy) == [(200, "ok")] * 3
    form_origin.wait(3)
    tunnels = proxy_server.tunnels_to(form_origin.port)
    assert [tunnel.protocol for tunnel in tunnels] == ["socks5"] * 3


@pytest.mark.parametrize("kind", list(Client.TypeReq))
def test_member_known_only_at_run_time(kind):
    built = asyncio.run(usage.chosen_at_run_time(kind))
    if kind is Client.TypeReq.AIOHTTP:
        assert built == "writer"
    else:
        assert built.startswith("multipart/form-data; boundary=")


def test_the_other_entry_points():
    usage.results_of_the_factories()
    socks, parsed = usage.proxies()
    assert (socks.toString, parsed.host) == ("socks5://user:p%40ss@127.0.0.1:1080", "::1")
    with usage.tls_pieces() as session:
        assert session.get_adapter("https://x").poolmanager.connection_pool_kw["maxsize"] == 4
    assert usage.versions().startswith("Pelun-Online/")
