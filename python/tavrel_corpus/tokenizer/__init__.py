"""Model files and what model code uses: `Tokenizer`, special and byte
tokens, and the files the transformers adapter saves beside a model."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .encodings import Encoding
    from .tokenizer import Tokenizer

__all__ = ["Encoding", "Tokenizer"]


# Loaded on first use, as the package's own names are: the command imports
# model.py and tokens.py without the tokenizer's surface.
def __getattr__(name: str) -> Any:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from . import tokenizer

    return getattr(tokenizer, name)
