"""`tavix logs push` against a stand-in of the service's POST /api/v1/runs."""
import asyncio
import hashlib
import io
import os

import pytest
from aiohttp import web

from tavix.cli import main as cli_main
from tavix.cli.base import CommandWithSubcommands
from tavix.cli.progress import ProgressLine
from tavix.log.commands.service.commands import PushSubcommand

KEY = "tvx_" + "k" * 43
LIMIT = 16 << 20


class Logs(CommandWithSubcommands):
    name = "logs"
    help = "the logs group, with push"
    SUBCOMMANDS = [PushSubcommand]


class StandIn:
    """Answers pushes as the service does: 201 for a new archive, 200 for one
    it has, 401 without the key, 413 over LIMIT (before reading the body),
    409 for an archive whose first byte is "C"; 502 for one starting with "G"."""

    def __init__(self):
        self.stored, self.requests = {}, []
        self.app = web.Application()
        self.app.router.add_post("/team/api/v1/runs", self.runs)

    async def runs(self, request):
        self.requests.append({"headers": dict(request.headers), "read": 0})
        if request.headers.get("Authorization") != "Bearer " + KEY:
            return web.json_response({"detail": "UNAUTHORIZED", "message": "a valid key is needed"}, status=401)
        if request.content_length > LIMIT:
            return web.json_response({"detail": "ARCHIVE_TOO_LARGE",
                                      "message": "the archive is larger than the 16777216 bytes the service takes"},
                                     status=413)
        digest = hashlib.sha256()
        head = b""
        async for chunk in request.content.iter_chunked(64 << 10):
            head = head or chunk[:1]
            digest.update(chunk)
            self.requests[-1]["read"] += len(chunk)
        if head == b"C":
            return web.json_response({"detail": "REQUEST_ID_TAKEN",
                                      "message": "the service holds another archive of run r-1"}, status=409)
        if head == b"G":
            return web.Response(status=502, text="<html>bad gateway</html>", content_type="text/html")
        request_id = "run-" + digest.hexdigest()[:8]
        run = {"request_id": request_id, "link": "http://service.example/team/runs/" + request_id}
        created = request_id not in self.stored
        self.stored[request_id] = run
        return web.json_response({"created": created, "run": run}, status=201 if created else 200)


@pytest.fixture
async def stand_in(aiohttp_server):
    service = StandIn()
    server = await aiohttp_server(service.app, access_log=None)
    service.url = str(server.make_url("/team"))
    return service


@pytest.fixture
def tavix(monkeypatch, capsys):
    """await tavix(*argv) -> (status, stdout, stderr) of `tavix logs ...`, run in a thread."""
    monkeypatch.setattr(cli_main, "COMMANDS", [("logs", "test_service_push:Logs")])
    monkeypatch.syspath_prepend(os.path.dirname(__file__))
    monkeypatch.delenv("TAVIX_KEY", raising=False)

    def main(argv):
        try:
            return cli_main.main(argv)
        except SystemExit as usage:  # argparse's
            return usage.code

    async def run(*argv):
        capsys.readouterr()
        status = await asyncio.to_thread(main, ["logs", *argv])
        out, err = capsys.readouterr()
        return status, out, err
    return run


@pytest.fixture
def archives(tmp_path):
    def archive(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return archive


async def test_a_push_prints_the_link_last_and_says_when_the_run_was_there(stand_in, tavix, archives):
    path = archives("run.zip", os.urandom(3 * 65536 + 17))
    status, out, err = await tavix("push", path, "--to", stand_in.url, "--key", KEY)
    run = next(iter(stand_in.stored.values()))
    assert (status, out, err) == (0, run["link"] + "\n", "")
    headers = stand_in.requests[-1]["headers"]
    assert headers["Content-Length"] == str(os.path.getsize(path)) and "Transfer-Encoding" not in headers
    assert stand_in.requests[-1]["read"] == os.path.getsize(path)

    status, out, err = await tavix("push", path, "--to", stand_in.url + "/", "--key", KEY)
    assert (status, out) == (0, "already stored: %s\n%s\n" % (run["request_id"], run["link"]))


async def test_the_key_comes_from_the_environment_and_is_never_shown(stand_in, tavix, archives, monkeypatch):
    path = archives("run.zip", b"PK run")
    status, out, err = await tavix("push", path, "--to", stand_in.url)
    assert status == 1 and out == ""
    assert err.endswith("run.zip: a valid key is needed\n") and len(err.splitlines()) == 1
    monkeypatch.setenv("TAVIX_KEY", KEY)
    status, out, err = await tavix("push", path, "--to", stand_in.url)
    assert status == 0 and out.endswith("/team/runs/%s\n" % next(iter(stand_in.stored)))
    monkeypatch.setenv("TAVIX_KEY", "tvx_wrong_key")
    status, out, err = await tavix("push", path, "--to", stand_in.url)
    assert status == 1 and "tvx_wrong_key" not in out + err
    assert stand_in.requests[-1]["headers"]["Authorization"] == "Bearer tvx_wrong_key"


async def test_refusals_say_why_in_one_line_and_the_other_archives_go_on(stand_in, tavix, archives, monkeypatch):
    monkeypatch.setenv("TAVIX_KEY", KEY)
    taken = archives("other.zip", b"PK another")
    status, out, err = await tavix("push", archives("conflict.zip", b"C..."), "--to", stand_in.url)
    assert (status, out) == (1, "")
    assert err.splitlines() == ["tavix: error: %s: the service holds another archive of run r-1"
                                % archives("conflict.zip", b"C...")]
    status, out, err = await tavix("push", archives("gateway.zip", b"G..."), taken, "--to", stand_in.url)
    assert status == 1 and out.splitlines() == [next(iter(stand_in.stored.values()))["link"]]
    assert "gateway.zip: HTTP 502 Bad Gateway" in err and "1 of 2 archives were not pushed" in err


async def test_an_archive_too_large_is_refused_before_it_is_sent(stand_in, tavix, tmp_path, monkeypatch):
    monkeypatch.setenv("TAVIX_KEY", KEY)
    path = tmp_path / "huge.zip"
    with open(path, "wb") as sparse:
        sparse.truncate(256 << 20)
    status, out, err = await tavix("push", str(path), "--to", stand_in.url)
    assert status == 1 and "larger than the 16777216 bytes" in err
    assert stand_in.requests[-1]["read"] == 0


async def test_bad_usage_is_status_2_and_an_unreachable_service_1(tavix, archives, unused_tcp_port):
    path = archives("run.zip", b"PK")
    for argv in [("push", path), ("push", path, "--to", "ftp://service.example"),
                 ("push", path, "--to", "https://ci:secret@service.example"),
                 ("push", path + ".missing", "--to", "http://service.example")]:
        status, out, err = await tavix(*argv)
        assert status == 2 and out == "" and "secret" not in err, argv
    status, out, err = await tavix("push", path, "--to", "http://127.0.0.1:%d" % unused_tcp_port, "--key", KEY)
    assert status == 1 and "could not reach the service at http://127.0.0.1:%d" % unused_tcp_port in err
    assert KEY not in err


class Terminal(io.StringIO):
    def isatty(self):
        return True


async def test_a_terminal_shows_the_bytes_sent(stand_in, archives):
    path = archives("run.zip", os.urandom(3 << 20))
    terminal = Terminal()
    progress = ProgressLine(terminal)
    progress.REFRESH = 0
    answer = await asyncio.to_thread(PushSubcommand._push, path, stand_in.url, KEY, progress)
    assert answer["created"]
    shown = terminal.getvalue()
    assert "Pushing run.zip: 1.0 MiB of 3.0 MiB (33 %)" in shown and "3.0 MiB of 3.0 MiB (100 %)" in shown
    assert shown.endswith("\r") and shown.rsplit("\r", 2)[-2].strip() == ""  # cleared
