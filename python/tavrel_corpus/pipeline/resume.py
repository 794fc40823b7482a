"""The output folder before a run: the manifest a run starts from, and what
--resume keeps of an earlier run.

Invariant: nothing here writes. A folder that holds anything but a run of
this command, or an earlier run that differs from this one (model, options,
inputs), is refused; otherwise the run goes on from the earlier run's last
complete shard, so that its output is the same bytes as a run that never
stopped.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence

from ..errors import CorpusError
from ..io.inputs import Input, examine
from ..io.manifest import MANIFEST, InputEntry, Manifest, is_ours, load_manifest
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
    return Manifest(
        model_sha256=model.sha256,
        model=str(model.path),
        vocab_size=model.vocab_size,
        special_tokens=dict(model.special_tokens),
        eos_id=marks.eos,
        bos_id=marks.bos,
        # The markers written as special tokens follow from the model; kept
        # here too, so that a run whose markers were written otherwise is
        # not resumed.
        options={
            **options.as_json(),
            "marker_tokens": [m for m, _ in marks.markers],
            **named,
        },
        inputs=[
            InputEntry(str(i.path), i.size, i.fingerprint, i.kind, i.compression) for i in inputs
        ],
    )


def _resume_refusal(old: Manifest, new: Manifest) -> str | None:
    """Why `old` cannot be resumed as `new`, or None."""
    if old.model_sha256 != new.model_sha256:
        return (
            f"it was encoded with another model (SHA-256 {old.model_sha256[:16]}…,"
            f" this one is {new.model_sha256[:16]}…)"
        )
    if old.options != new.options:
        return f"it was encoded with other options ({old.options}, now {new.options})"
    for before, now in zip(old.inputs, new.inputs):
        # A fingerprint is None where a file was not read yet.
        if (before.path, before.size) != (now.path, now.size) or (
            None not in (before.fingerprint, now.fingerprint)
            and before.fingerprint != now.fingerprint
        ):
            what = (
                "path"
                if before.path != now.path
                else "size"
                if before.size != now.size
                else "content"
            )
            return f"its inputs differ: {before.path} (its {what} is not the same)"
    if len(old.inputs) != len(new.inputs):
        return f"its inputs differ: it had {len(old.inputs)}, now {len(new.inputs)}"
    return None


def _take_fingerprints(old: Manifest, new: Manifest) -> None:
    """Takes now the fingerprint of each input of `new` that `old` has one
    of and `new` has not (left for the reading), to compare them."""
    for before, now in zip(old.inputs, new.inputs):
        if before.fingerprint is not None and now.fingerprint is None and before.path == now.path:
            try:
                now.fingerprint = examine(now.path).fingerprint
            except OSError as error:
                raise CorpusError(f"cannot read {now.path}: {error.strerror or error}") from None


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
    old = load_manifest(folder) if MANIFEST in names else None

    def opening(old: Manifest | None) -> list[str]:
        return open_files(fresh.layout, order, old.next if old else None) if order.active else []

    cleanup = plan(folder, names, old, old.layout if old else fresh.layout, opening(old))
    if old is None:
        if names and not resume:
            raise CorpusError(f"{folder} holds pieces of an unfinished run: add --resume")
        return fresh, cleanup
    if not resume:
        state = "a finished run" if old.complete else "an unfinished run"
        raise CorpusError(
            f"{folder} already holds {state}: add --resume to "
            f"{'check' if old.complete else 'finish'} it, "
            "or choose another folder"
        )
    _take_fingerprints(old, fresh)
    refusal = _resume_refusal(old, fresh)
    if refusal:
        raise CorpusError(f"refusing to resume {folder}: {refusal}")
    if not cleanup.whole:
        return fresh, cleanup  # a shard was lost: start again
    if old.complete:
        return old, cleanup
    inputs = [
        dataclasses.replace(before, fingerprint=before.fingerprint or now.fingerprint)
        for before, now in zip(old.inputs, fresh.inputs)
    ]
    resumed = dataclasses.replace(
        fresh,
        inputs=inputs,
        shards=old.shards,
        tokens=old.tokens,
        documents=old.documents,
        next=old.next,
    )
    return resumed, cleanup
