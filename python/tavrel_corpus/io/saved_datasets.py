"""Folders written by Hugging Face datasets' `save_to_disk`.

A `Dataset` folder holds `state.json` and `dataset_info.json` (the marks
`datasets.load_from_disk` itself goes by) and the Arrow IPC stream files that
`state.json` lists under `_data_files`, in the order of the dataset's rows:
that order, not the names', is the order of its documents. The two
description files are read for that, never as documents; any other file or
folder beside them is not part of the dataset and is listed as skipped.

A `DatasetDict` folder (`dataset_dict.json`, one `Dataset` folder per split)
is refused, with its splits named: reading every split would put the
held-out documents of `test` or `validation` into the same ids as `train`,
and reading one of them silently would drop the others. The folder of the
split to read is named instead.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence

from ..errors import CorpusError
from .kinds import Skipped
from .storage import read_bytes

STATE = "state.json"
INFO = "dataset_info.json"
DICT = "dataset_dict.json"


def _read_json(path: str) -> object:
    try:
        return json.loads(read_bytes(path))
    except (OSError, ValueError) as error:
        raise CorpusError(
            f"{path} cannot be read: {getattr(error, 'strerror', None) or error}"
        ) from None


def _refuse_dict(folder: str) -> CorpusError:
    description = _read_json(os.path.join(folder, DICT))
    splits = description.get("splits") if isinstance(description, dict) else None
    if not isinstance(splits, list) or not all(isinstance(s, str) for s in splits):
        splits = []
    named = f" of the splits {', '.join(splits)}" if splits else ""
    example = os.path.join(folder, splits[0] if splits else "train")
    return CorpusError(
        f"{folder} is a DatasetDict{named} saved by datasets: name the folder of the "
        f"split to read (such as {example}); its splits are not read together, since "
        "a held-out split would go into the same ids as the others"
    )


def dataset_files(
    folder: str, names: Sequence[str], excluded: set[str], skipped: list[Skipped]
) -> list[str] | None:
    """The data files, in row order, of the dataset saved in `folder`,
    whose entries have `names`; None when `folder` is no saved dataset.
    Entries that are not the dataset's go to `skipped`, save those in
    `excluded`. Raises CorpusError for a DatasetDict folder and for a
    `state.json` that does not say which files hold the rows."""
    present = set(names)
    if DICT in present:
        raise _refuse_dict(folder)
    if STATE not in present or INFO not in present:
        return None
    state_path = os.path.join(folder, STATE)
    state = _read_json(state_path)
    listed = state.get("_data_files") if isinstance(state, dict) else None
    if not isinstance(listed, list):  # empty for a dataset of no rows
        raise CorpusError(f"{state_path} does not list the dataset's files in _data_files")
    files: list[str] = []
    for entry in listed:
        name = entry.get("filename") if isinstance(entry, dict) else None
        if not isinstance(name, str) or os.path.basename(name) != name or name in ("", ".", ".."):
            raise CorpusError(f"{state_path} lists {name!r}, which is not a file name")
        files.append(name)
        if name not in present:
            raise CorpusError(f"{state_path} lists {name}, which {folder} does not hold")
    if len(set(files)) != len(files):
        raise CorpusError(f"{state_path} lists a file twice")
    own = set(files) | {STATE, INFO}
    for name in names:
        path = os.path.join(folder, name)
        if name not in own and path not in excluded:
            skipped.append(
                Skipped(path, f"not a file of the dataset saved in {folder} (see its {STATE})")
            )
    return [os.path.join(folder, name) for name in files]
