"""What TavrelTokenizer.save_pretrained writes beside the model file: the
small module that `auto_map` names, and the ChatML template."""

from __future__ import annotations

import os
import tempfile

# Saved beside the model: the module `auto_map` names, which only imports
# this installed adapter.
LOADER_MODULE = "tavrel_tokenizer"
LOADER_SOURCE = '''"""Loads a tavrel tokenizer saved by TavrelTokenizer.save_pretrained: the
class is that of the installed package tavrel (pip install "tavrel[hf]")."""

from tavrel_corpus.hf import TavrelTokenizer

__all__ = ["TavrelTokenizer"]
'''
AUTO_MAP = {"AutoTokenizer": [f"{LOADER_MODULE}.TavrelTokenizer", None]}
# ChatML, the template of a model whose special tokens include its markers.
CHATML_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def write_whole(path: str, data: bytes) -> None:
    """Writes the file whole or not at all: a temporary file beside it,
    renamed over it."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".tavrel-")
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
