// Filled in by the proxy-discovery stage.
