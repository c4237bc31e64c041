# TLS tunnel: target tlstunnel (filled in by the tunnel work).
