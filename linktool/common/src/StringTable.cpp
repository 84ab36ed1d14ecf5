/*
** The string table. Each feature keeps its texts in strings/<feature>.inc
** as {id, "text"} rows; this file joins them and completes the texts that
** end in the help-site address.
*/
#include "linktool/LinkStrings.h"

#include <map>
#include <string>

#include "mal/AGMsg.h"

namespace {

struct Row {
    int32_t id;
    const char *text;
};

const Row kRows[] = {
#include "strings/program.inc"
#include "strings/servers.inc"
#include "strings/connection.inc"
#include "strings/proxy.inc"
#include "strings/documents.inc"
};

// Texts that end in the help site: 1086 ("... at " + site + "."), 1088,
// 1085 and 61 ("... visit " + site).
const std::map<int32_t, std::string> &table() {
    static const std::map<int32_t, std::string> rows = [] {
        std::map<int32_t, std::string> m;
        for (const Row &r : kRows) m.emplace(r.id, r.text);
        const char *site = AGHelpSiteAddress();
        if (auto it = m.find(1086); it != m.end()) it->second += std::string(site) + ".";
        if (auto it = m.find(1088); it != m.end()) it->second += site;
        if (auto it = m.find(1085); it != m.end()) it->second += site;
        if (auto it = m.find(61); it != m.end()) it->second += site;
        return m;
    }();
    return rows;
}

}  // namespace

extern "C" const char *LinkString(int32_t id) {
    auto it = table().find(id);
    return it == table().end() ? nullptr : it->second.c_str();
}

QString linkString(int32_t id) {
    const char *text = LinkString(id);
    return text ? QString::fromLatin1(text) : QString();
}
