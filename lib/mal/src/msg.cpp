/*
** Status texts of a MAL exchange, by status number.
**
** The help-site address comes from the build (CORVANE_HELP_SITE) and is
** joined to every error text here, at compile time.
*/
#include "mal/AGMsg.h"

#ifndef CORVANE_HELP_SITE
#error "CORVANE_HELP_SITE (the help-site address) must be given by the build"
#endif

// Maps status numbers to fixed English texts through one constant table that AGGetMsg scans from
// the top. Progress texts stand alone, while the error texts pass through the macro, which relies
// on the joining of adjacent string literals, so both its argument and CORVANE_HELP_SITE have to
// be literals. The pointers handed out refer to static storage, so callers must not free or change
// them.
#define AG_ERROR_TEXT(words) words " " CORVANE_HELP_SITE

namespace {

struct StatusText {
    int32_t number;
    const char *text;
};

// The scan does not depend on the order of the entries, and the numbers have gaps, such as 5462.
// Each error text repeats its own number in words, so the two have to be changed together.
const StatusText kTexts[] = {
    {5450, "Starting"},
    {5451, "Retrying"},
    {5452, "Looking up server"},
    {5453, AG_ERROR_TEXT("Error (5453): Corvane was unable to resolve the server name. Please try again later, or visit")},
    {5454, "Connecting"},
    {5455, AG_ERROR_TEXT("Error (5455): Corvane was unable to connect to the server. Please try again later, or visit")},
    {5456, "Canceling"},
    {5457, "Disconnecting"},
    {5458, AG_ERROR_TEXT("Error (5458): The server unexpectedly closed the connection. Please try again later, or visit")},
    {5459, AG_ERROR_TEXT("Error (5459): An unknown network error has occurred. Please try again later, or visit")},
    {5460, "Sending data"},
    {5461, AG_ERROR_TEXT("Error (5461): Corvane was unable to send data to the server. Please try again later, or visit")},
    {5463, AG_ERROR_TEXT("Error (5463): Corvane encountered an error reading from the server. Please try again later, or visit")},
    {5470, AG_ERROR_TEXT("Error (5470): Corvane was unable to resolve the server name. Please try again later, or visit")},
    {5471, AG_ERROR_TEXT("Error (5471): The server did not respond to the connect request. Please try again later, or visit")},
    {5472, AG_ERROR_TEXT("Error (5472): Corvane was unable to connect to the proxy server. Please try again later, or visit")},
    {5477, AG_ERROR_TEXT("Error (5477): Corvane encountered an error resolving the proxy host. Please try again later, or visit")},
    {5478, AG_ERROR_TEXT("Error (5478): Corvane encountered an error resolving the proxy server. Please try again later, or visit")},
    {5479, AG_ERROR_TEXT("Error (5479): Corvane encountered an error with the proxy authentication. Please try again later, or visit")},
    {5480, AG_ERROR_TEXT("Error (5480): The version of the client is incompatible with the current version of the server. Please try again later, or visit")},
    {5481, AG_ERROR_TEXT("Error (5481): The server is experiencing problems at this time. Please try again later, or visit")},
    {5482, AG_ERROR_TEXT("Error (5482): Corvane encountered an error reading from the device. Please try again later, or visit")},
    {5483, AG_ERROR_TEXT("Error (5483): Corvane appears to be corrupt. Please try again later, or visit")},
};

} // namespace

const char *AGGetMsg(int32_t number)
{
    /* 401 without a possible retry is reported to the user as the proxy
    ** authentication failure. */
    if (number == AG_ERR_HTTP_AUTH)
        number = AG_ERR_PROXY_AUTH;
    // The first match wins, so a second entry with the same number would not be reached.
    for (const StatusText &t : kTexts)
        if (t.number == number)
            return t.text;
    // A number without an entry, 5462 for instance, gives null, which the caller has to check
    // before using the text.
    return nullptr;
}

const char *AGHelpSiteAddress(void)
{
    // The same literal that ends the error texts, so both show one address.
    return CORVANE_HELP_SITE;
}
