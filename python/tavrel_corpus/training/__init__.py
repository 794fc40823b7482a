"""`tavrel-corpus train`: the training text, the training run in a child
process, and what the run reports."""
