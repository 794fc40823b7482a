"""The datatrove step against datatrove's own DocumentTokenizer.

    python bench/datatrove_bench.py [--megabytes 200] [--runs 3] [--tasks 2] [--workers 2]

Builds, under build/bench-datatrove, a JSONL corpus of at least --megabytes
MB of text: the files of ../shared/corpus cut into documents of about
4 KB (at a line feed) and repeated, in 8 files. It trains a tavrel model on
../shared/corpus with `tavrel-corpus train --special '<|endoftext|>'`, and
a Hugging Face byte-level BPE (`tokenizers`) of the same vocabulary size on
the same files, with the same special token.

Then, --runs times side by side (alternating which goes first), it runs the
same pipeline in a child process, `JsonlReader` -> the tokenizer step with
`eos_token="<|endoftext|>"`, `seed=0` and the step's other defaults
(documents shuffled in each task's file), under `LocalPipelineExecutor` with
--tasks tasks on --workers processes (started by fork, so that every
process is a descendant the child waits for), once with
`TavrelDocumentTokenizer` and once with `DocumentTokenizer`. Each step
encodes on one thread per task: `TOKENIZERS_PARALLELISM=false` for
`tokenizers` (its threads would add processor time of their own), and
`num_threads=1` for tavrel.

It prints the medians of each: MB of text per CPU-second (user and system
time of the child and all its processes: reading, encoding, writing,
shuffling), MB/s of wall time, the tokenizer step's own seconds as datatrove
times them (summed over the tasks), ids per MB of text, and the peak RSS of
the largest process; then the ratio of tavrel's MB per CPU-second to
datatrove's.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus"
WORK = ROOT / "build" / "bench-datatrove"
EOS = "<|endoftext|>"
FILES = 8
DOCUMENT_BYTES = 4096

# Runs in a child: one pipeline, its step chosen by argv[1].
PIPELINE = """
import sys
from datatrove.executor import LocalPipelineExecutor
from datatrove.pipeline.readers import JsonlReader
kind, data, model, out, logs, tasks, workers = sys.argv[1:]
if kind == "tavrel":
    from tavrel_corpus.datatrove import TavrelDocumentTokenizer as Step
else:
    from datatrove.pipeline.tokens import DocumentTokenizer as Step
step = Step(output_folder=out, tokenizer_name_or_path=model, eos_token="<|endoftext|>", seed=0)
LocalPipelineExecutor(
    [JsonlReader(data), step], tasks=int(tasks), workers=int(workers), logging_dir=logs,
    start_method="fork",
).run()
"""


def command(name: str) -> Path:
    return Path(sys.executable).with_name(name)


def corpus_files() -> list[Path]:
    return sorted(CORPUS.glob("*.txt"))


def build_corpus(megabytes: float) -> tuple[Path, int]:
    """The folder of JSONL files and the UTF-8 bytes of their texts."""
    import orjson

    folder = WORK / f"jsonl-{megabytes:g}MB"
    size_file = WORK / f"jsonl-{megabytes:g}MB.bytes"  # not in the folder: the reader reads all
    if size_file.exists():
        return folder, int(size_file.read_text())
    documents = []
    for path in corpus_files():
        text = path.read_bytes().decode("utf-8", errors="replace")
        at = 0
        while at < len(text):
            cut = text.find("\n", at + DOCUMENT_BYTES)
            end = len(text) if cut < 0 else cut + 1
            documents.append(text[at:end])
            at = end
    block = sum(len(d.encode()) for d in documents)
    copies = -(-int(megabytes * 1e6) // block)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    outs = [open(folder / f"part-{i}.jsonl", "wb") for i in range(FILES)]
    n = 0
    for _ in range(copies):
        for document in documents:
            outs[n % FILES].write(orjson.dumps({"text": document}) + b"\n")
            n += 1
    for out in outs:
        out.close()
    size_file.write_text(str(block * copies))
    return folder, block * copies


def train_models() -> tuple[Path, Path]:
    """The tavrel model file and the tokenizers JSON file."""
    model = WORK / "model" / "tokenizer"
    if not model.exists():
        shutil.rmtree(model.parent, ignore_errors=True)
        subprocess.run(
            [command("tavrel-corpus"), "train", CORPUS, "--out", model.parent, "--special", EOS],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    hf = WORK / "hf-bpe.json"
    if not hf.exists():
        from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

        from tavrel_corpus import Tokenizer as Tavrel

        vocab_size = Tavrel.from_file(model).vocab_size
        bpe = Tokenizer(models.BPE())
        bpe.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        bpe.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(
            vocab_size=vocab_size,
            special_tokens=[EOS],
            initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
            show_progress=False,
        )
        # Read as tavrel's training reads it: ill-formed UTF-8 as U+FFFD.
        texts = (p.read_bytes().decode("utf-8", errors="replace") for p in corpus_files())
        bpe.train_from_iterator((line for text in texts for line in text.splitlines(True)), trainer)
        bpe.save(str(hf))
    return model, hf


def run(kind: str, data: Path, model: Path, tasks: int, workers: int) -> dict[str, float]:
    """Wall seconds, CPU seconds, peak RSS, ids and step seconds of one run."""
    out, logs = WORK / f"out-{kind}", WORK / f"logs-{kind}"
    for folder in (out, logs):
        shutil.rmtree(folder, ignore_errors=True)
    env = dict(os.environ, TOKENIZERS_PARALLELISM="false")
    args = [sys.executable, "-c", PIPELINE, kind, data, model, out, logs, tasks, workers]
    start = time.perf_counter()
    with open(WORK / f"{kind}.log", "wb") as log:
        child = subprocess.Popen(list(map(str, args)), stdout=log, stderr=log, env=env)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"the {kind} pipeline failed: see {WORK / f'{kind}.log'}")
    ids = sum(p.stat().st_size for p in out.glob("*.ds")) // 2
    stats = json.loads((logs / "stats.json").read_text())
    step = next(s for s in stats if "TOKENIZER" in s["name"])
    return {
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "rss": usage.ru_maxrss / 1024,
        "ids": ids,
        "step": step["time_stats"]["total"],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=2)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    data, text_bytes = build_corpus(args.megabytes)
    model, hf = train_models()
    from tavrel_corpus import Tokenizer

    print(
        f"{text_bytes / 1e6:.1f} MB of text in {FILES} JSONL files, {args.tasks} tasks on "
        f"{args.workers} workers; vocabulary {Tokenizer.from_file(model).vocab_size} ids"
    )
    kinds = {"tavrel": model, "datatrove": hf}
    results: dict[str, list[dict[str, float]]] = {kind: [] for kind in kinds}
    for i in range(args.runs):
        order = list(kinds) if i % 2 == 0 else list(kinds)[::-1]
        for kind in order:
            results[kind].append(run(kind, data, kinds[kind], args.tasks, args.workers))
    mb = text_bytes / 1e6
    print(
        f"{'step':<28} {'MB/CPU-s':>9} {'MB/s':>7} {'step s':>7} {'ids/MB':>9} {'peak RSS MB':>12}"
    )
    per_cpu = {}
    for kind, name in (("tavrel", "TavrelDocumentTokenizer"), ("datatrove", "DocumentTokenizer")):
        rows = results[kind]

        def median(key: str, rows: list[dict[str, float]] = rows) -> float:
            return statistics.median(r[key] for r in rows)

        per_cpu[kind] = statistics.median(mb / r["cpu"] for r in rows)
        print(
            f"{name:<28} {per_cpu[kind]:>9.2f} {statistics.median(mb / r['wall'] for r in rows):>7.2f}"
            f" {median('step'):>7.2f} {median('ids') / mb:>9,.0f} {median('rss'):>12.0f}"
        )
    print(f"tavrel / datatrove, MB per CPU-second: {per_cpu['tavrel'] / per_cpu['datatrove']:.2f}x")


if __name__ == "__main__":
    main()
