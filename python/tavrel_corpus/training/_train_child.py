"""Runs a training in a process of its own:

    python -m tavrel_corpus.training._train_child START_MODEL TRAIN_FILE PROGRESS_FILE

in the folder where "tokenizer" is to be written, with descriptor 1 on the
log file that receives the module's progress lines (those of `Data.train`,
unchanged). Each step of the training is appended to PROGRESS_FILE as data,
one JSON array per line: [kind, [numbers]] as `_codec.train` gives them,
then, when the token id space fills, [FULL, []] before the process ends
with FULL_STATUS. Another failure of the core is reported on standard error
as "internal failure: MESSAGE" with status FAILURE_STATUS.
"""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Callable
from typing import BinaryIO

from .. import _codec
from ..pipeline.workers import die_with_parent
from ..tokenizer.model import EMPTY_MODEL

FAILURE_STATUS = 3
FULL_STATUS = 4
FAILURE_PREFIX = "internal failure: "
FULL = "id space full"  # the record of a training the token id space ended


def _writer(progress: BinaryIO) -> Callable[[str, tuple[int, ...]], None]:
    def tell(kind: str, numbers: tuple[int, ...]) -> None:
        # One write per record, unbuffered: the reader never meets half a
        # record but at the end it is still writing.
        progress.write(json.dumps([kind, list(numbers)]).encode() + b"\n")

    return tell


def main(argv: list[str]) -> int:
    start, train_file, progress_file = argv
    # Ends with the command, even when it is killed: a training that
    # outlived it would go on writing into the output folder.
    die_with_parent(os.getppid())
    model = EMPTY_MODEL if start == "-" else open(start, "rb").read()
    with open(progress_file, "ab", buffering=0) as progress:
        try:
            _codec.train(model, train_file, _writer(progress))
        except _codec.IdSpaceFull:
            _writer(progress)(FULL, ())
            return FULL_STATUS
        except (OSError, ValueError, RuntimeError) as error:
            sys.stderr.write(f"{FAILURE_PREFIX}{error}\n")
            return FAILURE_STATUS
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
