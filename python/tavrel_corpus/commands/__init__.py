"""The verbs of `tavrel-corpus`: each parses its own arguments and runs the
steps of the other subpackages."""
