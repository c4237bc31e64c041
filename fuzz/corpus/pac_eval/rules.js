www.example.test
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".local")) return "DIRECT";
  if (shExpMatch(host, "*.example.*") && isResolvable(host)) return "PROXY 127.0.0.1:3128; DIRECT";
  if (isInNet(dnsResolve(host), "127.0.0.0", "255.0.0.0")) return "DIRECT";
  if (weekdayRange("MON", "FRI") && timeRange(8, 18) && dateRange("JAN", "DEC")) return "PROXY p:1";
  return "PROXY " + myIpAddress() + ":8080; SOCKS s:1080";
}
