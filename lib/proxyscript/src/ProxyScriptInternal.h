/*
** Internal interfaces shared by the sources of the proxy script evaluator.
*/
#ifndef CORVANE_PROXYSCRIPT_INTERNAL_H
#define CORVANE_PROXYSCRIPT_INTERNAL_H

#include "proxyscript/ProxyAutoConfig.h"

#include <string>

namespace proxyscript {

/* Fetches url (http, https or file) directly into text, at most
** PROXY_AUTO_CONFIG_MAX_SCRIPT bytes. False (and text empty) when the
** download fails, the server answers with an error status or the script
** is too long. */
bool downloadScript(const char *url, std::string &text);

/* The call expression FindProxyForURL("first","second") with both
** arguments escaped as JavaScript string literal contents. */
std::string buildCallExpression(const char *first, const char *second);

/* True when text is well-formed UTF-8. */
bool isUtf8(const std::string &text);

} // namespace proxyscript

#endif
