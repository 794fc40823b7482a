"""The output folder before a run: the manifest a run starts from, and what
--resume keeps of an earlier run.

Invariant: nothing here writes. A folder that holds anything but a run of
this command, or an earlier run that differs from this one (model, options,
inputs), is refused; otherwise the run goes on from the earlier run's last
complete shard, so that its output is the same bytes as a run that never
stopped.
"""

from __future__ import annotations

from collections.abc import Sequence

from ..errors import CorpusError
from ..io.inputs import Input, examine
from ..io.manifest import FORMAT, MANIFEST, VERSION, Manifest, is_ours, read_manifest
from ..io.output_folder import Plan, plan
from ..io.storage import Folder
from ..tokenizer.model import Model
from .options import EncodeOptions
from .order_options import OrderOptions, open_files
from .piece_codec import Marks


def new_manifest(
    model: Model, inputs: Sequence[Input], options: EncodeOptions, marks: Marks
) -> Manifest:
    # The model datatrove's metadata files name: part of their bytes.
    named = {"tokenizer_name_or_path": str(model.path)} if options.layout == "datatrove" else {}
    return {
        "format": FORMAT,
        "version": VERSION,
        "dtype": "<u2",
        "model_sha256": model.sha256,
        "model": str(model.path),
        "vocab_size": model.vocab_size,
        "special_tokens": dict(model.special_tokens),
        "eos_id": marks.eos,
        "bos_id": marks.bos,
        # The markers written as special tokens follow from the model; kept
        # here too, so that a run whose markers were written otherwise is
        # not resumed.
        "options": {
            **options.as_json(),
            "marker_tokens": [m for m, _ in marks.markers],
            **named,
        },
        "inputs": [
            {
                "path": str(i.path),
                "size": i.size,
                "fingerprint": i.fingerprint,
                "kind": i.kind,
                "compression": i.compression,
                "tokens": None,
                "documents": 0,
            }
            for i in inputs
        ],
        "shards": [],
        "tokens": 0,
        "documents": 0,
        "complete": False,
        "next": {
            "piece": 0,
            "skip": 0,
            "text_bytes": 0,
            "replaced_bytes": 0,
            "unknown_clusters": 0,
            "skipped_records": 0,
            "markers_replaced": 0,
            "input_ends": {},
        },
    }


def _resume_refusal(old: Manifest, new: Manifest) -> str | None:
    """Why `old` cannot be resumed as `new`, or None."""
    if old.get("model_sha256") != new["model_sha256"]:
        return (
            f"it was encoded with another model (SHA-256 {str(old.get('model_sha256'))[:16]}…,"
            f" this one is {new['model_sha256'][:16]}…)"
        )
    if old.get("options") != new["options"]:
        return f"it was encoded with other options ({old.get('options')}, now {new['options']})"
    key = ("path", "size", "fingerprint")
    old_inputs = [tuple(i.get(k) for k in key) for i in old.get("inputs", [])]
    new_inputs = [tuple(i[k] for k in key) for i in new["inputs"]]
    for before, now in zip(old_inputs, new_inputs):
        # A fingerprint is None where a file was not read yet.
        if before[:2] != now[:2] or (None not in (before[2], now[2]) and before[2] != now[2]):
            what = "path" if before[0] != now[0] else "size" if before[1] != now[1] else "content"
            return f"its inputs differ: {before[0]} (its {what} is not the same)"
    if len(old_inputs) != len(new_inputs):
        return f"its inputs differ: it had {len(old_inputs)}, now {len(new_inputs)}"
    return None


def _take_fingerprints(old: Manifest, new: Manifest) -> None:
    """Takes now the fingerprint of each input of `new` that `old` has one
    of and `new` has not (left for the reading), to compare them."""
    for before, now in zip(old.get("inputs", []), new["inputs"]):
        if (
            isinstance(before, dict)
            and before.get("fingerprint") is not None
            and now["fingerprint"] is None
            and before.get("path") == now["path"]
        ):
            try:
                now["fingerprint"] = examine(now["path"]).fingerprint
            except OSError as error:
                raise CorpusError(f"cannot read {now['path']}: {error.strerror or error}") from None


def prepare_output(
    folder: Folder, fresh: Manifest, resume: bool, order: OrderOptions = OrderOptions()
) -> tuple[Manifest, Plan]:
    """Checks the output folder and returns the manifest to go on from
    (`fresh`, or with --resume the earlier run's state) and what to do to
    the folder first. Refuses a folder that holds anything but a run of this
    command or a file the run did not write (output_folder.py), and an
    earlier run without --resume or that differs from this one. Writes
    nothing."""
    names = folder.names() or []
    foreign = [n for n in names if not is_ours(n)]
    if foreign:
        raise CorpusError(
            f"{folder} holds other files than an output of tavrel-corpus encode "
            f"(such as {foreign[0]}): choose an empty or new folder"
        )
    old = read_manifest(folder) if MANIFEST in names else None
    layout = str(fresh["options"]["format"])

    def opening(state: Manifest | None) -> list[str]:
        return open_files(layout, order, state) if order.active else []

    if old is None:
        cleanup = plan(folder, names, None, layout, opening(None))
        if names and not resume:
            raise CorpusError(f"{folder} holds pieces of an unfinished run: add --resume")
        return fresh, cleanup
    cleanup = plan(
        folder,
        names,
        old,
        str(old.get("options", {}).get("format", layout)),
        opening(old.get("next")),
    )
    if not resume:
        state = "a finished run" if old.get("complete") else "an unfinished run"
        raise CorpusError(
            f"{folder} already holds {state}: add --resume to "
            f"{'check' if old.get('complete') else 'finish'} it, "
            "or choose another folder"
        )
    _take_fingerprints(old, fresh)
    refusal = _resume_refusal(old, fresh)
    if refusal:
        raise CorpusError(f"refusing to resume {folder}: {refusal}")
    if not cleanup.whole:
        return fresh, cleanup  # a shard was lost: start again
    if old.get("complete"):
        return old, cleanup
    resumed = dict(fresh)
    for k in ("shards", "tokens", "documents", "next"):
        resumed[k] = old[k]
    resumed["inputs"] = [
        {**before, "fingerprint": before.get("fingerprint") or now["fingerprint"]}
        for before, now in zip(old["inputs"], fresh["inputs"])
    ]
    return resumed, cleanup
