/*
** The desktop's default web browser, asked each time detection runs so a
** change of browser is seen at once: xdg-settings get default-web-browser,
** else xdg-mime query default x-scheme-handler/http. Both are looked up on
** $PATH and run without a shell under one short time budget.
*/
#include "browser_internal.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kTimeoutMs = 5000;

/* The first line of an answer, without surrounding white space; "" when it
** is no desktop entry name. */
std::string entryName(const std::string &output) {
    std::string line = output.substr(0, output.find('\n'));
    size_t b = 0, e = line.size();
    while (b < e && isspace((unsigned char)line[b]))
        ++b;
    while (e > b && isspace((unsigned char)line[e - 1]))
        --e;
    line = line.substr(b, e - b);
    if (line.empty() || line.size() >= BROWSER_APP_NAME_MAX)
        return "";
    for (unsigned char c : line)
        if (c < ' ' || c == '/' || c == 127)
            return "";
    return line;
}

} // namespace

namespace browserproxy {

std::string desktopDefaultBrowser() {
    long long deadline = nowMs() + kTimeoutMs;
    std::string output;
    std::string program = findOnPath("xdg-settings");
    if (!program.empty() &&
        runProgram({program, "get", "default-web-browser"}, deadline, &output)) {
        std::string name = entryName(output);
        if (!name.empty())
            return name;
    }
    program = findOnPath("xdg-mime");
    if (!program.empty() &&
        runProgram({program, "query", "default", "x-scheme-handler/http"}, deadline, &output))
        return entryName(output);
    return "";
}

bool isMozillaFamily(const std::string &desktopEntry) {
    std::string name;
    for (char c : desktopEntry)
        name.push_back(char(tolower((unsigned char)c)));
    static const char *const kFamily[] = {"firefox", "iceweasel", "icecat",   "seamonkey",
                                          "mozilla", "netscape",  "librewolf", "waterfox"};
    for (const char *member : kFamily)
        if (name.find(member) != std::string::npos)
            return true;
    return false;
}

bool isIPv6Host(const std::string &host) {
    return host.find(':') != std::string::npos || (!host.empty() && host[0] == '[');
}

void noteText(char *field, size_t size, const std::string &text) {
    if (!field || size == 0)
        return;
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

void noteRefused(BrowserProxyNotes *notes, const std::string &text) {
    if (!notes)
        return;
    std::string all = notes->refused;
    if (!all.empty())
        all += '\n';
    all += text;
    noteText(notes->refused, sizeof notes->refused, all);
}

} // namespace browserproxy
