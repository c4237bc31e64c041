# Client credentials: target tlscreds (filled in by the credentials work).
