"""A run index URL keeps its password secret: never shown, read as the URL
rules read it (or refused saying nothing of it), and gone from the process's
arguments once the tool has read them."""
import os
import random
import signal
import subprocess
import sys
import urllib.parse

import pytest
from sqlalchemy.engine import make_url

from helpers.history_runs import make_run
from tavix.cli.main import main
from tavix.log.commands.history import RunIndexError, index_url, shown_url

SECRET = "Zq9xKw"


@pytest.mark.parametrize("written, shown", [
    (f"postgresql://alice:{SECRET}@db.example:5433/runs", "postgresql://alice@db.example:5433/runs"),
    (f"postgres://alice@db.example/runs?password={SECRET}&sslmode=require",
     "postgres://alice@db.example/runs?sslmode=require"),
    (f"postgresql://alice@/runs?host=/run/pg&PASSWORD={SECRET}&sslpassword={SECRET}", "postgresql://alice@/runs?host=/run/pg"),
    (f"postgresql://alice:p@ss{SECRET}@[::1]:5432/runs", "postgresql://alice@[::1]:5432/runs"),
    ("postgresql:///runs?service=nightly", "postgresql:///runs?service=nightly"),
])
def test_a_url_is_shown_without_its_passwords(written, shown):
    assert shown_url(written) == shown
    rendered = shown_url(index_url(written))
    assert SECRET not in rendered and rendered.startswith(shown.split("?")[0].replace("postgres:", "postgresql:"))
    assert make_url(index_url(written)).drivername == "postgresql+psycopg"


@pytest.mark.parametrize("seed", [1, 2])
def test_credentials_are_read_as_the_url_rules_read_them(seed):
    rng = random.Random(seed)
    alphabet = "aZ09-._~!$&'()*+,;=:@/?#[]% é"
    for _ in range(200):
        user = "".join(rng.choice("ab@:") for _ in range(rng.randrange(1, 6)))
        password = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        written = "postgresql://%s:%s@db.example:5432/runs?sslmode=require" % (
            urllib.parse.quote(user, safe=""), urllib.parse.quote(password, safe=""))
        parsed = make_url(index_url(written))
        assert (parsed.username, parsed.password, parsed.host, parsed.port, parsed.database) == (
            user, password, "db.example", 5432, "runs")
        # Left unescaped, "@" and ":" still read right: the credentials end at
        # the authority's last "@", the user name at its first ":".
        clear = "".join(c for c in password if c not in "/?#%")
        parsed = make_url(index_url("postgresql://alice:%s@db.example/runs" % clear))
        assert (parsed.username, parsed.password, parsed.host, parsed.database) == ("alice", clear, "db.example", "runs")


@pytest.mark.parametrize("written", [
    f"postgresql://alice:ab/{SECRET}@db.example/runs",     # the tail taken for the database
    f"postgresql://alice:12/{SECRET}@db.example/runs",
    f"postgresql://alice:12?{SECRET}@db.example/runs",     # ... for the query
    f"postgresql://alice:12?{SECRET}=1@db.example/runs",
    f"postgresql://alice:ab#{SECRET}@db.example/runs",     # ... for a fragment
    f"postgresql://alice:{SECRET}/db.example/runs",       # no "@": the password taken for a port
])
def test_a_url_misread_by_a_reserved_character_is_refused_showing_nothing_of_it(written, tmp_path, capsys,
                                                                                 monkeypatch):
    with pytest.raises(RunIndexError) as refused:
        index_url(written)
    assert SECRET not in str(refused.value) and "%40" in str(refused.value)
    archive = make_run(tmp_path / "run.zip", "r1", "2026-12-01 02:00:00", [("a", "failed")])
    with pytest.raises(SystemExit) as usage_error:
        main(["logs", "history", str(archive), "--index", written])
    assert usage_error.value.code == 2
    err = capsys.readouterr().err
    assert SECRET not in err and "argument --index: the run index URL cannot be read" in err
    monkeypatch.setenv("TAVIX_INDEX", written)
    assert main(["logs", "history", str(archive)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tavix: error: the run index URL cannot be read") and SECRET not in err


def test_a_password_parameter_is_not_in_the_cannot_be_used_message(tmp_path, capsys):
    archive = make_run(tmp_path / "run.zip", "r1", "2026-12-01 02:00:00", [("a", "failed")])
    url = f"postgresql://alice@/runs?password={SECRET}&host={tmp_path}"
    assert main(["logs", "index", str(archive), "--index", url]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tavix: error: the run index postgresql://alice@/runs?host=") and SECRET not in err


def test_the_help_says_where_a_password_belongs(capsys):
    with pytest.raises(SystemExit):
        main(["logs", "index", "--help"])
    help_text = " ".join(capsys.readouterr().out.split())
    assert "prefer $TAVIX_INDEX, a .pgpass file or a service file" in help_text


@pytest.mark.parametrize("form", ["separate", "joined"])
def test_a_password_on_the_command_line_leaves_the_process_arguments(tmp_path, form):
    archive = make_run(tmp_path / "run.zip", "r1", "2026-12-01 02:00:00", [("a", "failed")])
    url = f"postgresql://alice:{SECRET}@/runs?host={tmp_path}/none&password={SECRET}"
    option = ["--index", url] if form == "separate" else ["--index=" + url]
    env = dict(os.environ, HOME=str(tmp_path), TAVIX_CONFIG=str(tmp_path / "none.cfg"),
               PYTHONPATH=os.pathsep.join(sys.path))
    viewer = subprocess.Popen([sys.executable, "-m", "tavix.cli.main", "logs", "view", "--no-browser",
                               str(archive), *option], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        output = viewer.stdout.readline()  # its first line comes after the options are read
        with open(f"/proc/{viewer.pid}/cmdline", "rb") as cmdline:
            arguments = [a.decode() for a in cmdline.read().split(b"\0") if a]
    finally:
        viewer.send_signal(signal.SIGINT)
        viewer.communicate(timeout=30)
    assert output.startswith("Logfile: ") and SECRET not in output
    shown = f"postgresql://alice@/runs?host={tmp_path}/none"
    assert arguments[-1] == (shown if form == "separate" else "--index=" + shown)
    assert arguments[:-1] == [sys.executable, "-m", "tavix.cli.main", "logs", "view", "--no-browser",
                              str(archive)] + (["--index"] if form == "separate" else [])


def test_where_the_arguments_cannot_be_rewritten_a_warning_says_so(tmp_path, capsys, caplog, monkeypatch):
    from tavix.cli import arguments

    def forbidden(*args):
        raise PermissionError(1, "Operation not permitted")

    with monkeypatch.context() as patched:
        patched.setattr(os, "pread", forbidden)
        assert arguments.hide_in_arguments(SECRET, "") is False
    monkeypatch.setattr(arguments, "hide_in_arguments", lambda secret, shown: False)
    archive = make_run(tmp_path / "run.zip", "r1", "2026-12-01 02:00:00", [("a", "failed")])
    assert main(["logs", "index", str(archive), "--index", f"postgresql://alice:{SECRET}@/runs?host={tmp_path}"]) == 1
    assert SECRET not in capsys.readouterr().err
    assert "The password of --index stays visible in the process's arguments (ps)" in caplog.text
