"""A datatrove pipeline step that tokenizes with a tavrel model (the extra
`tavrel[datatrove]`).

    from datatrove.executor import LocalPipelineExecutor
    from datatrove.pipeline.readers import JsonlReader
    from tavrel_corpus.datatrove import TavrelDocumentTokenizer

    LocalPipelineExecutor(
        pipeline=[
            JsonlReader("data/"),
            TavrelDocumentTokenizer(
                output_folder="tokens/",
                tokenizer_name_or_path="model/tokenizer",   # a tavrel model file
                eos_token="<|endoftext|>",
            ),
        ],
        tasks=8,
    ).run()

`TavrelDocumentTokenizer` is datatrove's own `DocumentTokenizer` with the
tokenizer swapped: it takes the same keywords and writes the same files
(`.ds` ids, `.ds.index` document ends, `.ds.metadata`, `.ds.loss`) through
datatrove's own writer, shuffles with datatrove's own code, and leaves
resuming to datatrove's executors. Each document gets the ids
`tavrel-corpus encode` writes for it: `Tokenizer.encode(text,
allowed_special=markers, disallowed_special=())`, `markers` being the chat
markers among the model's special tokens (they become their ids, the texts
of the other special tokens are text), then the id of `eos_token` when one
is given. A batch of documents is encoded in one native call without the
interpreter lock and written as one block.
"""

from __future__ import annotations

import os
import sys
from array import array
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy

from .tokenizer.encodings import Encoding
from .tokenizer.text import MARKERS
from .tokenizer.tokenizer import Tokenizer

try:
    from datatrove.data import Document, DocumentsPipeline  # type: ignore[import-untyped]
    from datatrove.io import DataFileLike, DataFolderLike, open_file  # type: ignore[import-untyped]
    from datatrove.pipeline.tokens.tokenizer import (  # type: ignore[import-untyped]
        DocumentTokenizer,
        TokenizedFile,
    )
    from datatrove.utils.batching import batched  # type: ignore[import-untyped]
except ModuleNotFoundError as error:  # datatrove, or tokenizers, which it imports
    raise ModuleNotFoundError(
        f"tavrel_corpus.datatrove needs datatrove and tokenizers ({error.name} is missing): "
        "pip install 'tavrel[datatrove]'",
        name=error.name,
    ) from error

if TYPE_CHECKING:
    import numpy.typing

__all__ = ["TavrelDocumentTokenizer"]


# Documents encoded in one call: enough to keep the threads of a call busy,
# few enough that their ids as lists stay small.
ENCODE_AT_ONCE = 256


class TavrelDocumentTokenizer(DocumentTokenizer):  # type: ignore[misc]
    """datatrove's `DocumentTokenizer` with a tavrel model.

    The keywords and their defaults are those of `DocumentTokenizer`, but
    `tokenizer_name_or_path` is a tavrel model file: a local path, an fsspec
    URL (`s3://...`, `hf://...`) or a `(path, filesystem)` pair, read once
    here and carried with the step, so the tasks need no access to it.
    `eos_token` must be a special token of the model. Besides them:
    `model_sha256` refuses a model of another SHA-256 (`Tokenizer.sha256`,
    or the file's own), `encoding` is "learned" (the default) or "exact",
    and `num_threads` is the threads each task encodes a batch on.
    """

    name = "✍️ tavrel Writer"

    def __init__(
        self,
        output_folder: DataFolderLike,
        tokenizer_name_or_path: str | os.PathLike[str] | DataFileLike,
        local_working_dir: DataFolderLike | None = None,
        save_filename: str | None = None,
        eos_token: str | None = None,
        save_index: bool = True,
        save_loss_metadata: bool = False,
        save_final_metadata: bool = True,
        batch_size: int = 10000,
        max_tokens_per_file: int | None = None,
        seed: int | None = None,
        upload_block_size: int | None = None,
        shuffle_documents: bool = True,
        shuffle_chunk_size: int | None = None,
        *,
        model_sha256: str | None = None,
        encoding: Encoding = "learned",
        num_threads: int = 1,
    ) -> None:
        if isinstance(tokenizer_name_or_path, os.PathLike):
            tokenizer_name_or_path = os.fspath(tokenizer_name_or_path)
        name, tokenizer = load_model(tokenizer_name_or_path, model_sha256, encoding)
        eos_id = None
        if eos_token is not None:
            eos_id = tokenizer.special_tokens.get(eos_token)
            if eos_id is None:
                raise ValueError(
                    f"eos_token {eos_token!r} is not a special token of the model {name} "
                    f"(it has {sorted(tokenizer.special_tokens) or 'none'}): add it with "
                    f"tavrel-corpus tokens MODEL --special {eos_token!r} --out NEW_MODEL"
                )
        if not isinstance(num_threads, int) or num_threads < 1:
            raise ValueError(f"num_threads must be an int of 1 or more, not {num_threads!r}")
        super().__init__(
            output_folder,
            name,
            local_working_dir=local_working_dir,
            save_filename=save_filename,
            eos_token=eos_token,
            save_index=save_index,
            save_loss_metadata=save_loss_metadata,
            save_final_metadata=save_final_metadata,
            batch_size=batch_size,
            max_tokens_per_file=max_tokens_per_file,
            seed=seed,
            upload_block_size=upload_block_size,
            shuffle_documents=shuffle_documents,
            shuffle_chunk_size=shuffle_chunk_size,
        )
        self._tavrel = tokenizer
        # Written as their ids, as the corpus command writes them.
        self.markers = frozenset(m for m in MARKERS if m in tokenizer.special_tokens)
        self.eos_id = eos_id
        self.num_threads = num_threads

    # DocumentTokenizer's own tokenizer is a `tokenizers.Tokenizer` it loads
    # by name; these stand in for it.
    @property
    def tokenizer(self) -> Tokenizer:
        """The tavrel tokenizer the step encodes with."""
        return self._tavrel

    @property
    def token_size(self) -> int:
        """Bytes per id in the files: 2, since tavrel ids are below 65,536."""
        return 2

    def write_unshuffled(self, data: DocumentsPipeline, filename: str) -> TokenizedFile:
        """Encodes the documents in batches of `batch_size` and writes them,
        in their order, to `filename` (datatrove's unshuffled file)."""
        shuffled = self.shuffle_documents or self.shuffle_chunk_size
        unshuffled = TokenizedFile(
            self.local_working_dir if shuffled and self.local_working_dir else self.output_folder,
            filename,
            save_index=bool(self.save_index or shuffled),
            save_loss_metadata=self.save_loss_metadata,
            upload_block_size=self.upload_block_size,
            tokenizer_name_or_path=self.tokenizer_name_or_path,
            save_final_metadata=self.save_final_metadata,
            token_size=self.token_size,
        )
        for batch in batched(data, self.batch_size):
            with self.track_time(unit="batch"):
                self._write_batch(unshuffled, batch)
        unshuffled.close()
        return unshuffled

    def _encoded(self, batch: list[Document]) -> Iterator[tuple[Document, list[int]]]:
        """Each document of the batch with its ids, encoded ENCODE_AT_ONCE
        documents at a time: a list of Python ints takes some 36 bytes an id,
        so a whole batch of datatrove's default 10,000 documents of a few KB
        held as lists would take hundreds of MB, where the written ids take
        2 bytes each."""
        for start in range(0, len(batch), ENCODE_AT_ONCE):
            part = batch[start : start + ENCODE_AT_ONCE]
            encoded = self._tavrel.encode_batch(
                [document.text for document in part],
                num_threads=self.num_threads,
                allowed_special=self.markers,
                disallowed_special=(),
            )
            yield from zip(part, encoded)

    def _write_batch(self, out: TokenizedFile, batch: list[Document]) -> None:
        ids = array("H")
        ends: list[int] = []
        losses = bytearray()
        for document, doc_ids in self._encoded(batch):
            if self.eos_id is not None:
                doc_ids.append(self.eos_id)
            if self.save_loss_metadata:
                loss = self._loss_values(document, len(doc_ids))
                del doc_ids[len(loss) :]  # a last range without loss is dropped
                losses += loss.tobytes()
            ids.extend(doc_ids)
            ends.append(len(ids))
            self.stat_update("tokens", value=len(doc_ids))
        if sys.byteorder == "big":
            ids.byteswap()
        out.write_bytes(ids.tobytes(), ends)
        if self.save_loss_metadata:
            out.write_loss_bytes(bytes(losses))

    def _loss_values(self, document: Document, count: int) -> numpy.typing.NDArray[numpy.bool_]:
        """One flag per id (`count` of them, the eos included): False for
        the ids of the document's `no_loss_ranges` (character ranges), as
        DocumentTokenizer reads them. A range that reaches the end of the
        text cuts the document's ids (and its eos) from its first token on."""
        loss: numpy.typing.NDArray[numpy.bool_] = numpy.ones(count, dtype=numpy.bool_)
        ranges = document.metadata.get("no_loss_ranges")
        if not ranges:
            return loss
        # Token i spans [start, end); the first token whose end is past a
        # character holds it (the byte tokens of one character share its span).
        if any(m in document.text for m in self.markers):
            spans = self._tavrel.encode_with_offsets(document.text, allowed_special=self.markers)[1]
            token_ends = numpy.array([end for _, end in spans], dtype=numpy.int64)
        else:
            _, offsets = self._tavrel.encode_with_offsets_array(document.text)
            token_ends = numpy.frombuffer(offsets, dtype=offsets.typecode)[1::2]

        def char_to_token(char: int) -> int | None:
            if not 0 <= char < len(document.text):
                return None
            return int(numpy.searchsorted(token_ends, char, side="right"))

        for start, end in ranges:
            first, last = char_to_token(start), char_to_token(end)
            loss[first:last] = False
            if last is None:
                loss = loss[:first]
        return loss


def load_model(
    source: str | DataFileLike, sha256: str | None, encoding: Encoding
) -> tuple[str, Tokenizer]:
    """The name of the model file `source` (a path, an fsspec URL, or a
    `(path, filesystem or options)` pair) and its tokenizer; a clear error
    when it is missing, not a tavrel model, or not of SHA-256 `sha256`."""
    name = (
        source if isinstance(source, str) else str(source[0]) if isinstance(source, tuple) else ""
    )
    if not name:
        raise TypeError(
            "tokenizer_name_or_path takes the path or URL of a tavrel model file, or a "
            f"(path, filesystem) pair, not {type(source).__name__}"
        )
    try:
        with open_file(source, "rb") as f:
            data: Any = f.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError) as error:
        raise FileNotFoundError(
            f"no tavrel model file at {name} ({type(error).__name__}): tokenizer_name_or_path "
            "names a model file made by tavrel-corpus train, as a local path or an fsspec URL"
        ) from None
    try:
        return name, Tokenizer(data, encoding=encoding, sha256=sha256)
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from None
