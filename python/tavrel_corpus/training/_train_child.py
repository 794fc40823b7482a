"""Runs `Data.train` in a process of its own:

    python -m tavrel_corpus.training._train_child START_MODEL TRAIN_FILE

in the folder where "tokenizer" is to be written, with descriptor 1 on the
log file that receives the module's progress lines. An internal failure is
reported on standard error as "internal failure: MESSAGE" with status 3.
"""

from __future__ import annotations

import os
import sys

from ..pipeline.workers import die_with_parent
from ..tokenizer.model import EMPTY_MODEL, is_internal_failure, load_bytes

FAILURE_STATUS = 3
FAILURE_PREFIX = "internal failure: "


def main(argv: list[str]) -> int:
    start, train_file = argv
    # Ends with the command, even when it is killed: a training that
    # outlived it would go on writing into the output folder.
    die_with_parent(os.getppid())
    try:
        model = load_bytes(EMPTY_MODEL if start == "-" else open(start, "rb").read())
        model.train(train_file, False, os.devnull)
    except BaseException as error:
        if not is_internal_failure(error):
            raise
        sys.stderr.write(f"{FAILURE_PREFIX}{error}\n")
        return FAILURE_STATUS
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
