host
function FindProxyForURL(u, h) { var s = "x"; while (true) s += s; }