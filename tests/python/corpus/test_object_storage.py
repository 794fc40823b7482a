"""Inputs and output folders at URLs: an S3 API server on loopback (moto's),
reached through s3fs as any S3 store would be, and fsspec's memory://."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

import pytest

pytest.importorskip("s3fs")
moto_server = pytest.importorskip("moto.server")

from tavrel_corpus import Tokenizer  # noqa: E402
from tavrel_corpus.io.manifest import DIGEST, content_digest, manifest_bytes  # noqa: E402

from .helpers import SMALL, kill_when, output_of, tavrel_corpus  # noqa: E402


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    """An S3 API server on loopback, with the dummy credentials and its
    endpoint in the environment the command inherits; an s3fs client."""
    import s3fs

    port = free_port()
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    endpoint = f"http://127.0.0.1:{port}"
    with pytest.MonkeyPatch.context() as env:
        env.setenv("AWS_ACCESS_KEY_ID", "testing")
        env.setenv("AWS_SECRET_ACCESS_KEY", "testing")
        env.setenv("AWS_DEFAULT_REGION", "us-east-1")
        env.setenv("FSSPEC_S3_ENDPOINT_URL", endpoint)
        fs = s3fs.S3FileSystem(client_kwargs={"endpoint_url": endpoint}, use_listings_cache=False)
        fs.mkdir("corpus")
        fs.mkdir("out")
        yield fs
    server.stop()


@pytest.fixture(scope="module")
def uploaded(s3, corpus) -> str:
    s3.put(str(corpus) + "/", "corpus/c/", recursive=True)
    return "s3://corpus/c"


def remote_output(fs, prefix: str) -> tuple[dict, bytes]:
    """output_of() of an output prefix: the manifest, the shards' bytes
    joined, and nothing else there."""
    manifest = json.loads(fs.cat_file(f"{prefix}/manifest.json"))
    files = [f for s in manifest["shards"] for f in s["files"]]
    held = sorted(p.rpartition("/")[2] for p in fs.find(prefix))
    assert held == sorted(files + ["manifest.json"])
    return manifest, b"".join(fs.cat_file(f"{prefix}/{n}") for n in files)


def same_run(manifest: dict, reference: Path, corpus: Path, url: str) -> None:
    """`manifest` is the reference's, save the inputs' location and the
    warnings of a resumed run that removed objects a stopped run left."""
    expected, _ = output_of(reference)
    manifest = {
        **manifest,
        "warnings": [w for w in manifest["warnings"] if "removed s3://" not in w],
    }
    text = json.dumps(expected).replace(str(corpus), url)
    # The digest is of the content, the inputs' location included.
    assert {**manifest, "digest": None} == {**json.loads(text), "digest": None}


def test_encode_from_and_to_s3_gives_the_bytes_of_a_local_run(
    s3, uploaded, corpus, model, reference
):
    result = tavrel_corpus("encode", model, uploaded + "/", "--out", "s3://out/run", *SMALL)
    assert result.returncode == 0, result.stderr
    manifest, ids = remote_output(s3, "out/run")
    assert ids == output_of(reference)[1]
    same_run(manifest, reference, corpus, uploaded)
    # The ids read back from the URL, as from the folder.
    decoded = tavrel_corpus("decode", "s3://out/run", "--tokens", "0:400")
    local = tavrel_corpus("decode", reference, "--tokens", "0:400")
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout == local.stdout


def kill_once_listed(
    s3,
    model,
    uploaded,
    prefix: str,
    shards: int = 0,
    ready: Callable[[], bool] | None = None,
    options: Sequence[str] = (),
) -> list[str]:
    """Starts encode into s3://PREFIX, kills it once its manifest lists
    `shards` shards (or once `ready()` holds), and returns its command."""
    command = [sys.executable, "-m", "tavrel_corpus", "encode", str(model), uploaded]
    command += ["--out", f"s3://{prefix}", "--workers", "1", *SMALL, *options]
    run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listed() -> bool:
        try:
            return len(json.loads(s3.cat_file(f"{prefix}/manifest.json"))["shards"]) >= shards
        except (OSError, ValueError):
            return False

    kill_when(run, ready or listed)
    s3.invalidate_cache()
    return command


def resume_to_reference(s3, command, reference, corpus, url: str) -> tuple[dict, str]:
    """Runs `command` again with --resume: it leaves the bytes and the
    manifest of the reference. Returns the manifest and the standard error."""
    resumed = tavrel_corpus(*command[3:], "--resume")
    assert resumed.returncode == 0, resumed.stderr
    s3.invalidate_cache()
    manifest, ids = remote_output(s3, command[command.index("--out") + 1].removeprefix("s3://"))
    assert ids == output_of(reference)[1]
    same_run(manifest, reference, corpus, url)
    return manifest, resumed.stderr


def test_killed_run_resumes_to_the_same_bytes(s3, uploaded, corpus, model, reference):
    command = kill_once_listed(s3, model, uploaded, "out/killed", shards=3)
    resume_to_reference(s3, command, reference, corpus, uploaded)


def kill_at(
    s3, model, uploaded, prefix: str, started: bool, options: Sequence[str] = ()
) -> tuple[list[str], dict]:
    """kill_once_listed(), two shards listed, at a moment whose manifest
    records the next shard as `started` (its objects being uploaded) or
    not; the moment is hit by chance, so tried again on another prefix
    until the manifest left says so. Returns the command and that manifest."""
    for attempt in range(50):
        at = f"{prefix}-{attempt}"

        def ready(at: str = at) -> bool:
            try:
                manifest = json.loads(s3.cat_file(f"{at}/manifest.json"))
            except (OSError, ValueError):
                return False
            return len(manifest["shards"]) >= 2 and bool(manifest["started"]) == started

        command = kill_once_listed(s3, model, uploaded, at, ready=ready, options=options)
        manifest = json.loads(s3.cat_file(f"{at}/manifest.json"))
        if "next" in manifest and bool(manifest["started"]) == started:
            return command, manifest
    raise AssertionError(f"no run was stopped with started {'named' if started else 'empty'}")


def test_resume_removes_the_objects_its_manifest_records_as_started(
    s3, uploaded, corpus, model, reference
):
    """A shard's objects go under their own names before the manifest lists
    them, recorded first as started: a run killed in between leaves them
    (here completed, some cut short, as a stopped upload could not), and
    --resume removes them, saying so, and writes that shard again."""
    command, manifest = kill_at(s3, model, uploaded, "out/started", started=True)
    prefix = command[command.index("--out") + 1].removeprefix("s3://")
    started = manifest["started"]
    assert started == [f"shard-{len(manifest['shards']):05d}.{e}" for e in ("bin", "index")]
    for name in started:
        if not s3.exists(f"{prefix}/{name}"):
            s3.pipe_file(f"{prefix}/{name}", b"cut short")
    manifest, stderr = resume_to_reference(s3, command, reference, corpus, uploaded)
    removed = f"removed s3://{prefix}/{started[0]}, s3://{prefix}/{started[1]}: "
    assert removed in stderr
    assert manifest["started"] == []
    assert len([w for w in manifest["warnings"] if w.startswith(removed)]) == 1


def test_a_shuffled_run_with_a_split_resumes_its_started_shards(
    s3, uploaded, corpus, model, tmp_path
):
    """With --shuffle and a split, the shards a window completes are
    recorded as started, their .docs files with them, and a resume from
    there gives the bytes of a local run."""
    options = ["--shuffle", "5", "--shuffle-window", "3000", "--val-fraction", "0.2"]
    local = tmp_path / "local"
    result = tavrel_corpus("encode", model, corpus, "--out", local, *SMALL, *options)
    assert result.returncode == 0, result.stderr
    command, manifest = kill_at(s3, model, uploaded, "out/split", started=True, options=options)
    assert {n.rpartition(".")[2] for n in manifest["started"]} == {"bin", "index", "docs"}
    prefix = command[command.index("--out") + 1].removeprefix("s3://")
    resumed = tavrel_corpus(*command[3:], "--resume")
    assert resumed.returncode == 0, resumed.stderr
    s3.invalidate_cache()
    manifest, ids = remote_output(s3, prefix)
    assert ids == output_of(local)[1]


@pytest.mark.parametrize("stopped", [True, False], ids=["stopped", "complete"])
def test_resume_refuses_a_users_object_named_as_the_next_shard(
    s3, uploaded, corpus, model, reference, stopped
):
    """An object named as the shard after the last listed one that the
    manifest does not record as started is not the run's: --resume refuses
    it, naming it, and changes nothing; moved away, the run resumes."""
    if stopped:
        command, manifest = kill_at(s3, model, uploaded, "out/users", started=False)
        prefix = command[command.index("--out") + 1].removeprefix("s3://")
    else:
        prefix = "out/users-complete"
        command = [sys.executable, "-m", "tavrel_corpus", "encode", str(model), uploaded]
        command += ["--out", f"s3://{prefix}", "--workers", "1", *SMALL]
        assert tavrel_corpus(*command[3:]).returncode == 0
        manifest = json.loads(s3.cat_file(f"{prefix}/manifest.json"))
    name = f"{prefix}/shard-{len(manifest['shards']):05d}.bin"
    s3.pipe_file(name, b"a user's own bytes")
    before = {p: s3.cat_file(p) for p in s3.find(prefix)}
    refused = tavrel_corpus(*command[3:], "--resume")
    assert refused.returncode == 1
    assert f"s3://{name} is named as the next shard" in refused.stderr
    assert "move or delete it" in refused.stderr
    s3.invalidate_cache()
    assert {p: s3.cat_file(p) for p in s3.find(prefix)} == before
    s3.rm(name)
    resume_to_reference(s3, command, reference, corpus, uploaded)


def test_an_object_named_as_the_first_shard_without_a_manifest_is_refused(s3, uploaded, model):
    """A run writes its manifest, naming the first shard as started, before
    any object: without one, such an object is not a run's."""
    prefix = "out/no-manifest"
    s3.pipe_file(f"{prefix}/shard-00000.bin", b"a user's own bytes")
    again = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", "--resume", *SMALL)
    assert again.returncode == 1
    assert f"s3://{prefix}/shard-00000.bin is named as the next shard" in again.stderr
    s3.invalidate_cache()
    assert s3.cat_file(f"{prefix}/shard-00000.bin") == b"a user's own bytes"
    assert [p.rpartition("/")[2] for p in s3.find(prefix)] == ["shard-00000.bin"]


@pytest.mark.parametrize("name", ["manifest.json.tmp", "shard-{next:05d}.bin.tmp"])
@pytest.mark.parametrize("manifest", [True, False], ids=["a run's", "no manifest"])
def test_resume_refuses_a_temporary_object_it_cannot_have_written(
    s3, uploaded, model, name, manifest
):
    """On an object store this release writes no temporary object: one
    named as the manifest's or the next shard's is a user's, refused and
    kept, where a manifest records `started` or there is none."""
    prefix = f"out/tmp-{manifest}-{name[:8]}"
    shards = 0
    if manifest:
        first = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", *SMALL)
        assert first.returncode == 0, first.stderr
        shards = len(json.loads(s3.cat_file(f"{prefix}/manifest.json"))["shards"])
    key = f"{prefix}/{name.format(next=shards)}"
    s3.pipe_file(key, b"a user's own bytes")
    before = {p: s3.cat_file(p) for p in s3.find(prefix)}
    again = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", "--resume", *SMALL)
    assert again.returncode == 1
    assert key.rpartition("/")[2] in again.stderr
    s3.invalidate_cache()
    assert {p: s3.cat_file(p) for p in s3.find(prefix)} == before


def test_a_version_3_manifest_without_started_is_refused_and_removes_nothing(s3, uploaded, model):
    """Version 3 always records `started`: one whose record was deleted,
    its digest computed again, is damaged, not an earlier release's whose
    next shard's objects could be removed."""
    prefix = "out/no-started"
    first = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", *SMALL)
    assert first.returncode == 0, first.stderr
    manifest = json.loads(s3.cat_file(f"{prefix}/manifest.json"))
    del manifest["started"], manifest[DIGEST]
    manifest[DIGEST] = content_digest(manifest)
    s3.pipe_file(f"{prefix}/manifest.json", manifest_bytes(manifest))
    name = f"{prefix}/shard-{len(manifest['shards']):05d}.bin"
    s3.pipe_file(name, b"a user's own bytes")
    before = {p: s3.cat_file(p) for p in s3.find(prefix)}
    again = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", "--resume", *SMALL)
    assert again.returncode == 1
    assert "manifest.json" in again.stderr and "started" in again.stderr
    s3.invalidate_cache()
    assert {p: s3.cat_file(p) for p in s3.find(prefix)} == before


def test_an_earlier_manifest_without_started_still_removes_the_next_shard(s3, uploaded, model):
    """A manifest that records no `started` (written before it was) may
    have left its next shard's objects: they are removed, with the warning."""
    prefix = "out/earlier"
    first = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", *SMALL)
    assert first.returncode == 0, first.stderr
    manifest = json.loads(s3.cat_file(f"{prefix}/manifest.json"))
    del manifest["started"], manifest[DIGEST]
    manifest["version"] = 2
    manifest[DIGEST] = content_digest(manifest)
    s3.pipe_file(f"{prefix}/manifest.json", manifest_bytes(manifest))
    name = f"shard-{len(manifest['shards']):05d}.bin"
    s3.pipe_file(f"{prefix}/{name}", b"left by a stopped run")
    again = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", "--resume", *SMALL)
    assert again.returncode == 0, again.stderr
    assert f"removed s3://{prefix}/{name}: named as" in again.stderr
    s3.invalidate_cache()
    assert not s3.exists(f"{prefix}/{name}")


def test_a_failed_upload_stops_the_run_and_leaves_a_resumable_prefix(
    s3, uploaded, corpus, model, reference
):
    """The store stops answering while shards are uploaded: the run stops
    with an error naming what it could not write, and --resume, the store
    back, gives the bytes of a local run. A second server on the same
    objects (moto keeps them in this process) is the one that goes away."""
    port = free_port()
    second = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    second.start()
    prefix = "out/failed"
    command = [sys.executable, "-m", "tavrel_corpus", "encode", str(model), str(corpus)]
    command += ["--out", f"s3://{prefix}", "--workers", "1", *SMALL]
    env = {**os.environ, "FSSPEC_S3_ENDPOINT_URL": f"http://127.0.0.1:{port}"}
    run = subprocess.Popen(
        command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
    )
    try:
        while run.poll() is None:
            try:
                if json.loads(s3.cat_file(f"{prefix}/manifest.json"))["shards"]:
                    break
            except (OSError, ValueError):
                pass
        second.stop()
        _, stderr = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == 1, stderr
    assert f"cannot write s3://{prefix}/" in stderr and "Traceback" not in stderr
    s3.invalidate_cache()
    resumed = tavrel_corpus(*command[3:], "--resume")
    assert resumed.returncode == 0, resumed.stderr
    s3.invalidate_cache()
    manifest, ids = remote_output(s3, prefix)
    assert ids == output_of(reference)[1]
    same_run(manifest, reference, corpus, str(corpus))


def test_an_object_uploaded_in_parts_appears_whole_when_sealed_and_never_before(s3, monkeypatch):
    import fsspec.config

    from tavrel_corpus.io import storage
    from tavrel_corpus.io.storage import Folder
    from tavrel_corpus.io.uploads import STREAM_PART

    # This process's s3:// file system, on the loopback server.
    monkeypatch.setitem(
        fsspec.config.conf, "s3", {"endpoint_url": s3.client_kwargs["endpoint_url"]}
    )
    monkeypatch.setattr(storage, "_filesystems", {})
    folder = Folder("s3://out/streamed")
    data = os.urandom(2 * STREAM_PART + 12345)
    file = folder.create("a.bin", 1 << 20)
    for at in range(0, len(data), 100_000):
        file.write(data[at : at + 100_000])
    s3.invalidate_cache()
    assert not s3.exists("out/streamed/a.bin")  # its first parts are sent
    folder.seal("a.bin", file)
    given_up = folder.create("b.bin", 1 << 20)
    given_up.write(data)
    given_up.close()
    s3.invalidate_cache()
    assert s3.cat_file("out/streamed/a.bin") == data
    assert not s3.exists("out/streamed/b.bin")


@pytest.mark.parametrize("name", ["shard-00050.bin", "shard-00000.index", "notes.txt"])
def test_resume_refuses_an_object_the_manifest_does_not_list_and_keeps_it(
    s3, uploaded, model, name
):
    prefix = f"out/foreign-{name}"
    first = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", *SMALL)
    assert first.returncode == 0, first.stderr
    s3.pipe_file(f"{prefix}/{name}", b"another run's bytes")
    before = sorted(s3.find(prefix))
    again = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", "--resume", *SMALL)
    assert again.returncode == 1
    assert name in again.stderr
    s3.invalidate_cache()
    assert sorted(s3.find(prefix)) == before
    assert s3.cat_file(f"{prefix}/{name}") == b"another run's bytes"


def test_resume_removes_the_temporary_object_of_a_copied_shard(s3, uploaded, model):
    """A run killed between copying a shard to its name and removing its
    temporary object leaves both: the resume removes the second."""
    prefix = "out/copied"
    first = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", *SMALL)
    assert first.returncode == 0, first.stderr
    s3.copy(f"{prefix}/shard-00001.bin", f"{prefix}/shard-00001.bin.tmp")
    s3.copy(f"{prefix}/shard-00001.index", f"{prefix}/shard-00001.index.tmp")
    again = tavrel_corpus("encode", model, uploaded, "--out", f"s3://{prefix}", "--resume", *SMALL)
    assert again.returncode == 0, again.stderr
    s3.invalidate_cache()
    remote_output(s3, prefix)  # nothing but the listed shards and the manifest


def test_credentials_in_a_url_are_never_printed(s3, model):
    result = tavrel_corpus(
        "encode",
        model,
        "s3://KEYID:SECRETWORD@corpus/none?token=TOKENWORD",
        "--out",
        "s3://out/none",
    )
    assert result.returncode != 0
    for secret in ("KEYID", "SECRETWORD", "TOKENWORD"):
        assert secret not in result.stderr + result.stdout


def test_memory_urls_in_process(corpus, model, reference, capsys):
    """memory:// lives in this process: listed, read and written here."""
    import fsspec

    from tavrel_corpus.commands.cli import main

    fs = fsspec.filesystem("memory")
    for path in sorted(corpus.rglob("*")):
        if path.is_file():
            fs.pipe_file(f"/corpus/{path.relative_to(corpus)}", path.read_bytes())
    assert main(["encode", str(model), "memory://corpus", "--out", "memory://ids", *SMALL]) == 0
    # Said on standard error and in the manifest: the output goes with the process.
    fleeting = "memory://ids holds the output only while this process runs"
    assert fleeting in capsys.readouterr().err
    manifest, ids = remote_output(fs, "/ids")
    assert manifest["warnings"][0].startswith(fleeting)
    del manifest["warnings"][0]
    assert ids == output_of(reference)[1]
    same_run(manifest, reference, corpus, "memory:///corpus")
    # A complete run is checked, not written again.
    assert (
        main(["encode", str(model), "memory://corpus", "--out", "memory://ids", "--resume", *SMALL])
        == 0
    )
    assert "is complete" in capsys.readouterr().out


def test_train_on_a_prefix_gives_the_model_of_the_local_folder(s3, uploaded, corpus, tmp_path):
    """The same training text: the same record and the same ids (the model
    file's entry order may differ between any two runs)."""
    text = (corpus / "b" / "c.txt").read_bytes().decode(errors="replace")
    runs = []
    for source, out in (
        (uploaded + "/b", tmp_path / "s3"),
        (corpus / "b", tmp_path / "local"),
    ):
        result = tavrel_corpus("train", source, "--out", out)
        assert result.returncode == 0, result.stderr
        tokenizer = Tokenizer.from_file(out / "tokenizer")
        runs.append((json.loads((out / "train.json").read_text()), tokenizer.encode_ordinary(text)))
    assert runs[0] == runs[1]


LINES = b"line one\nline two\r\n\n  \npara two " + b"x" * 700 + b"\nend"


@pytest.mark.parametrize("split", ["line", "paragraph"])
def test_text_split_on_s3_reads_as_the_local_file(s3, model, tmp_path, split):
    local = tmp_path / "txt" / "s.txt"
    local.parent.mkdir()
    local.write_bytes(LINES)
    s3.pipe_file(f"corpus/txt-{split}/s.txt", LINES)
    url = f"s3://corpus/txt-{split}/s.txt"
    options = ("--split", split, "--piece-bytes", "256")
    remote = tavrel_corpus("encode", model, url, "--out", f"s3://out/split-{split}", *options)
    here = tavrel_corpus("encode", model, local, "--out", tmp_path / "o", *options)
    assert remote.returncode == 0, remote.stderr
    assert here.returncode == 0, here.stderr
    manifest, ids = remote_output(s3, f"out/split-{split}")
    assert ids == output_of(tmp_path / "o")[1]
    assert manifest["documents"] == {"line": 5, "paragraph": 2}[split]
    trained = [
        tavrel_corpus("train", where, "--out", tmp_path / f"m{k}", "--split", split)
        for k, where in enumerate((f"s3://corpus/txt-{split}/", local.parent))
    ]
    assert [t.returncode for t in trained] == [0, 0], trained[0].stderr
    assert (tmp_path / "m0" / "train.json").read_text() == (
        tmp_path / "m1" / "train.json"
    ).read_text()
