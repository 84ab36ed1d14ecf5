/*
** Download of a proxy auto-configuration script with libcurl. The script
** is always fetched directly: no proxy from the environment or elsewhere is
** used, since the proxy to use is what the script is about to decide.
*/
#include "ProxyScriptInternal.h"

#include <curl/curl.h>

#include <mutex>

namespace proxyscript {

namespace {

struct Sink {
    std::string *text;
    bool tooLong;
};

size_t writeChunk(char *data, size_t size, size_t count, void *context)
{
    Sink *sink = static_cast<Sink *>(context);
    size_t n = size * count;
    if (sink->text->size() + n > PROXY_AUTO_CONFIG_MAX_SCRIPT) {
        sink->tooLong = true;
        return 0; /* makes curl stop with a write error */
    }
    sink->text->append(data, n);
    return n;
}

} // namespace

bool downloadScript(const char *url, std::string &text)
{
    text.clear();
    if (url == NULL || *url == '\0')
        return false;

    static std::once_flag curlStarted;
    static bool curlReady = false;
    std::call_once(curlStarted, [] { curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!curlReady)
        return false;

    CURL *curl = curl_easy_init();
    if (curl == NULL)
        return false;
    Sink sink = {&text, false};
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "CorvaneLink");
    /* An empty proxy switches off every proxy, including the environment's. */
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)PROXY_AUTO_CONFIG_MAX_SCRIPT);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || sink.tooLong) {
        text.clear();
        return false;
    }
    return true;
}

} // namespace proxyscript
