host
function FindProxyForURL(u, h) { for(;;){} }