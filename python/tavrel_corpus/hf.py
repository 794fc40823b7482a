"""A tavrel model as a Hugging Face `transformers` tokenizer (the extra
`tavrel[hf]`).

    from tavrel_corpus.hf import TavrelTokenizer
    tok = TavrelTokenizer("tokenizer")                 # a model file
    batch = tok(["one line", "another"], padding=True, return_tensors="np")
    tok.save_pretrained("my-tokenizer")
    from transformers import AutoTokenizer             # after importing this module
    tok = AutoTokenizer.from_pretrained("my-tokenizer")

Texts are encoded by `Tokenizer` (tavrel_corpus.tokenizer), so the ids are
those of `Tokenizer.encode` with the model's special tokens allowed; a batch
is encoded in one call on threads, then truncated and padded here without a
per-token step. A token's string (for `tokenize` and `get_vocab`) is its
text when that is well-formed UTF-8 and not taken, else "<0x..>" of its
bytes, else "<id N>"; special tokens and "oov" are their own texts, and the
byte tokens of byte fallback are "<0xHH>". Added tokens become special
tokens of the model, as `tavrel-corpus tokens --special` makes them; the
saved folder holds the model, its SHA-256 (checked on load) and a small
module that lets `AutoTokenizer` load it with `trust_remote_code=True`.
"""

from __future__ import annotations

import copy
import os
from collections.abc import Sequence
from typing import Any

import numpy
from transformers import (
    AddedToken,
    AutoConfig,
    AutoTokenizer,
    PretrainedConfig,
    PreTrainedTokenizer,
)
from transformers.tokenization_utils_base import BatchEncoding, TruncationStrategy
from transformers.utils.generic import PaddingStrategy, TensorType

from . import _codec
from .tokenizer.hf_folder import (
    AUTO_MAP,
    CHATML_TEMPLATE,
    LOADER_MODULE,
    LOADER_SOURCE,
    write_whole,
)
from .tokenizer.tokenizer import Tokenizer

MODEL_FILE = "tavrel.model"


class TavrelConfig(PretrainedConfig):  # type: ignore[no-untyped-call]
    """The configuration that names a tavrel tokenizer to `AutoTokenizer`."""

    model_type = "tavrel"


class TavrelTokenizer(PreTrainedTokenizer):
    """A `PreTrainedTokenizer` over a tavrel model file.

    `unk_token` is "oov" (the id unknown clusters take); `eos_token`,
    `bos_token` and `pad_token` must be special tokens of the model. By
    default eos and bos are "<|endoftext|>" and pad is "<|pad|>" when the
    model has them, else eos.
    """

    vocab_files_names = {"model_file": MODEL_FILE}
    model_input_names = ["input_ids", "attention_mask"]

    def __init__(
        self,
        model_file: str | os.PathLike[str],
        encoding: str = "learned",
        model_sha256: str | None = None,
        **kwargs: Any,
    ) -> None:
        self._model_file = os.fspath(model_file)
        self._tokenizer = Tokenizer.from_file(
            self._model_file,
            encoding=encoding,  # type: ignore[arg-type]
            sha256=model_sha256,
        )
        special = self._tokenizer.special_tokens
        if "<|im_start|>" in special and "<|im_end|>" in special:
            kwargs.setdefault("chat_template", CHATML_TEMPLATE)
        kwargs.setdefault("auto_map", copy.deepcopy(AUTO_MAP))
        end = "<|endoftext|>" if "<|endoftext|>" in special else None
        kwargs.setdefault("unk_token", "oov" if self._tokenizer.oov_id is not None else None)
        kwargs.setdefault("eos_token", end)
        kwargs.setdefault("bos_token", end)
        kwargs.setdefault("pad_token", "<|pad|>" if "<|pad|>" in special else kwargs["eos_token"])
        kwargs.setdefault("clean_up_tokenization_spaces", False)
        for role in ("eos_token", "bos_token", "pad_token"):
            token = kwargs[role]
            if token is not None and str(token) not in special:
                raise ValueError(
                    f"{role} {str(token)!r} is not a special token of the model; "
                    f"it has {sorted(special) or 'none'}"
                )
        self._ids, self._names = self._token_names()
        super().__init__(  # type: ignore[no-untyped-call]
            encoding=encoding, model_sha256=self._tokenizer.sha256, **kwargs
        )

    def _token_names(self) -> tuple[dict[str, int], dict[int, str]]:
        tok = self._tokenizer
        names: dict[int, str] = {}
        ids: dict[str, int] = {}

        def name(id: int, text: str) -> None:
            if text not in ids and id not in names:
                ids[text] = id
                names[id] = text

        for text, id in tok.special_tokens.items():
            name(id, text)
        oov = tok.oov_id
        if oov is not None:
            name(oov, "oov")
        table: list[tuple[int, bytes]] = []
        for id in range(tok.vocab_size):
            try:
                table.append((id, tok.token_bytes(id)))
            except ValueError:  # a gap in the ids
                pass
        # The byte tokens by their keys, before any text can take the name.
        for byte, id in sorted(tok.byte_token_ids.items()):
            name(id, f"<0x{byte:02X}>")
        for id, data in table:
            try:
                name(id, data.decode("utf-8"))
            except UnicodeDecodeError:
                pass
        for id, data in table:
            name(id, f"<0x{data.hex().upper()}>")
            name(id, f"<id {id}>")
        return ids, names

    # --- what PreTrainedTokenizer asks of a tokenizer ----------------------

    @property
    def tavrel(self) -> Tokenizer:
        """The tavrel tokenizer underneath."""
        return self._tokenizer

    @property
    def model_path(self) -> str:
        """The model file this tokenizer was loaded from."""
        return self._model_file

    @property
    def vocab_size(self) -> int:
        return self._tokenizer.vocab_size

    def get_vocab(self) -> dict[str, int]:
        return dict(self._ids)

    def _encode_texts(self, texts: Sequence[str], split: bool = False) -> list[list[int]]:
        """The ids of each text: the model's special tokens become their ids
        unless split_special_tokens asks for them as text."""
        split = split or bool(getattr(self, "split_special_tokens", False))
        return self._tokenizer.encode_batch(
            texts, allowed_special=frozenset() if split else "all", disallowed_special=()
        )

    def tokenize(
        self, text: str, pair: str | None = None, add_special_tokens: bool = False, **kwargs: Any
    ) -> list[str]:
        split = bool(kwargs.get("split_special_tokens", False))
        ids = self._encode_texts([text], split)[0]
        pair_ids = None if pair is None else self._encode_texts([pair], split)[0]
        if add_special_tokens:
            ids = self.build_inputs_with_special_tokens(ids, pair_ids)
        elif pair_ids is not None:
            ids = ids + pair_ids
        return [self._names[i] for i in ids]

    def _tokenize(self, text: str, **kwargs: Any) -> list[str]:
        return self.tokenize(text, **kwargs)

    def _convert_token_to_id(self, token: str) -> int:
        id = self._ids.get(token, self.unk_token_id)
        if id is None:
            raise ValueError(f'{token!r} is no token of the model, which has no "oov"')
        return int(id)

    def _convert_id_to_token(self, index: int) -> str:
        if index not in self._names:
            raise ValueError(f"{index} is not a token id of the model")
        return self._names[index]

    def convert_tokens_to_string(self, tokens: list[str]) -> str:
        return self._tokenizer.decode([self._ids[t] for t in tokens])

    def _decode(
        self,
        token_ids: int | list[int],
        skip_special_tokens: bool = False,
        clean_up_tokenization_spaces: bool | None = None,
        **kwargs: Any,
    ) -> str:
        ids = [token_ids] if isinstance(token_ids, int) else list(token_ids)
        if skip_special_tokens:
            # Tokens added as not special are the model's special tokens
            # too, but stay in the text, as in transformers.
            kept = {i for i, t in self._added_tokens_decoder.items() if not t.special}
            skipped = set(self.all_special_ids) | set(self._tokenizer.special_tokens.values())
            ids = [i for i in ids if i not in skipped - kept]
        text = self._tokenizer.decode(ids)
        clean = (
            self.clean_up_tokenization_spaces
            if clean_up_tokenization_spaces is None
            else clean_up_tokenization_spaces
        )
        return self.clean_up_tokenization(text) if clean else text

    def save_vocabulary(
        self, save_directory: str, filename_prefix: str | None = None
    ) -> tuple[str, ...]:
        name = (f"{filename_prefix}-" if filename_prefix else "") + MODEL_FILE
        target = os.path.join(save_directory, name)
        write_whole(target, self._tokenizer.model_bytes)
        write_whole(os.path.join(save_directory, LOADER_MODULE + ".py"), LOADER_SOURCE.encode())
        return (target,)

    # --- added tokens: special tokens of the model -------------------------

    def _add_tokens(
        self, new_tokens: Sequence[str | AddedToken] | None, special_tokens: bool = False
    ) -> int:
        """Adds each text the model lacks as a special token of the model,
        with the next id (as `tavrel-corpus tokens --special` does), then
        lets transformers note it; returns how many were added. A text of a
        learned token is not added again, nor made special."""
        texts: list[str] = []
        for token in new_tokens or ():
            text = str(token)
            if isinstance(token, AddedToken) and (
                token.lstrip or token.rstrip or token.single_word
            ):
                raise ValueError(
                    f"cannot add {text!r}: a tavrel model's tokens match their text as it "
                    "is (no lstrip, rstrip or single_word)"
                )
            special = special_tokens or (isinstance(token, AddedToken) and token.special)
            known = self._ids.get(text)
            if known is None:
                if text and text not in texts:
                    texts.append(text)
            elif special and not self._is_special(known):
                raise ValueError(
                    f"cannot make {text!r} a special token: it is a learned token of the model "
                    f"(id {known}), which texts encode to"
                )
        if texts:
            tok = self._tokenizer
            model = _codec.add_tokens(tok.model_bytes, texts, False)
            self._tokenizer = Tokenizer(model, encoding=tok.encoding)
            self._ids, self._names = self._token_names()
            self.init_kwargs["model_sha256"] = self._tokenizer.sha256
        super()._add_tokens(list(new_tokens or ()), special_tokens=special_tokens)  # type: ignore[arg-type]
        return len(texts)

    def _is_special(self, id: int) -> bool:
        return id == self._tokenizer.oov_id or id in self._tokenizer.special_tokens.values()

    # --- batches without a per-token step ---------------------------------

    def _encode_plus(  # type: ignore[override]  # the two bases differ; this is PythonBackend's
        self,
        text: str | list[str] | list[int],
        text_pair: str | list[str] | list[int] | None = None,
        add_special_tokens: bool = True,
        padding_strategy: PaddingStrategy = PaddingStrategy.DO_NOT_PAD,
        truncation_strategy: TruncationStrategy = TruncationStrategy.DO_NOT_TRUNCATE,
        max_length: int | None = None,
        stride: int = 0,
        is_split_into_words: bool = False,
        pad_to_multiple_of: int | None = None,
        padding_side: str | None = None,
        return_tensors: str | TensorType | None = None,
        return_token_type_ids: bool | None = None,
        return_attention_mask: bool | None = None,
        return_overflowing_tokens: bool = False,
        return_special_tokens_mask: bool = False,
        return_length: bool = False,
        verbose: bool = True,
        **kwargs: Any,
    ) -> BatchEncoding:
        # transformers passes these two whether set or not.
        return_offsets_mapping = bool(kwargs.pop("return_offsets_mapping", False))
        split_special_tokens = bool(kwargs.pop("split_special_tokens", False))
        single = isinstance(text, str)
        batched = (
            isinstance(text, (list, tuple)) and bool(text) and all(isinstance(t, str) for t in text)
        )
        padding = padding_strategy != PaddingStrategy.DO_NOT_PAD
        simple = (
            (single or batched)
            and text_pair is None
            and not is_split_into_words
            and not stride
            and not return_overflowing_tokens
            and not return_special_tokens_mask
            and not return_token_type_ids
            and not (
                return_offsets_mapping and add_special_tokens and self.num_special_tokens_to_add()
            )
            and not kwargs
            and truncation_strategy != TruncationStrategy.ONLY_SECOND
            and not (padding and self.pad_token_id is None)
        )
        if not simple:
            return super()._encode_plus(
                text,
                text_pair=text_pair,
                add_special_tokens=add_special_tokens,
                padding_strategy=padding_strategy,
                truncation_strategy=truncation_strategy,
                max_length=max_length,
                stride=stride,
                is_split_into_words=is_split_into_words,
                pad_to_multiple_of=pad_to_multiple_of,
                padding_side=padding_side,
                return_tensors=return_tensors,
                return_token_type_ids=return_token_type_ids,
                return_attention_mask=return_attention_mask,
                return_overflowing_tokens=return_overflowing_tokens,
                return_special_tokens_mask=return_special_tokens_mask,
                return_offsets_mapping=return_offsets_mapping,
                return_length=return_length,
                verbose=verbose,
                split_special_tokens=split_special_tokens,
                **kwargs,
            )

        texts: list[str] = [text] if isinstance(text, str) else text  # type: ignore[assignment]
        offsets: list[list[tuple[int, int]]] = []
        if return_offsets_mapping:
            split = split_special_tokens or bool(getattr(self, "split_special_tokens", False))
            allowed: Any = frozenset() if split else "all"
            found = [self._tokenizer.encode_with_offsets(t, allowed_special=allowed) for t in texts]
            rows = [ids for ids, _ in found]
            offsets = [spans for _, spans in found]
        else:
            rows = self._encode_texts(texts, split_special_tokens)
        extra = self.num_special_tokens_to_add() if add_special_tokens else 0
        if truncation_strategy != TruncationStrategy.DO_NOT_TRUNCATE and max_length is not None:
            keep = max(max_length - extra, 0)
            rows = [_truncated(r, keep, self.truncation_side) for r in rows]
            offsets = [_truncated(o, keep, self.truncation_side) for o in offsets]
        if extra:
            rows = [self.build_inputs_with_special_tokens(r) for r in rows]
        mask = (
            return_attention_mask
            if return_attention_mask is not None
            else ("attention_mask" in self.model_input_names)
        )
        data: dict[str, Any] = {}
        if padding:
            data = self._padded(
                rows,
                padding_strategy,
                max_length,
                pad_to_multiple_of,
                padding_side or self.padding_side,
                mask,
                numpy_arrays=return_tensors == "np",
            )
        else:
            data["input_ids"] = rows
            if mask:
                data["attention_mask"] = [[1] * len(r) for r in rows]
        if return_offsets_mapping:
            widths = [len(r) for r in data["input_ids"]]
            data["offset_mapping"] = _padded_offsets(
                offsets, widths, padding_side or self.padding_side
            )
        if return_length:
            data["length"] = [len(r) for r in rows]
        if single:
            data = {k: v[0] for k, v in data.items()}
        return BatchEncoding(data, tensor_type=return_tensors, prepend_batch_axis=single)

    def _padded(
        self,
        rows: list[list[int]],
        strategy: PaddingStrategy,
        max_length: int | None,
        multiple: int | None,
        side: str,
        mask: bool,
        numpy_arrays: bool,
    ) -> dict[str, Any]:
        """Rows padded to the longest or to max_length (rounded up to a
        multiple), as pad() pads them: a longer row stays as it is."""
        longest = max(len(r) for r in rows)
        width = max_length if strategy == PaddingStrategy.MAX_LENGTH and max_length else longest
        if multiple and width % multiple:
            width += multiple - width % multiple
        pad = self.pad_token_id
        left = side == "left"
        if not numpy_arrays or longest > width:
            ids, masks = _codec.padded_lists(rows, width, pad, left)
            return {"input_ids": ids, "attention_mask": masks} if mask else {"input_ids": ids}
        ids_matrix = numpy.full((len(rows), width), pad, dtype=numpy.int64)
        masks_matrix = numpy.zeros((len(rows), width), dtype=numpy.int64) if mask else None
        _codec.fill_padded(
            rows,
            ids_matrix.data,
            None if masks_matrix is None else masks_matrix.data,
            left,
        )
        if masks_matrix is None:
            return {"input_ids": ids_matrix}
        return {"input_ids": ids_matrix, "attention_mask": masks_matrix}


def _truncated(row: list[Any], keep: int, side: str) -> list[Any]:
    if len(row) <= keep:
        return row
    return row[len(row) - keep :] if side == "left" else row[:keep]


def _padded_offsets(
    rows: list[list[tuple[int, int]]], widths: list[int], side: str
) -> list[list[tuple[int, int]]]:
    """Each row of offsets with (0, 0) for every pad id, as fast tokenizers
    give them."""
    out = []
    for row, width in zip(rows, widths):
        gap = [(0, 0)] * (width - len(row))
        out.append(gap + row if side == "left" else row + gap)
    return out


def register() -> None:
    """Lets `AutoTokenizer.from_pretrained` load a folder saved by
    `TavrelTokenizer.save_pretrained`. Done when this module is imported."""
    AutoConfig.register(TavrelConfig.model_type, TavrelConfig, exist_ok=True)
    AutoTokenizer.register(  # type: ignore[no-untyped-call]
        TavrelConfig, tokenizer_class=TavrelTokenizer, exist_ok=True
    )


register()
