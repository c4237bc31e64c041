host
var FindProxyForURL = 5;