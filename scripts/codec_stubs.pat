# Patterns for nanobind's stubgen over tavrel_corpus._codec (scripts/codec_stubs.sh):
# the types stubgen cannot tell from a value.
tavrel_corpus._codec.chat_markers$:
    chat_markers: tuple[str, str]
