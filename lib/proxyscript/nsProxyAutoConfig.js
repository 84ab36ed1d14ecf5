/*
 * Corvane proxy auto-configuration support script.
 *
 * Defines the functions that proxy auto-configuration scripts expect from
 * their host. Corvane runs the scripts without access to the network or the
 * rest of the system, so the functions that would need name resolution work
 * on literal addresses only: a host given as a dotted IPv4 address resolves
 * to itself, any other name does not resolve.
 *
 * Installed beside the programs in the installation ("Home") directory.
 */

var __pacDays = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
var __pacMonths = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];

/* The numeric value of a dotted IPv4 address, or null. */
function __pacAddressValue(text) {
    var parts = String(text).split(".");
    if (parts.length != 4)
        return null;
    var value = 0;
    for (var i = 0; i < 4; i++) {
        if (!/^[0-9]{1,3}$/.test(parts[i]))
            return null;
        var n = parseInt(parts[i], 10);
        if (n > 255)
            return null;
        value = value * 256 + n;
    }
    return value;
}

function isPlainHostName(host) {
    return String(host).indexOf(".") < 0;
}

function dnsDomainIs(host, domain) {
    host = String(host).toLowerCase();
    domain = String(domain).toLowerCase();
    return host.length >= domain.length &&
           host.substring(host.length - domain.length) == domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host).toLowerCase();
    hostdom = String(hostdom).toLowerCase();
    if (host == hostdom)
        return true;
    return isPlainHostName(host) && hostdom.indexOf(host + ".") == 0;
}

function dnsResolve(host) {
    host = String(host);
    return __pacAddressValue(host) === null ? null : host;
}

function isResolvable(host) {
    return dnsResolve(host) !== null;
}

function isInNet(host, pattern, mask) {
    var address = dnsResolve(host);
    if (address === null)
        return false;
    var a = __pacAddressValue(address);
    var p = __pacAddressValue(pattern);
    var m = __pacAddressValue(mask);
    if (p === null || m === null)
        return false;
    /* Compare octet by octet: the values exceed the 32-bit range of the
     * bitwise operators when taken whole. */
    for (var shift = 16777216; shift >= 1; shift /= 256) {
        var ao = Math.floor(a / shift) % 256;
        var po = Math.floor(p / shift) % 256;
        var mo = Math.floor(m / shift) % 256;
        if ((ao & mo) != (po & mo))
            return false;
    }
    return true;
}

function myIpAddress() {
    return "127.0.0.1";
}

function dnsDomainLevels(host) {
    return String(host).split(".").length - 1;
}

/* Shell expression match: '*' matches any run of characters, '?' any one
 * character, everything else itself. Greedy with one remembered star, so
 * the work stays proportional to the product of the lengths. */
function shExpMatch(str, shexp) {
    str = String(str);
    shexp = String(shexp);
    var s = 0, p = 0, starP = -1, starS = 0;
    while (s < str.length) {
        /* A '*' in the pattern is always a wildcard, also where the text
         * holds a '*' itself. */
        if (p < shexp.length && shexp.charAt(p) == "*") {
            starP = p++;
            starS = s;
        } else if (p < shexp.length && (shexp.charAt(p) == "?" || shexp.charAt(p) == str.charAt(s))) {
            s++;
            p++;
        } else if (starP >= 0) {
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (p < shexp.length && shexp.charAt(p) == "*")
        p++;
    return p == shexp.length;
}

/* Splits off a trailing "GMT" argument: returns {args, gmt}. */
function __pacArguments(list) {
    var args = Array.prototype.slice.call(list);
    var gmt = false;
    if (args.length > 0 && String(args[args.length - 1]).toUpperCase() == "GMT") {
        gmt = true;
        args.pop();
    }
    return { args: args, gmt: gmt };
}

/* True when value lies in [low, high]; a range whose end is before its
 * start wraps around (FRI to MON, NOV to FEB, 22 to 6 o'clock). */
function __pacInRange(value, low, high) {
    if (low <= high)
        return value >= low && value <= high;
    return value >= low || value <= high;
}

function weekdayRange() {
    var a = __pacArguments(arguments);
    if (a.args.length < 1 || a.args.length > 2)
        return false;
    var first = __pacDays.indexOf(String(a.args[0]).toUpperCase());
    var last = a.args.length == 2 ? __pacDays.indexOf(String(a.args[1]).toUpperCase()) : first;
    if (first < 0 || last < 0)
        return false;
    var now = new Date();
    var today = a.gmt ? now.getUTCDay() : now.getDay();
    return __pacInRange(today, first, last);
}

/* One dateRange argument: {kind: "day"|"month"|"year", value}. */
function __pacDatePart(arg) {
    if (typeof arg == "number" || /^[0-9]+$/.test(String(arg))) {
        var n = parseInt(arg, 10);
        if (n >= 1 && n <= 31)
            return { kind: "day", value: n };
        if (n >= 1000)
            return { kind: "year", value: n };
        return null;
    }
    var m = __pacMonths.indexOf(String(arg).toUpperCase());
    return m < 0 ? null : { kind: "month", value: m };
}

function dateRange() {
    var a = __pacArguments(arguments);
    var parts = [];
    for (var i = 0; i < a.args.length; i++) {
        var part = __pacDatePart(a.args[i]);
        if (part === null)
            return false;
        parts.push(part);
    }
    var n = parts.length;
    if (n < 1 || n > 6)
        return false;
    var start, end;
    if (n == 1) {
        start = end = parts;
    } else {
        if (n % 2 != 0)
            return false;
        start = parts.slice(0, n / 2);
        end = parts.slice(n / 2);
    }
    /* Both halves name the same fields, in the order day, month, year. */
    var order = { day: 0, month: 1, year: 2 };
    for (var j = 0; j < start.length; j++) {
        if (start[j].kind != end[j].kind)
            return false;
        if (j > 0 && order[start[j].kind] <= order[start[j - 1].kind])
            return false;
    }
    var now = new Date();
    var current = {
        day: a.gmt ? now.getUTCDate() : now.getDate(),
        month: a.gmt ? now.getUTCMonth() : now.getMonth(),
        year: a.gmt ? now.getUTCFullYear() : now.getFullYear()
    };
    /* Compose comparable numbers from the named fields, the most
     * significant (the last named) first. */
    var nowKey = 0, low = 0, high = 0;
    for (var r = start.length - 1; r >= 0; r--) {
        nowKey = nowKey * 10000 + current[start[r].kind];
        low = low * 10000 + start[r].value;
        high = high * 10000 + end[r].value;
    }
    var hasYear = start[start.length - 1].kind == "year";
    /* Ranges without a year wrap around the year end (NOV to FEB). */
    if (hasYear)
        return nowKey >= low && nowKey <= high;
    return __pacInRange(nowKey, low, high);
}

function timeRange() {
    var a = __pacArguments(arguments);
    var v = [];
    for (var i = 0; i < a.args.length; i++) {
        var n = parseInt(a.args[i], 10);
        if (isNaN(n))
            return false;
        v.push(n);
    }
    var now = new Date();
    var h = a.gmt ? now.getUTCHours() : now.getHours();
    var m = a.gmt ? now.getUTCMinutes() : now.getMinutes();
    var s = a.gmt ? now.getUTCSeconds() : now.getSeconds();
    var current, low, high;
    switch (v.length) {
    case 1:
        return h == v[0];
    case 2:
        /* Whole hours, the end hour excluded: 12 to 13 is noon to 1 pm. */
        current = h;
        low = v[0];
        high = v[1] - 1;
        if (high < 0)
            high = 23;
        break;
    case 4:
        current = h * 60 + m;
        low = v[0] * 60 + v[1];
        high = v[2] * 60 + v[3];
        break;
    case 6:
        current = (h * 60 + m) * 60 + s;
        low = (v[0] * 60 + v[1]) * 60 + v[2];
        high = (v[3] * 60 + v[4]) * 60 + v[5];
        break;
    default:
        return false;
    }
    return __pacInRange(current, low, high);
}
