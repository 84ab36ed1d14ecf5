// A corporate proxy script of the usual shape: local names and the
// intranet go direct, a few sites through a second proxy, the rest
// through the main proxy with a fallback.
function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".corp.example.com") ||
        localHostOrDomainIs(host, "intranet.example.com"))
        return "DIRECT";
    if (shExpMatch(host, "10.*") || shExpMatch(host, "192.168.*") || shExpMatch(host, "127.*"))
        return "DIRECT";
    var special = ["*.bank.example.net", "*.payroll.example.org", "updates.*.example.com"];
    for (var i = 0; i < special.length; i++)
        if (shExpMatch(host, special[i]))
            return "PROXY secure-proxy.example.com:8443";
    if (url.substring(0, 4) == "ftp:")
        return "PROXY ftp-proxy.example.com:2121";
    return "PROXY proxy.example.com:3128; PROXY backup-proxy.example.com:3128; DIRECT";
}
