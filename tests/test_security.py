"""Secured servers, reached from the environment alone: a password, an ACL
user with the default user off, TLS only, mutual TLS and a Unix socket only.
Each is a real redis-server; certificates are made here. The settings are
read once per process, so every client runs in a child interpreter of its
own, with its log at DEBUG, and no secret may appear in anything it prints."""

import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from scaling.scaling_procs import HOST, poll
from secured_servers import SECRET, child_env
from stashel_testing import run_child

WRONG = "wr0ng-Pa55-for-tests"

CLIENTS = r"""
import asyncio, json, logging, sys
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
from kelm_sdk.redis.metrics import writer_stats
from kelm_sdk.redis.stashel import Stashel
from kelm_sdk.redis.watch import AsyncWatcher, Watcher

out = {}
threaded, direct = Stashel(), Stashel(thread=False)
with Watcher(["sec:frame"], initial=False) as watcher:
    out["threaded"] = threaded.write_kelm_data({"by": "threaded"}, "sec:frame", 60)
    out["watcher"] = watcher.get(timeout=5)
out["stored"] = writer_stats(threaded)["stored"]
out["direct"] = direct.write_kelm_data({"by": "direct"}, "sec:direct")
out["read"] = direct.read_kelm_data("sec:direct")

async def watch_async():
    async with AsyncWatcher(["sec:async"], initial=False) as w:
        direct.write_data("sec:async", {"by": "async"})
        return await w.get(timeout=5)

out["async"] = asyncio.run(watch_async())
print(json.dumps(out))
print(repr(threaded._redis_client), repr(watcher), writer_stats(threaded))
"""

REFUSED = r"""
import json, logging, sys
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
import redis
from kelm_sdk.redis.metrics import writer_stats
from kelm_sdk.redis.stashel import Stashel
from kelm_sdk.redis.watch import Watcher

out = {}
direct = Stashel(thread=False)
try:
    direct.read_data("sec:k")
except redis.AuthenticationError as exc:
    out["read"] = type(exc).__name__
out["direct"] = direct.write_kelm_data({"a": 1}, "sec:k")
threaded = Stashel()
out["threaded"] = threaded.write_kelm_data({"a": 1}, "sec:k")
threaded._shutdown_executor()
out["failed"] = writer_stats(threaded)["failed"]
try:
    Watcher(["sec:k"])
except redis.AuthenticationError as exc:
    out["watcher"] = type(exc).__name__
print(json.dumps(out))
"""


def shell(server, key):
    """The shell consumer on `key`, from the environment alone: the first JSON
    line it prints after a frame is written, and its exit code at SIGTERM."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "kelm_sdk.redis.watch", "--no-initial", key],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(server.env),
        start_new_session=True,
    )
    try:
        assert poll(lambda: server.admin.pubsub_numsub(f"{key}_notify")[0][1] >= 1 or proc.poll() is not None, 15)
        server.admin.set(key, b'{"by":"shell"}')
        server.admin.publish(f"{key}_notify", "1")
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        line = proc.stdout.readline() if ready else b""
        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return line, proc.returncode, stderr.decode()


def assert_secret_free(server, *outputs):
    for text in outputs:
        for secret in server.secrets:
            assert secret not in text


@pytest.mark.parametrize("kind", ["password", "acl_user", "tls", "mutual_tls", "unix_socket"])
def test_every_client_works_from_the_environment_alone(make_secured, kind):
    server = make_secured(kind)
    child = run_child(CLIENTS, timeout=60, env=child_env(server.env))
    out = json.loads(child.stdout.splitlines()[0])
    assert out == {
        "threaded": True,
        "watcher": ["sec:frame", {"by": "threaded"}],
        "stored": 1,
        "direct": True,
        "read": {"by": "direct"},
        "async": ["sec:async", {"by": "async"}],
    }
    assert server.admin.ttl("sec:frame") > 0
    line, code, stderr = shell(server, "sec:shell")
    assert json.loads(line)["value"] == {"by": "shell"} and code == 0, stderr
    assert_secret_free(server, child.stdout, child.stderr, stderr)


def test_a_wrong_password_is_refused_by_that_server_and_never_shown(make_secured):
    server = make_secured("password")
    port = server.admin.connection_pool.connection_kwargs["port"]
    server.env = {"REDIS_URL": f"redis://{HOST}:{port}", "REDIS_PASSWORD": WRONG}
    server.secrets = [WRONG, SECRET]
    before = len(server.admin.acl_log())
    child = run_child(REFUSED, timeout=60, env=child_env(server.env))
    out = json.loads(child.stdout)
    refused = "AuthenticationError"
    assert out == {"read": refused, "direct": False, "threaded": True, "failed": 1, "watcher": refused}
    # Both write paths said why, on the documented error line.
    assert child.stderr.count("Failed to write data to redis`sec:k` - invalid username-password pair") == 2
    # The server itself turned them away.
    assert len(server.admin.acl_log()) > before
    assert server.admin.exists("sec:k") == 0

    started = time.monotonic()
    shell_run = subprocess.run(
        [sys.executable, "-m", "kelm_sdk.redis.watch", "sec:k"],
        capture_output=True,
        text=True,
        env=child_env(server.env),
        timeout=30,
        check=False,
    )
    assert shell_run.returncode == 1 and time.monotonic() - started < 30
    assert shell_run.stderr.startswith(f"watch: the Redis server at redis://{HOST}:{port} refused the login")
    assert shell_run.stderr.count("\n") == 1
    assert_secret_free(server, child.stdout, child.stderr, shell_run.stdout, shell_run.stderr)


def test_urls_are_shown_masked_and_bad_ones_refused_at_construction():
    from kelm_sdk.redis import _settings

    assert _settings.masked(f"rediss://app:{SECRET}@h:1/0?ssl_ca_certs=/ca.pem") == (
        "rediss://app:***@h:1/0?ssl_ca_certs=/ca.pem"
    )
    assert _settings.masked(f"unix:///run/r.sock?password={SECRET}&db=2") == "unix:///run/r.sock?password=***&db=2"
    assert SECRET not in repr(_settings.read({"REDIS_URL": f"redis://:{SECRET}@h", "REDIS_PASSWORD": SECRET}))
    bad = _settings.read({"REDIS_URL": f"rediss://:{SECRET}@h:1?ssl_ca_cert=/ca.pem"})
    with pytest.raises(ValueError, match=r"rediss://:\*\*\*@h:1\?ssl_ca_cert=/ca.pem: no connection takes ssl_ca_cert"):
        _settings.connection_options(bad)


def test_precedence_of_arguments_url_and_login():
    from kelm_sdk.redis import _settings

    url = _settings.read({"REDIS_HOST": "envhost", "REDIS_URL": "redis://u:p@urlhost:7000/3", "REDIS_PASSWORD": "x"})
    options = _settings.connection_options(url)
    assert (options["host"], options["port"], options["db"], options["username"], options["password"]) == (
        "urlhost",
        7000,
        3,
        "u",
        "p",  # the URL's login wins over REDIS_PASSWORD
    )
    explicit = _settings.connection_options(url, port=7001)
    assert (explicit["host"], explicit["port"], explicit["db"]) == ("urlhost", 7001, 3)
    assert (url.describe(), url.describe(port=7001)) == ("redis://u:***@urlhost:7000/3", "urlhost:7001")
    unix = _settings.read({"REDIS_URL": "unix:///run/r.sock", "REDIS_USERNAME": "app", "REDIS_PASSWORD": "pw"})
    on_socket = _settings.connection_options(unix)
    assert on_socket["path"] == "/run/r.sock" and (on_socket["username"], on_socket["password"]) == ("app", "pw")
    over_tcp = _settings.connection_options(unix, host="h")
    assert "path" not in over_tcp and (over_tcp["host"], over_tcp["port"]) == ("h", 6379)
    login_only = _settings.connection_options(_settings.read({"REDIS_HOST": "envhost", "REDIS_PASSWORD": "pw"}))
    assert (login_only["host"], login_only["port"], login_only["password"]) == ("envhost", 6379, "pw")

    # Stashel tells an argument passed from one left at its default, even
    # when both are the same text.
    child = run_child(
        """
        from kelm_sdk.redis.stashel import Stashel
        for kwargs in ({}, {"port": 7001}, {"host": "localhost"}, {"thread": False, "host": "h", "port": 1}):
            c = Stashel(**{"thread": False, **kwargs})._redis_client.connection_pool.connection_kwargs
            print(c["host"], c["port"], c["db"], c["username"])
        """,
        env=child_env({"REDIS_URL": "redis://u:p@urlhost:7000/3"}),
    )
    assert child.stdout.splitlines() == ["urlhost 7000 3 u", "urlhost 7001 3 u", "localhost 7000 3 u", "h 1 3 u"]
