"""The settings of `tavix logs serve`: sizes, and option before environment before file."""
import argparse
import os

import pytest

from tavix.cli.base import CommandError, make_parser
from tavix.log.commands.service import settings as service_settings
from tavix.log.commands.service.commands import ServeSubcommand
from tavix.log.commands.service.settings import SETTINGS, parse_size, resolve_settings


@pytest.fixture
def serve(tmp_path, monkeypatch):
    """resolve(*argv): the settings `tavix logs serve ARGV` runs with, a
    configuration file of the test's own in `config`."""
    config = tmp_path / "tavix.cfg"
    monkeypatch.setenv("TAVIX_CONFIG", str(config))
    for setting in SETTINGS:
        monkeypatch.delenv(setting.env, raising=False)
    monkeypatch.setattr(service_settings, "_default_cache_size", lambda directory: ("default for", directory))
    parser = make_parser(ServeSubcommand)
    ServeSubcommand(parser)

    def resolve(*argv):
        return resolve_settings(parser.parse_args(list(argv)))

    resolve.config = config
    resolve.parser = parser
    return resolve


def test_sizes_are_binary_with_an_optional_suffix():
    assert parse_size("32M") == 32 << 20
    assert parse_size("4G") == 4 << 30
    assert parse_size("1t") == 1 << 40
    assert parse_size("512") == 512 and parse_size("8K") == 8192
    for bad in ["", "M", "1.5G", "-1M", "10MB", "0", "3X", "1 2"]:
        with pytest.raises(argparse.ArgumentTypeError, match="size"):
            parse_size(bad)


def test_defaults_serve_one_engineer_with_nothing_to_set_up(serve, own_home):
    settings = serve()
    home = str(own_home)
    assert settings.store == os.path.join(home, ".tavix", "store")
    assert settings.cache == os.path.join(home, ".tavix", "cache")
    assert settings.index == "sqlite:///" + os.path.join(home, ".tavix", "index.sqlite")
    assert (settings.host, settings.port, settings.auth) == ("localhost", 8470, "token")
    assert settings.cache_size == ("default for", settings.cache)
    assert settings.max_archive_size == 4 << 30
    assert (settings.public_url, settings.trusted_proxy, settings.user_header, settings.watch) == (None, (), None, None)


def test_an_option_comes_before_the_environment_before_the_file(serve, monkeypatch, tmp_path):
    serve.config.write_text("[logs]\nservice.store = /from/file\nservice.port = 9001\n"
                            "service.cache-size = 2G\nservice.max-archive-size = 1G\n"
                            "service.trusted-proxy = 10.0.0.1, 10.0.0.2\nservice.auth = proxy\n"
                            "service.user-header = X-Remote-User\nindex = /from/file.sqlite\n")
    settings = serve()
    assert (settings.store, settings.port, settings.cache_size, settings.max_archive_size) == (
        "/from/file", 9001, 2 << 30, 1 << 30)
    assert settings.trusted_proxy == ("10.0.0.1", "10.0.0.2") and settings.auth == "proxy"
    assert settings.index == "sqlite:////from/file.sqlite"

    monkeypatch.setenv("TAVIX_SERVICE_STORE", "/from/env")
    monkeypatch.setenv("TAVIX_SERVICE_CACHE_SIZE", "3G")
    monkeypatch.setenv("TAVIX_SERVICE_TRUSTED_PROXY", "192.168.1.1")
    monkeypatch.setenv("TAVIX_INDEX", "/from/env.sqlite")
    settings = serve()
    assert (settings.store, settings.port, settings.cache_size) == ("/from/env", 9001, 3 << 30)
    assert settings.trusted_proxy == ("192.168.1.1",) and settings.index == "sqlite:////from/env.sqlite"

    settings = serve("--store", str(tmp_path / "given"), "--cache-size", "64M", "--trusted-proxy", "::1",
                     "--trusted-proxy", "127.0.0.1", "--index", str(tmp_path / "given.sqlite"))
    assert (settings.store, settings.cache_size) == (str(tmp_path / "given"), 64 << 20)
    assert settings.trusted_proxy == ("::1", "127.0.0.1")
    assert settings.index == "sqlite:///" + str(tmp_path / "given.sqlite")


def test_retention_days_from_the_option_the_environment_or_the_key_service_keep_days(serve, monkeypatch):
    assert serve().keep_days is None
    serve.config.write_text("[logs]\nservice.keep_days = nightly_*:30, *:90\n")
    assert serve().keep_days.rules == (("nightly_*", 30), ("*", 90))
    monkeypatch.setenv("TAVIX_SERVICE_KEEP_DAYS", "*:7")
    assert serve().keep_days.days_for("nightly_core") == 7
    assert serve("--keep-days", "smoke:1").keep_days.days_for("nightly_core") is None
    monkeypatch.setenv("TAVIX_SERVICE_KEEP_DAYS", "*:forever")
    with pytest.raises(CommandError, match=r"\$TAVIX_SERVICE_KEEP_DAYS: retention") as refused:
        serve()
    assert refused.value.status == 2


def test_values_that_cannot_be_used_are_usage_errors_naming_their_source(serve, monkeypatch):
    serve.config.write_text("[logs]\nservice.max-archive-size = huge\n")
    with pytest.raises(CommandError, match="service.max-archive-size: a size") as refused:
        serve()
    assert refused.value.status == 2
    monkeypatch.setenv("TAVIX_SERVICE_PORT", "80000")
    with pytest.raises(CommandError, match=r"\$TAVIX_SERVICE_PORT: a port"):
        serve("--max-archive-size", "1G")
    with pytest.raises(SystemExit):
        serve("--cache-size", "ten")
    for argv in [("--auth", "everyone"), ("--public-url", "logs.example.com"), ("--trusted-proxy", "proxy.lan"),
                 ("--public-url", "https://user:secret@logs.example.com")]:
        with pytest.raises(SystemExit):
            serve(*argv)
    monkeypatch.delenv("TAVIX_SERVICE_PORT")
    serve.config.write_text("")
    with pytest.raises(CommandError, match="--user-header"):
        serve("--auth", "proxy", "--trusted-proxy", "10.0.0.1")
    assert serve("--public-url", "https://logs.example.com/").public_url == "https://logs.example.com"


def test_help_names_each_option_with_its_variable_and_key(serve):
    text = " ".join(serve.parser.format_help().split())
    for setting in SETTINGS:
        assert "--%s" % setting.option in text
        assert "Also $%s, or [logs] service.%s in the configuration file." % (
            setting.env, setting.key or setting.option) in text
