"""The output folders of tavrel-corpus's own commands, as a folder search
meets them: an earlier run's output inside an input folder is no input (its
manifest is no JSON Lines, its shards no text, and a copy of the inputs that
an earlier release's `train` left would be read a second time).

An output of `encode` holds a manifest.json of ours (its first key is its
format); one of `train` holds the record train.json (its first key names
the model), or, killed, its log and its unfinished work and nothing else.
Only the first bytes of a record are read: a manifest may list a hundred
thousand inputs.
"""

from __future__ import annotations

import os
import re
from collections.abc import Collection

from .manifest import FORMAT, MANIFEST

# The names of an output folder of `train`.
MODEL = "tokenizer"
LOG = "train.log"
RECORD = "train.json"  # what the run did, written once it ends
JOINED = "train-input.txt"  # where earlier releases joined the inputs
WORK = "unfinished"  # where the module trains; holds no model once a run ends
TRAIN_NAMES = {MODEL, LOG, RECORD, JOINED, WORK}

_HEAD = 256
_MANIFEST_HEAD = re.compile(rb'\s*\{\s*"format"\s*:\s*"' + re.escape(FORMAT.encode()) + rb'"')
_RECORD_HEAD = re.compile(rb'\s*\{\s*"model"\s*:\s*"' + re.escape(MODEL.encode()) + rb'"')


def _starts(path: str, head: re.Pattern[bytes]) -> bool:
    try:
        with open(path, "rb") as file:
            return head.match(file.read(_HEAD)) is not None
    except OSError:
        return False


def output_of_ours(folder: str, names: Collection[str]) -> str | None:
    """Why `folder`, whose entries have `names`, is skipped as an output
    folder of ours, or None when it is none."""
    if MANIFEST in names and _starts(os.path.join(folder, MANIFEST), _MANIFEST_HEAD):
        return f"an output folder of tavrel-corpus encode (its {MANIFEST} says so)"
    if RECORD in names and _starts(os.path.join(folder, RECORD), _RECORD_HEAD):
        return f"an output folder of tavrel-corpus train (its {RECORD} says so)"
    if {LOG, WORK} <= set(names) <= TRAIN_NAMES and os.path.isdir(os.path.join(folder, WORK)):
        return f"an output folder of tavrel-corpus train, of a run that did not end ({LOG}, {WORK})"
    return None
