"""From documents to written ids: pieces are planned, encoded by workers
(processes or a Dask cluster), and written in order or reordered."""
