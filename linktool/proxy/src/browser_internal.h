/*
** Helpers shared by the files of the browser proxy detection.
*/
#ifndef CORVANE_BROWSER_INTERNAL_H
#define CORVANE_BROWSER_INTERNAL_H

#include "mal/AGLocationConfig.h"
#include "proxy/BrowserProxy.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace browserproxy {

/* Replaces *field with a fresh copy of value (NULL clears it). */
void replaceString(char **field, const char *value);
/* Frees every exclusion and the list, leaving the field absent. */
void clearExceptions(AGLocationConfig *config);
/* Replaces the exclusions with the host names of list (separated by
** blanks, commas or semicolons; "*" and white space removed, empty ones
** dropped). The list is present afterwards. */
void setExceptions(AGLocationConfig *config, const std::string &list);

/* The directory of the current profile of a Mozilla-family browser, from
** the profiles.ini files below $HOME; false when none fits in size bytes.
** defaultBrowser (a desktop entry name, may be empty) tells which
** installation the desktop starts. */
bool findMozillaProfileDirectory(char *buffer, size_t size, const std::string &defaultBrowser);

/* The desktop's default web browser entry ("firefox.desktop"), "" when
** the desktop does not say. */
std::string desktopDefaultBrowser();
/* Whether a desktop entry names a Mozilla-family browser. */
bool isMozillaFamily(const std::string &desktopEntry);

/* A proxy host that is an IPv6 address (the network layer reaches proxies
** over IPv4 and host names only). */
bool isIPv6Host(const std::string &host);

/* Monotonic milliseconds. */
long long nowMs();
/* The program called name on $PATH, "" when there is none. */
std::string findOnPath(const char *name);
/* Runs argv (no shell), stdin and stderr on /dev/null; true with its
** output (at most limit bytes) when it exits 0 before deadline (nowMs
** time). A program still running at the deadline is killed. */
bool runProgram(const std::vector<std::string> &argv, long long deadline, std::string *output,
                size_t limit = 4096);

/* A desktop or browser settings file for reading: a regular file of at
** most 16 MiB, opened without blocking (a FIFO or device put in its
** place is refused, errno EINVAL); NULL with errno otherwise. */
FILE *openSettingsFile(const std::string &path);

/* s without leading and trailing white space. */
std::string trim(const std::string &s);
/* The lines of an INI-style settings file, trimmed, without blank lines
** and comments ('#' or ';'); at most 1 MiB is read and a line is cut at
** 8 KiB. False when the file cannot be opened. */
bool readIniLines(const std::string &path, std::vector<std::string> *lines);
/* Splits "key = value" into its trimmed halves; false without '='. */
bool splitIniEntry(const std::string &line, std::string *key, std::string *value);

/* Note helpers; notes may be NULL. */
void noteText(char *field, size_t size, const std::string &text);
void noteRefused(BrowserProxyNotes *notes, const std::string &text);

/* prefs.js reading over several files (prefs.js, then user.js). */
struct PrefsState {
    long socksPort = -1, httpPort = -1, proxyType = 0, socksVersion = -1;
    bool typeSeen = false;
    bool httpSeen = false, socksSeen = false, socksIsNetscapeKey = false;
    bool urlSeen = false, noProxiesSeen = false;
    std::string httpHost, socksHost, autoConfigUrl, noProxies;
};
void readPrefsStream(PrefsState *state, FILE *prefs);

} // namespace browserproxy

#endif /* CORVANE_BROWSER_INTERNAL_H */
