fe80::1
function FindProxyForURLEx(url, host) { return "DIRECT"; }
function FindProxyForURL(url, host) {
  var a = dnsResolveEx(host + ".test").split(";");
  if (isInNetEx(a[0], "127.0.0.0/8")) return sortIpAddressList("::1;10.0.0.1;127.0.0.1");
  return dnsDomainLevels(host) + convert_addr("10.1.2.3") + /a+b/.test(host) + JSON.stringify({h: host});
}
