// Filled in by the local-proxy stage.
