/*
** The texts the proxy front ends build from the location record: the
** exception list as one line and back, and the wizard's summary of the
** settings it found.
*/
#include "proxydialogs/ProxyDialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linktool/LinkStrings.h"
#include "mal/AGArray.h"

namespace {

// The carriage return is not a separator here. isWhite() strips it from the finished word instead,
// so "x\r\ny" still gives x and y.
const char *const kSeparators = "\n ;,\t";

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The record owns both the list and its strings. The pointer is cleared afterwards, so a second
// call finds nothing to free.
void freeExceptions(AGLocationConfig *config) {
    AGArray *list = config->proxyExceptions;
    if (!list) return;
    for (int32_t i = list->count - 1; i >= 0; --i) free(list->elements[i]);
    AGArrayFree(list);
    config->proxyExceptions = nullptr;
}

// One line of the summary: a string-table format with one %s and one %d.
std::string formatHostPort(int32_t id, const char *host, int port) {
    const char *format = LinkString(id);
    if (!format) return std::string();
    // The first call only measures. The buffer has one byte more for the terminating zero, and the
    // resize below cuts that byte off again.
    int length = snprintf(nullptr, 0, format, host ? host : "", port);
    if (length < 0) return std::string();
    std::string text(size_t(length) + 1, '\0');
    snprintf(text.data(), text.size(), format, host ? host : "", port);
    text.resize(size_t(length));
    return text;
}

}  // namespace

QByteArray ProxyExceptionsText(const AGLocationConfig *config) {
    QByteArray text;
    if (!config || !config->proxyExceptions) return text;
    const AGArray *list = config->proxyExceptions;
    bool first = true;
    for (int32_t i = 0; i < list->count; ++i) {
        const char *entry = static_cast<const char *>(list->elements[i]);
        if (!entry) continue;
        // A flag and not the index decides on the separator, because null entries are skipped: a
        // null first entry must not leave a leading "; ".
        if (!first) text += "; ";
        text += entry;
        first = false;
    }
    return text;
}

void SetProxyExceptionsFromText(AGLocationConfig *config, const QByteArray &text) {
    if (!config) return;
    freeExceptions(config);
    config->proxyExceptions = AGArrayNew(AG_ELEMENTS_POINTERS, 1);
    std::string word;
    // Ends the current word: white space and asterisks are dropped, and a word with nothing left
    // is not stored. In "b, *.c" the comma ends b, the space ends an empty word, and *.c is kept
    // as .c.
    auto keep = [&] {
        std::string cleaned;
        for (char c : word)
            if (!isWhite(c) && c != '*') cleaned.push_back(c);
        word.clear();
        if (cleaned.empty() || !config->proxyExceptions) return;
        if (char *copy = strdup(cleaned.c_str())) AGArrayAppend(config->proxyExceptions, copy);
    };
    for (char c : text) {
        if (c == '\0') break;  // an edit's text ends at its first zero
        // strchr() also finds the zero that ends kSeparators, so the test for zero has to come
        // first.
        if (strchr(kSeparators, c))
            keep();
        else
            word.push_back(c);
    }
    // The last word has no separator after it, so it is stored here.
    keep();
}

QString ProxySummaryText(const AGLocationConfig *config) {
    if (!config) return QString();
    std::string text;
    switch (config->source) {
    case AG_LOCATION_SOURCE_IE: text += LinkString(5); break;
    case AG_LOCATION_SOURCE_NETSCAPE: text += LinkString(6); break;
    case AG_LOCATION_SOURCE_FAILED: text += LinkString(7); break;
    default: break;
    }
    if (config->useHttpProxy)
        text += formatHostPort(8, config->httpProxyHost, config->httpProxyPort);
    else
        text += LinkString(9);
    if (config->useSocksProxy)
        text += formatHostPort(10, config->socksProxyHost, config->socksProxyPort);
    else
        text += LinkString(11);
    QByteArray exceptions = ProxyExceptionsText(config);
    if (!exceptions.isEmpty()) {
        text += LinkString(12);
        text += exceptions.toStdString();
        text += "\r\n\r\n";
    }
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}
