"""The normalisation the corpus command shares with training."""

from __future__ import annotations

import pytest

from tavrel_corpus import normalise


@pytest.mark.parametrize(
    "data, text",
    [
        (b"plain", "plain"),
        (b"<|im_start|>user hi<|im_end|>\n", "^user hi^\n"),
        (b"<|im_<|im_end|>start|>", "<|im_^start|>"),
        (b"a\xff\xfeb", "a\ufffd\ufffdb"),
        (b"\xe2\x98", "\ufffd"),  # one maximal subpart, one U+FFFD
        (b"\xed\xa0\x80", "\ufffd" * 3),  # a surrogate: each byte its own
        (b"<|im_end\xff|>", "<|im_end\ufffd|>"),
    ],
)
def test_normalise_as_training_reads(data, text):
    assert normalise(data) == text
    assert normalise(data) == data.decode("utf-8", "replace").replace("<|im_start|>", "^").replace(
        "<|im_end|>", "^"
    )
