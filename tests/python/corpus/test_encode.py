"""tavrel-corpus encode, run as a user runs it: the same bytes on one or two
worker processes and on a real Dask cluster, kills and resumes, the
manifest, the layouts of every consumer."""

from __future__ import annotations

import hashlib
import signal
import struct
import subprocess
from pathlib import Path

import pytest

import tavrel
from tavrel_corpus import _codec, normalise, read_tokens
from tavrel_corpus.io import inputs as inputs_module
from tavrel_corpus.io.shards import FORMATS

from .helpers import (
    DOCUMENTS,
    SMALL,
    UNKNOWN,
    copy_folder,
    corpus_files,
    document_ends,
    kill_after_shards,
    output_of,
    start,
    tavrel_corpus,
)


class TestEncode:
    @pytest.mark.parametrize("layout", FORMATS)
    def test_same_bytes_however_run(
        self, tmp_path, corpus, model, references, dask_scheduler, layout
    ):
        expected = output_of(references[layout])
        for name, how in [("two", ["--workers", 2]), ("dask", ["--scheduler", dask_scheduler])]:
            result = tavrel_corpus(
                "encode", model, corpus, "--out", tmp_path / name, *how, *SMALL, "--format", layout
            )
            assert result.returncode == 0, result.stderr
            assert output_of(tmp_path / name) == expected, name

    def test_manifest_describes_the_run(self, corpus, model, reference):
        manifest, data = output_of(reference)
        files = corpus_files(corpus)
        # The identity of the model's content, its entries sorted.
        canonical = _codec.canonical_model_bytes(model.read_bytes())
        assert manifest["model_sha256"] == hashlib.sha256(canonical).hexdigest()
        assert [i["path"] for i in manifest["inputs"]] == [str(p) for p in files]
        assert [i["size"] for i in manifest["inputs"]] == [p.stat().st_size for p in files]
        # Taken where the workers read the files, they are those of the listing.
        assert [i["fingerprint"] for i in manifest["inputs"]] == [
            inputs_module.examine(str(p)).fingerprint for p in files
        ]
        assert manifest["options"] == {
            "encoding": "learned",
            "piece_bytes": 512,
            "shard_tokens": 1000,
            "format": "tavrel",
            "document_cuts": "safe",
            "text_field": "text",
            "split": "file",
            "skip_bad_records": False,
            "eos": None,
            "bos": None,
            "chat_markers": False,
            "marker_tokens": [],
        }
        assert manifest["complete"] and manifest["tokens"] == len(data) // 2 - 4 * sum(
            s["documents"] for s in manifest["shards"]
        )  # the index: 8 bytes a document
        assert [s["tokens"] for s in manifest["shards"][:-1]] == [1000] * (
            len(manifest["shards"]) - 1
        )
        assert sum(s["tokens"] for s in manifest["shards"]) == manifest["tokens"]
        documents = [DOCUMENTS[str(p)] for p in files]
        assert [i["documents"] for i in manifest["inputs"]] == [len(d) for d in documents]
        assert manifest["documents"] == sum(map(len, documents))
        assert manifest["vocab_size"] == len(tavrel.load_from_file(str(model)).vocab())
        assert manifest["text_bytes"] == sum(len(t) for d in documents for t in d)
        # Five lone surrogates, one replaced byte each, and "\xff\xe2\x82".
        assert manifest["replaced_bytes"] == 5 + 3
        # Each letter of UNKNOWN, 150 times and then once more, is unknown.
        assert manifest["unknown_clusters"] == 151 * len(UNKNOWN)
        assert manifest["skipped_records"] == 0
        # Token ranges follow each other; the empty file's is empty.
        ranges = [i["tokens"] for i in manifest["inputs"]]
        assert [r[0] for r in ranges[1:]] == [r[1] for r in ranges[:-1]]
        assert ranges[0][0] == 0 and ranges[-1][1] == manifest["tokens"]
        empty = ranges[[p.name for p in files].index("empty.txt")]
        assert empty[0] == empty[1]

    def test_ids_decode_to_the_normalised_input(self, corpus, model, reference):
        manifest, _ = output_of(reference)
        data = tavrel.load_from_file(str(model))
        remove_unknown = str.maketrans("", "", UNKNOWN)
        for entry in manifest["inputs"]:
            text = "".join(map(normalise, DOCUMENTS[entry["path"]]))
            ids = read_tokens(reference, *entry["tokens"])
            assert data.decode(ids) == text.translate(remove_unknown), entry["path"]
        # The whole output through the command (the model taken from the
        # manifest), and a slice of it.
        whole = tavrel_corpus("decode", reference, text=False)
        assert whole.returncode == 0, whole.stderr
        expected = "".join(normalise(t) for p in corpus_files(corpus) for t in DOCUMENTS[str(p)])
        assert whole.stdout.decode() == expected.translate(remove_unknown)
        part = tavrel_corpus("decode", model, reference, "--tokens", "100:-100", text=False)
        assert part.stdout.decode() == data.decode(read_tokens(reference)[100:-100])

    def test_exact_encoding(self, tmp_path, corpus, model, reference):
        """Data.encode's ids: more of them, the same text, recorded as such."""
        out = tmp_path / "exact"
        result = tavrel_corpus("encode", model, corpus, "--out", out, "--encoding", "exact", *SMALL)
        assert result.returncode == 0, result.stderr
        manifest, data = output_of(out)
        assert manifest["options"]["encoding"] == "exact"
        assert len(output_of(reference)[1]) < len(data)
        exact_text = tavrel_corpus("decode", model, out, text=False)
        learned_text = tavrel_corpus("decode", model, reference, text=False)
        assert exact_text.returncode == 0 and exact_text.stdout == learned_text.stdout
        # Resuming takes the encoding of the run it resumes, or refuses.
        refused = tavrel_corpus("encode", model, corpus, "--out", out, "--resume", *SMALL)
        assert refused.returncode != 0 and "other options" in refused.stderr

    @pytest.mark.parametrize(
        "moment, layout",
        [
            ("at once", "tavrel"),
            ("after a shard", "tavrel"),
            ("after half the shards", "tavrel"),
            ("after a shard", "llmc"),
            ("after half the shards", "megatron"),
            ("after a shard", "datatrove"),
            ("after half the shards", "datatrove"),
        ],
    )
    def test_killed_then_resumed_gives_the_same_bytes(
        self, tmp_path, corpus, model, references, moment, layout
    ):
        expected = output_of(references[layout])
        out = tmp_path / "ids"
        args = ("encode", model, corpus, "--out", out, "--workers", 2, *SMALL, "--format", layout)
        run = start(*args)
        wanted = {
            "at once": 0,
            "after a shard": 1,
            "after half the shards": len(expected[0]["shards"]) // 2,
        }[moment]
        kill_after_shards(run, out, wanted)

        if (out / "manifest.json").exists():
            refused = tavrel_corpus(*args)
            assert refused.returncode == 1 and "add --resume" in refused.stderr
        result = tavrel_corpus(*args, "--resume")
        assert result.returncode == 0, result.stderr
        assert output_of(out) == expected  # and no temporary file is left

    def test_a_failed_write_names_its_file_and_resume_finishes(self, tmp_path, corpus, model):
        """A file size limit (above the model's size, below a shard's) fails
        writes as a full disk does."""
        import resource

        size = model.stat().st_size + 100

        def limit() -> None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

        def encode(out: Path, *more: object, **options) -> subprocess.CompletedProcess:
            return tavrel_corpus(
                "encode",
                model,
                corpus,
                "--out",
                out,
                "--workers",
                1,
                "--shard-tokens",
                size,
                *more,
                **options,
            )

        failed = encode(tmp_path / "ids", preexec_fn=limit)
        assert failed.returncode == 1
        last = failed.stderr.rstrip().splitlines()[-1]
        assert last.startswith(f"tavrel-corpus: cannot write {tmp_path / 'ids'}/shard-"), last
        assert encode(tmp_path / "ids", "--resume").returncode == 0
        assert encode(tmp_path / "whole").returncode == 0
        assert output_of(tmp_path / "ids") == output_of(tmp_path / "whole")

    def test_resume_of_a_finished_run_changes_nothing(self, tmp_path, corpus, model, reference):
        copy = tmp_path / "ids"
        copy_folder(reference, copy)
        result = tavrel_corpus("encode", model, corpus, "--out", copy, "--resume", *SMALL)
        assert result.returncode == 0, result.stderr
        assert output_of(copy) == output_of(reference)

    def test_formats_follow_their_consumers_layouts(self, references):
        """llm.c's header and Megatron-Core's .idx, read by their published
        layouts; each holds the same ids as the default format, whose index
        gives the document ends."""
        manifest, _ = output_of(references["tavrel"])
        ids = read_tokens(references["tavrel"]).tobytes()
        ends = document_ends(references["tavrel"])
        assert len(ends) == manifest["documents"] and ends[-1] == manifest["tokens"]
        assert ends == sorted(ends)
        starts = [0] + ends[:-1]
        input_ends = [i["tokens"][1] for i in manifest["inputs"] if i["documents"]]
        assert set(input_ends) <= set(ends)

        llmc, _ = output_of(references["llmc"])
        joined = b""
        for shard in llmc["shards"]:
            data = (references["llmc"] / shard["files"][0]).read_bytes()
            magic, version, count = struct.unpack("<3i", data[:12])
            assert (magic, version, count) == (20240520, 1, shard["tokens"])
            assert data[12:1024] == bytes(1012) and len(data) == 1024 + 2 * count
            joined += data[1024:]
        assert joined == ids
        assert [s["tokens"] for s in llmc["shards"]] == [s["tokens"] for s in manifest["shards"]]

        megatron, _ = output_of(references["megatron"])
        joined, lengths = b"", []
        for shard in megatron["shards"]:
            data = (references["megatron"] / shard["files"][0]).read_bytes()
            index = (references["megatron"] / shard["files"][1]).read_bytes()
            assert index[:9] == b"MMIDIDX\x00\x00"
            version, dtype, sequences, documents = struct.unpack("<QBQQ", index[9:34])
            assert (version, dtype, documents) == (1, 8, sequences + 1)
            at = 34
            sizes = struct.unpack(f"<{sequences}i", index[at : at + 4 * sequences])
            at += 4 * sequences
            pointers = struct.unpack(f"<{sequences}q", index[at : at + 8 * sequences])
            at += 8 * sequences
            assert struct.unpack(f"<{documents}q", index[at:]) == tuple(range(documents))
            assert list(pointers) == [2 * sum(sizes[:k]) for k in range(sequences)]
            assert sum(sizes) == len(data) // 2 == shard["tokens"]
            assert shard["tokens"] >= 1000 or shard is megatron["shards"][-1]
            joined += data
            lengths += sizes
        assert joined == ids
        assert lengths == [e - s for s, e in zip(starts, ends)]

    def test_megatron_core_reads_the_megatron_shards(self, references):
        """Megatron-Core's own reader of indexed datasets, where it is
        installed (it needs torch): every shard opens, and its sequences are
        the documents of the default format, in order."""
        indexed = pytest.importorskip("megatron.core.datasets.indexed_dataset")
        ids = read_tokens(references["tavrel"])
        ends = document_ends(references["tavrel"])
        megatron, _ = output_of(references["megatron"])
        read, sizes = [], []
        for shard in megatron["shards"]:
            prefix = references["megatron"] / shard["files"][0].removesuffix(".bin")
            dataset = indexed.IndexedDataset(str(prefix))
            assert len(dataset) == len(dataset.document_indices) - 1
            for k in range(len(dataset)):
                read += dataset[k].tolist()
            sizes += dataset.sequence_lengths.tolist()
        assert read == ids.tolist()
        assert sizes == [e - s for s, e in zip([0] + ends[:-1], ends)]

    def test_documents_of_lines_and_paragraphs_never_merge_across(self, tmp_path, model):
        from tavrel_corpus._codec import Encoder

        text = b"the cat\n\nsat on\nthe mat\n \n\n\nschon\n"
        (tmp_path / "t.txt").write_bytes(text)
        encoder = Encoder(model.read_bytes())
        for split, documents in [
            ("line", [b"the cat", b"sat on", b"the mat", b" ", b"schon"]),
            ("paragraph", [b"the cat", b"sat on\nthe mat", b"schon"]),
            ("file", [text]),
        ]:
            out = tmp_path / split
            result = tavrel_corpus(
                "encode", model, tmp_path / "t.txt", "--out", out, "--split", split
            )
            assert result.returncode == 0, result.stderr
            manifest, _ = output_of(out)
            parts = [encoder.encode(d.decode()) for d in documents]
            assert read_tokens(out).tolist() == [i for p in parts for i in p], split
            index = (out / manifest["shards"][0]["files"][1]).read_bytes()
            ends = list(struct.unpack(f"<{len(index) // 8}Q", index))
            assert ends == [sum(map(len, parts[: k + 1])) for k in range(len(parts))], split

    def test_warns_of_unknown_clusters_and_replaced_bytes(self, tmp_path, model):
        (tmp_path / "binary.txt").write_bytes(bytes(range(256)) * 40)
        result = tavrel_corpus("encode", model, tmp_path / "binary.txt", "--out", tmp_path / "o")
        assert result.returncode == 0, result.stderr
        assert "warning: " in result.stderr and "clusters the model does not know" in result.stderr
        assert "bytes were not UTF-8 and became U+FFFD" in result.stderr
        manifest, _ = output_of(tmp_path / "o")
        assert manifest["replaced_bytes"] == 128 * 40
        assert 0 < manifest["unknown_share"] <= 1
