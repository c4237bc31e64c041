host
syntax error (