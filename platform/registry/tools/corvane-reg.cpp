/*
** corvane-reg: the command-line tool of the registry stand-in, for
** installers, users and tests. It follows the usual registry tool:
** query, add, delete, export and import of keys and values, with key names
** such as HKCU\Software\Corvane. Exports use the ".reg" text form
** ("Windows Registry Editor Version 5.00"), which import reads back.
*/
#include "registry/Registry.h"

#include "corvane/CommandLine.h"
#include "corvane/InstallLayout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The key in the last line has its backslashes doubled for C++ only; the user sees single ones.
const char *const kDescription =
    "Reads and changes the Corvane registry store (see 'corvane-reg store').\n"
    "KEY is a hive followed by a path: HKCU (HKEY_CURRENT_USER), HKLM\n"
    "(HKEY_LOCAL_MACHINE) or HKCR (HKEY_CLASSES_ROOT), e.g. HKCU\\Software\\Corvane.\n"
    "Quote keys in the shell: 'HKCU\\Software\\Corvane'.";

// This text promises behavior that lives elsewhere: findSwitch gives the freedom of case and
// prefix, and fail returns the status 1. Change them together.
const char *const kFooter =
    "Switches are written /v NAME as with the usual registry tool, or -v NAME,\n"
    "in any case (/V, -VE); --v NAME works too. Every word after \"--\" is an\n"
    "argument. /f is accepted for compatibility; nothing is ever asked.\n"
    "Run \"corvane-reg COMMAND --help\" for the details of a command.\n"
    "The store is $CORVANE_REGISTRY, else $CORVANE_CONFIG_DIR/registry.db.\n"
    "Exit status: 0 success, 1 not found or failed, 2 bad usage.";

// The registry tool's switches: /v NAME, /ve, ... (or -v NAME, -ve). The
// command line parser knows them as --v, --ve, ...
struct Switch {
    // The name has no prefix, in lower case; findSwitch adds the rules for prefix and case.
    const char *name;
    // When true, translateSwitches passes the next word on unexamined as this switch's value.
    bool takesValue;
};
// Each name here needs an option of the same name with "--" in main, and takesValue must agree
// with it: add_option for true, add_flag for false. Otherwise translateSwitches would hand the
// parser a word it does not know, or swallow one that is not a value.
const Switch kSwitches[] = {{"v", true}, {"ve", false}, {"va", false}, {"s", false},
                            {"t", true}, {"d", true},   {"f", false}};

// Returns the table entry for a word such as /V or -ve, or null if it is no switch. The result
// points into kSwitches, so it stays valid for the whole run.
const Switch *findSwitch(const std::string &word) {
    // A lone "/" or "-" is not a switch; "-" in particular must survive as the file argument that
    // means standard input or output.
    if (word.size() < 2 || (word[0] != '/' && word[0] != '-')) return nullptr;
    // The whole rest of the word must match, so /tmp is not taken for /t, and --v does not match
    // because its second dash is compared too.
    for (const Switch &s : kSwitches)
        if (strcasecmp(word.c_str() + 1, s.name) == 0) return &s;
    return nullptr;
}

// Writes the switches as the parser knows them (/v and -v as --v). A
// switch's value is taken as it stands, even when it starts with '/' or
// '-' as paths and numbers do. Other words stay as they are: the parser
// takes a word starting with '/' (a path such as /tmp/file.reg) for an
// argument, one starting with '-' for an option, "--" ends the options.
std::vector<std::string> translateSwitches(int argc, char **argv) {
    // The program name and the command word are copied untouched; min covers a call without a
    // command.
    std::vector<std::string> out(argv, argv + std::min(argc, 2));
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            // The "--" itself goes along with the rest, since the parser needs it to see where the
            // options end.
            out.insert(out.end(), argv + i, argv + argc);
            break;
        }
        if (const Switch *s = findSwitch(word)) {
            out.push_back(std::string("--") + s->name);
            // The ++i consumes the value, so in "/d -v" the -v is data and not a switch. If no
            // word follows, only the option is passed on and the missing value is left to the
            // parser.
            if (s->takesValue && i + 1 < argc) out.push_back(argv[++i]);
        } else {
            // "/?" would otherwise count as an argument, because it starts with a slash.
            out.push_back(word == "/?" ? "--help" : word);
        }
    }
    return out;
}

// Error messages name the switches as the user wrote them: /v, not --v.
std::string switchesAsWritten(const std::string &message) {
    std::string out;
    for (size_t i = 0; i < message.size();) {
        // Only a "--" at the start or after a space begins a switch, so dashes inside a word are
        // left alone.
        bool atWord = message.compare(i, 2, "--") == 0 && (i == 0 || message[i - 1] == ' ');
        size_t end = i + 2;
        while (atWord && end < message.size() && std::isalpha(static_cast<unsigned char>(message[end]))) ++end;
        // The name ends at the first character that is not a letter: "--v: text" becomes "/v:
        // text", while "--help" is not in the table and is copied one character at a time.
        if (atWord && findSwitch("/" + message.substr(i + 2, end - i - 2)) != nullptr) {
            out += "/" + message.substr(i + 2, end - i - 2);
            i = end;
        } else {
            out += message[i++];
        }
    }
    return out;
}

// Help shows the switches as they are written: /v NAME.
class SwitchFormatter : public corvane::cli::Formatter {
public:
    std::string make_option_name(const CLI::Option *opt, bool positional) const override {
        // The base class builds the name first; only a result that is exactly "--" plus a known
        // switch is rewritten, so options such as --help keep their form.
        std::string name = corvane::cli::Formatter::make_option_name(opt, positional);
        if (!positional && name.rfind("--", 0) == 0 && findSwitch("/" + name.substr(2)) != nullptr)
            return "/" + name.substr(2);
        return name;
    }
};

// The command being run, for its usage in error messages.
const CLI::App *currentCommand = nullptr;

// Dereferences currentCommand, so it may be called only after main has set it; errors before that
// point go to corvane::cli::usageError directly.
int usageError(const std::string &msg) { return corvane::cli::usageError(*currentCommand, msg); }

// Turns a REG_ERR_ code into text for fail and importLine. Codes without a text of their own are
// shown by number.
std::string errorText(int32_t rc) {
    switch (rc) {
    case REG_ERR_NOT_FOUND: return "the key or value was not found";
    case REG_ERR_ACCESS: return "access denied (the store cannot be written)";
    case REG_ERR_NO_MEMORY: return "out of memory";
    case REG_ERR_INVALID: return "invalid key or value name";
    case REG_ERR_STORE: {
        // The path is allocated for the caller and may be null, hence the test below and the free
        // once the text holds a copy.
        char *path = RegistryStorePath();
        std::string text = std::string("the registry store ") + (path ? path : "") +
                           " is damaged or not a regular file; restore it from a backup, or move it aside and run"
                           " corvane-setup again";
        free(path);
        return text;
    }
    default: return "error " + std::to_string(rc);
    }
}

// Prints the error and returns exit status 1, so that commands can end with "return fail(rc)".
int fail(int32_t rc) {
    // "Not found" from a store that cannot be read would send the user
    // looking for a key that may well be there.
    if (rc == REG_ERR_NOT_FOUND && RegistryCheckStore() == REG_ERR_STORE) rc = REG_ERR_STORE;
    std::cerr << "corvane-reg: " << errorText(rc) << "\n";
    return 1;
}

// The parsed command line, filled by main and only read by the commands.
struct Options {
    // For import this is the file name, because main puts the first argument here whatever the
    // command.
    std::string key;
    bool haveValue = false;  // /v or /ve given
    // An empty name stands for the default value, so /ve needs no flag of its own beyond
    // haveValue.
    std::string value;
    bool allValues = false;  // /va
    bool recursive = false;  // /s
    std::string type = "REG_SZ";
    // Kept apart from data so that /d with an empty string differs from no /d at all.
    bool haveData = false;
    std::string data;
    // The arguments after the first; main lets only export have one, its output file.
    std::vector<std::string> rest;
};

// Returns null for a type without a name here. Such values can exist, since import accepts any
// number in hex(N), so callers with stored types must handle null.
const char *typeName(int32_t t) {
    switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    }
    return nullptr;
}

// The inverse of typeName, ignoring case; -1 for an unknown name. A type added to the list must
// also be named in typeName, as its result is compared without a null check.
int32_t typeFromName(const std::string &s) {
    static const int32_t types[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ};
    for (int32_t t : types) {
        if (strcasecmp(s.c_str(), typeName(t)) == 0) return t;
    }
    return -1;
}

std::string hexBytes(const uint8_t *d, int32_t n, const char *sep) {
    std::string out;
    char buf[4];
    for (int32_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02x", d[i]);
        if (i) out += sep;
        out += buf;
    }
    return out;
}

// Appends the bytes to out and leaves it untouched on failure, since nothing is pushed before all
// digits are checked. Separators are dropped first, so "01,ff" and "01ff" both give the two bytes
// 01 and ff. Text without digits succeeds with no bytes.
bool parseHex(const std::string &s, std::vector<uint8_t> &out) {
    std::string digits;
    for (char c : s) {
        if (c == ',' || c == ' ' || c == '\\' || c == '\n' || c == '\r' || c == '\t') continue;
        if (!isxdigit((unsigned char)c)) return false;
        digits += c;
    }
    // Two digits make a byte, so an odd count cannot be split into bytes.
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    }
    return true;
}

bool isText(const uint8_t *d, int32_t n) {
    // Stored text: its bytes and exactly one terminating NUL at the end.
    if (n == 0) return true;
    // Relies on the test for n == 0 above; without it this would read before the data.
    if (d[n - 1] != 0) return false;
    // Searches all but the last byte: "ab" with its NUL passes at n = 3, while "a", NUL, "b", NUL
    // fails. A single NUL passes as the empty string.
    return memchr(d, 0, (size_t)n - 1) == nullptr;
}

// Reads the bytes with the lowest first: 10 27 00 00 gives 0x2710, which is 10000. Fewer than four
// bytes leave the high part zero.
uint32_t dwordOf(const uint8_t *d, int32_t n) {
    uint32_t v = 0;
    // The cast comes before the shift because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    for (int32_t i = 0; i < n && i < 4; ++i) v |= (uint32_t)d[i] << (8 * i);
    return v;
}

// Text is shown as such only if isText accepts it, which guarantees the NUL that the string
// constructor needs. Everything else, including a REG_DWORD of the wrong size, is shown as plain
// hex digits so that no bytes are hidden.
std::string showData(int32_t type, const uint8_t *d, int32_t n) {
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && isText(d, n)) {
        // With n == 0 there is no NUL to stop at, so the pointer is not read.
        return n ? std::string((const char *)d) : std::string();
    }
    if (type == REG_DWORD && n == 4) {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%x", dwordOf(d, n));
        return buf;
    }
    return hexBytes(d, n, "");
}

void printValue(const std::string &name, int32_t type, const uint8_t *d, int32_t n) {
    const char *tn = typeName(type);
    // A type without a name is shown by its number, such as REG_77.
    std::string t = tn ? tn : "REG_" + std::to_string(type);
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << t << "    "
              << showData(type, d, n) << "\n";
}

// Closes the key on every way out of a scope, including the early returns after errors. Do not
// copy it, or the key would be closed twice.
struct KeyCloser {
    RegistryKey *k;
    ~KeyCloser() { RegistryCloseKey(k); }
};

/* Calls fn(name, type, data, size) for each value of key in name order;
** 0 at the end, or the exit status of a failed enumeration. */
template <typename F>
int eachValue(RegistryKey *key, F fn) {
    // Values are addressed by position, so fn must not add or delete values of this key while the
    // loop runs; cmdDelete collects the names first for that reason.
    for (int32_t i = 0;; ++i) {
        char *name = nullptr;
        uint8_t *data = nullptr;
        int32_t type = 0, size = 0;
        int32_t rc = RegistryEnumValue(key, i, &name, &type, &data, &size);
        if (rc == REG_ERR_NO_MORE_ITEMS) return 0;
        if (rc != REG_OK) return fail(rc);
        // The name and data belong to this loop and are freed right after the call; fn must copy
        // what it wants to keep.
        fn(name, type, data, size);
        free(name);
        free(data);
    }
}

/* Calls fn(name) for each subkey of key in name order until fn returns an
** exit status other than 0; that status, 0 at the end, or the exit status
** of a failed enumeration. */
template <typename F>
int eachSubKey(RegistryKey *key, F fn) {
    for (int32_t i = 0;; ++i) {
        char *name = nullptr;
        int32_t rc = RegistryEnumKey(key, i, &name);
        if (rc == REG_ERR_NO_MORE_ITEMS) return 0;
        if (rc != REG_OK) return fail(rc);
        // The copy allows the name to be freed before fn runs, so the early return below leaks
        // nothing.
        std::string sub = name;
        free(name);
        if (int r = fn(sub)) return r;
    }
}

/* Opens the subkey name of key for reading and calls fn(child). */
template <typename F>
int withSubKey(RegistryKey *key, const std::string &name, F fn) {
    RegistryKey *child = nullptr;
    int32_t rc = RegistryOpenSubKey(key, name.c_str(), REG_ACCESS_READ, &child);
    if (rc != REG_OK) return fail(rc);
    // The child stays open until fn returns, so a recursive walk holds one open key for each level
    // it is in.
    KeyCloser c{child};
    return fn(child);
}

// Prints the key, its values and a blank line, then its subkeys: just their names, or the same
// output for each of them with recursive. A status other than 0 stops the whole walk.
int queryKey(RegistryKey *key, const std::string &fullName, bool recursive) {
    std::cout << fullName << "\n";
    if (int r = eachValue(key, printValue)) return r;
    std::cout << "\n";
    return eachSubKey(key, [&](const std::string &name) {
        std::string sub = fullName + "\\" + name;
        if (!recursive) {
            std::cout << sub << "\n";
            // Returning 0 tells eachSubKey to go on with the next name.
            return 0;
        }
        // The child prints its own full name, so it is not printed here.
        return withSubKey(key, name, [&](RegistryKey *child) { return queryKey(child, sub, true); });
    });
}

// Builds the full name for output from the hive's name and the path as the user typed it. For a
// bare hive no backslash is added.
std::string canonicalName(RegistryHive hive, const char *path) {
    std::string s = RegistryHiveName(hive);
    if (path && *path) s += std::string("\\") + path;
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

// Returns 0 or an exit status. The callers pass hive and path uninitialized, so they may use them
// only after a 0.
int parseKey(const Options &o, RegistryHive &hive, const char *&path) {
    if (o.key.empty()) return usageError("a key name is needed");
    if (RegistryParseKeyName(o.key.c_str(), &hive, &path) != REG_OK) {
        return usageError("'" + o.key + "' does not start with HKCU, HKLM or HKCR");
    }
    return 0;
}

int cmdQuery(const Options &o) {
    RegistryHive hive;
    const char *path;
    if (int r = parseKey(o, hive, path)) return r;
    RegistryKey *key = nullptr;
    int32_t rc = RegistryOpenKey(hive, path, REG_ACCESS_READ, &key);
    if (rc != REG_OK) return fail(rc);
    KeyCloser c{key};
    if (o.haveValue) {
        int32_t type = 0, size = 0;
        // The first call has no buffer and only asks for the size; the second fetches the data.
        rc = RegistryQueryValue(key, o.value.c_str(), &type, nullptr, &size);
        if (rc != REG_OK) return fail(rc);
        // The extra byte keeps the buffer from being empty, so a value of size 0 still gets a real
        // pointer in the second call and not the null that means "size only".
        std::vector<uint8_t> buf((size_t)size + 1);
        rc = RegistryQueryValue(key, o.value.c_str(), &type, buf.data(), &size);
        if (rc != REG_OK) return fail(rc);
        // Show the name as stored, whatever case was asked for.
        std::string shown = o.value;
        for (int32_t i = 0;; ++i) {
            char *name = nullptr;
            // A failed enumeration only ends the search: the value itself has been read, and the
            // name is then shown as it was asked for.
            if (RegistryEnumValue(key, i, &name, nullptr, nullptr, nullptr) != REG_OK) break;
            bool same = strcasecmp(name, o.value.c_str()) == 0;
            if (same) shown = name;
            free(name);
            if (same) break;
        }
        std::cout << canonicalName(hive, path) << "\n";
        printValue(shown, type, buf.data(), size);
        return 0;
    }
    return queryKey(key, canonicalName(hive, path), o.recursive);
}

// Turns the text of /d into the bytes to store, appended to out for numbers and hex. Sets err only
// when it returns false.
bool encodeData(int32_t type, const std::string &text, std::vector<uint8_t> &out, std::string &err) {
    if (type == REG_DWORD) {
        // strtoull reports a number too large for its type only through errno and never clears it,
        // so an old error would be taken for a new one.
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(text.c_str(), &end, 0);
        // Each test catches something different: empty text parses as 0, *end finds trailing
        // characters as in "12x", and a minus sign is accepted by strtoull, which wraps the result
        // around, so -18446744073709551615 would pass as 1.
        if (text.empty() || *end || errno || v > 0xFFFFFFFFull || text[0] == '-') {
            err = "REG_DWORD data must be a number from 0 to 0xffffffff";
            return false;
        }
        // Lowest byte first, as dwordOf reads it: 258 is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
        return true;
    }
    if (type == REG_BINARY || type == REG_NONE) {
        if (!parseHex(text, out)) {
            err = "binary data must be pairs of hex digits";
            return false;
        }
        return true;
    }
    out.assign(text.begin(), text.end());
    // The terminating NUL is part of the stored size, as isText expects; empty text is stored as
    // one byte.
    out.push_back(0);
    return true;
}

int cmdAdd(const Options &o) {
    RegistryHive hive;
    const char *path;
    if (int r = parseKey(o, hive, path)) return r;
    // Checked before anything is opened; a bare hive such as HKCU has an empty path.
    if (!*path) return usageError("values cannot be stored in a hive itself");
    int32_t type = typeFromName(o.type);
    if (type < 0) return usageError("unknown type '" + o.type + "'");
    std::vector<uint8_t> bytes;
    // The data is encoded before the key is created, so a bad number or bad hex leaves the store
    // unchanged.
    if (o.haveValue || o.haveData) {
        std::string err;
        // Without /d a number becomes 0, because encodeData refuses empty text for REG_DWORD; the
        // other types accept it.
        if (!encodeData(type, o.haveData ? o.data : std::string(type == REG_DWORD ? "0" : ""), bytes, err)) {
            return usageError(err);
        }
    }
    RegistryKey *key = nullptr;
    int32_t rc = RegistryCreateKey(hive, path, &key, nullptr);
    if (rc != REG_OK) return fail(rc);
    KeyCloser c{key};
    // Without /v, /ve and /d only the key is created. With /d alone o.value is empty, so the data
    // goes to the default value.
    if (o.haveValue || o.haveData) {
        rc = RegistrySetValue(key, o.value.c_str(), type, bytes.data(), (int32_t)bytes.size());
        if (rc != REG_OK) return fail(rc);
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
}

int cmdDelete(const Options &o) {
    RegistryHive hive;
    const char *path;
    if (int r = parseKey(o, hive, path)) return r;
    int32_t rc;
    // Any of /v, /ve and /va limits the deletion to values; without them the key itself goes, at
    // once and without a question.
    if (o.haveValue || o.allValues) {
        RegistryKey *key = nullptr;
        // Reading is needed to list the values for /va, writing to delete them.
        rc = RegistryOpenKey(hive, path, REG_ACCESS_READ | REG_ACCESS_WRITE, &key);
        if (rc != REG_OK) return fail(rc);
        KeyCloser c{key};
        if (o.allValues) {
            // Deleting inside the enumeration would move later values to lower positions, and the
            // loop would skip some of them.
            std::vector<std::string> names;
            if (int r = eachValue(key, [&](const char *name, int32_t, const uint8_t *, int32_t) {
                    names.emplace_back(name);
                }))
                return r;
            for (const std::string &n : names) {
                rc = RegistryDeleteValue(key, n.c_str());
                // A value that has disappeared since it was listed is already in the wanted state,
                // so it is no error here, unlike a value named with /v.
                if (rc != REG_OK && rc != REG_ERR_NOT_FOUND) return fail(rc);
            }
        } else {
            rc = RegistryDeleteValue(key, o.value.c_str());
            if (rc != REG_OK) return fail(rc);
        }
    } else {
        rc = RegistryDeleteKey(hive, path);
        if (rc != REG_OK) return fail(rc);
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
}

// Puts a backslash before each backslash and quote: C:\a becomes "C:\\a". readQuoted undoes this
// on import.
std::string quote(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

/* hex(N): lines as the registry editor writes them (wrapped at 80). */
std::string hexValue(const std::string &prefix, const uint8_t *d, int32_t n) {
    std::string out = prefix;
    // The prefix holds the value name too, so that the first line is wrapped by its true width.
    size_t col = out.size();
    for (int32_t i = 0; i < n; ++i) {
        char buf[4];
        snprintf(buf, sizeof buf, "%02x", d[i]);
        out += buf;
        col += 2;
        // Only a byte with a successor gets a comma and may break the line, so the output never
        // ends in a continuation that has nothing after it.
        if (i + 1 < n) {
            out += ',';
            ++col;
            // A byte with its comma takes three columns. With a prefix of 8, such as "a"=hex:, the
            // first line breaks after 23 bytes at column 77; later lines start at column 2 and
            // hold 25 bytes.
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
    }
    return out;
}

// Writes the section of this key and then those of all its subkeys, parents first. Each section
// has the full name, so import needs no nesting.
int exportKey(RegistryKey *key, const std::string &fullName, std::ostream &out) {
    out << "[" << fullName << "]\n";
    int r = eachValue(key, [&](const char *name, int32_t type, const uint8_t *data, int32_t size) {
        // An empty name is the default value, which the format writes as @ without quotes.
        std::string left = *name ? quote(name) : std::string("@");
        std::string right;
        // The quoted form is used only if import would rebuild the same bytes. It adds one NUL, so
        // data of size 0 or with other NULs must go out as hex, and so must text with line breaks,
        // because import reads line by line.
        if (type == REG_SZ && size > 0 && isText(data, size) &&
            strpbrk((const char *)data, "\r\n") == nullptr) {
            right = quote((const char *)data);
        } else if (type == REG_DWORD && size == 4) {
            char buf[24];
            snprintf(buf, sizeof buf, "dword:%08x", dwordOf(data, size));
            right = buf;
        } else if (type == REG_BINARY) {
            // The name is passed in for the line width only and cut off again, leaving the part
            // after the "=".
            right = hexValue(left + "=hex:", data, size).substr(left.size() + 1);
        } else {
            // The type number in hex, as import (and the registry editor) read it.
            char prefix[24];
            snprintf(prefix, sizeof prefix, "hex(%x):", (unsigned)type);
            right = hexValue(left + "=" + prefix, data, size).substr(left.size() + 1);
        }
        out << left << "=" << right << "\n";
    });
    if (r) return r;
    out << "\n";
    return eachSubKey(key, [&](const std::string &name) {
        std::string sub = fullName + "\\" + name;
        return withSubKey(key, name, [&](RegistryKey *child) { return exportKey(child, sub, out); });
    });
}

int cmdExport(const Options &o) {
    RegistryHive hive;
    const char *path;
    if (int r = parseKey(o, hive, path)) return r;
    RegistryKey *key = nullptr;
    int32_t rc = RegistryOpenKey(hive, path, REG_ACCESS_READ, &key);
    if (rc != REG_OK) return fail(rc);
    KeyCloser c{key};
    // The export is built in memory first, so a failure halfway through the keys neither prints
    // half an export nor truncates an existing file.
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n\n";
    if (int r = exportKey(key, canonicalName(hive, path), text)) return r;
    if (o.rest.empty() || o.rest[0] == "-") {
        std::cout << text.str();
        return 0;
    }
    std::ofstream f(o.rest[0], std::ios::binary | std::ios::trunc);
    f << text.str();
    // Closing flushes the buffer, so a write error that shows up only then is still seen by the
    // test below. A failed open ends there too.
    f.close();
    if (!f) {
        std::cerr << "corvane-reg: cannot write " << o.rest[0] << "\n";
        return 1;
    }
    return 0;
}

/* Reads a quoted string at s[i] (s[i] == '"'); i ends after the quote. */
bool readQuoted(const std::string &s, size_t &i, std::string &out) {
    ++i;
    while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so \" does not end the string. In "a\"b"
        // the result is a"b.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i++];
    }
    // The text ended before a closing quote; out then holds an unfinished string that callers must
    // discard.
    if (i >= s.size()) return false;
    ++i;
    return true;
}

// Applies one logical line to the store and returns 0 or 1. The key is state kept between calls: a
// [KEY] line replaces it, value lines write to it, and the caller closes the last one.
int importLine(const std::string &line, RegistryKey *&key, int lineNo) {
    auto bad = [&](const std::string &why) {
        std::cerr << "corvane-reg: line " << lineNo << ": " << why << "\n";
        return 1;
    };
    if (line.empty() || line[0] == ';') return 0;
    if (line[0] == '[') {
        // The old key is dropped before the new name is checked. After a bad header the values
        // below it are then refused, where otherwise they would be written to the previous key.
        RegistryCloseKey(key);
        key = nullptr;
        // The last bracket counts, so a key name may itself contain "]".
        size_t end = line.rfind(']');
        if (end == std::string::npos) return bad("unterminated key name");
        bool remove = line.size() > 1 && line[1] == '-';
        // For [-HKCU\X] the bracket is at 8, so six characters from position 2 are taken: HKCU\X.
        std::string name = line.substr(remove ? 2 : 1, end - (remove ? 2 : 1));
        RegistryHive hive;
        const char *path;
        if (RegistryParseKeyName(name.c_str(), &hive, &path) != REG_OK) return bad("unknown hive");
        int32_t rc = remove ? RegistryDeleteKey(hive, path) : RegistryCreateKey(hive, path, &key, nullptr);
        // Removing a key that does not exist is no error, so the same file can be imported twice.
        // After a removal key stays null and no values may follow until the next header.
        if (rc != REG_OK && !(remove && rc == REG_ERR_NOT_FOUND)) return bad(errorText(rc));
        return 0;
    }
    if (!key) return bad("value outside a key");
    size_t i = 0;
    std::string name;
    if (line[0] == '@') {
        // The name stays empty, which means the default value.
        i = 1;
    } else if (line[0] == '"') {
        if (!readQuoted(line, i, name)) return bad("unterminated value name");
    } else {
        return bad("expected a value name");
    }
    if (i >= line.size() || line[i] != '=') return bad("expected '='");
    std::string rhs = line.substr(i + 1);
    std::vector<uint8_t> bytes;
    int32_t type;
    // An unquoted "-" deletes the value; the text "-" would come in quotes.
    if (rhs == "-") {
        int32_t rc = RegistryDeleteValue(key, name.c_str());
        return (rc == REG_OK || rc == REG_ERR_NOT_FOUND) ? 0 : bad(errorText(rc));
    }
    if (!rhs.empty() && rhs[0] == '"') {
        size_t j = 0;
        std::string text;
        if (!readQuoted(rhs, j, text)) return bad("unterminated string");
        type = REG_SZ;
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
    } else if (rhs.compare(0, 6, "dword:") == 0) {
        std::string digits = rhs.substr(6);
        char *end = nullptr;
        unsigned long v = strtoul(digits.c_str(), &end, 16);
        // At most eight digits keeps the number within 32 bits even where unsigned long is wider.
        if (digits.empty() || *end || digits.size() > 8) return bad("bad dword");
        type = REG_DWORD;
        for (int k = 0; k < 4; ++k) bytes.push_back((uint8_t)(v >> (8 * k)));
    } else if (rhs.compare(0, 4, "hex:") == 0) {
        type = REG_BINARY;
        if (!parseHex(rhs.substr(4), bytes)) return bad("bad hex data");
    } else if (rhs.compare(0, 4, "hex(") == 0) {
        // In hex(2):61,00 the ")" is at 5, so the type is the one character at 4 and the data
        // starts at 7.
        size_t close = rhs.find("):");
        if (close == std::string::npos) return bad("bad hex type");
        char *end = nullptr;
        std::string t = rhs.substr(4, close - 4);
        // The number is stored as given, even if typeName has no name for it, so types this tool
        // does not know survive export and import.
        type = (int32_t)strtol(t.c_str(), &end, 16);
        if (t.empty() || *end) return bad("bad hex type");
        if (!parseHex(rhs.substr(close + 2), bytes)) return bad("bad hex data");
    } else {
        return bad("unknown value form");
    }
    int32_t rc = RegistrySetValue(key, name.c_str(), type, bytes.data(), (int32_t)bytes.size());
    return rc == REG_OK ? 0 : bad(errorText(rc));
}

int cmdImport(const Options &o) {
    // The file name arrives in o.key, as the first argument of any command does.
    if (o.key.empty()) return usageError("import needs a file");
    std::ifstream file;
    std::istream *in = &std::cin;
    if (o.key != "-") {
        file.open(o.key, std::ios::binary);
        if (!file) {
            std::cerr << "corvane-reg: cannot read " << o.key << "\n";
            return 1;
        }
        in = &file;
    }
    std::string line, logical;
    int lineNo = 0, status = 0;
    bool header = false;
    RegistryKey *key = nullptr;
    while (std::getline(*in, line)) {
        ++lineNo;
        // The file is opened in binary mode, so the CR of a CRLF line end is removed here; it
        // would otherwise hide a trailing backslash and spoil the header comparison.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!header) {
            // Blank lines before the header are skipped, but the first other line must be the
            // header.
            if (line.empty()) continue;
            if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4") {
                std::cerr << "corvane-reg: not a registry file\n";
                return 1;
            }
            header = true;
            continue;
        }
        // A trailing backslash continues hex data on the next line.
        if (!line.empty() && line.back() == '\\') {
            // The parts are gathered without their backslashes until a line comes that does not
            // end in one.
            logical += line.substr(0, line.size() - 1);
            continue;
        }
        // The last part is joined without its indentation: "a"=hex:01, and 02 give "a"=hex:01,02.
        // Spaces from parts in the middle remain, and parseHex skips them.
        if (!logical.empty()) {
            size_t s = line.find_first_not_of(" \t");
            logical += s == std::string::npos ? "" : line.substr(s);
            // The joined text moves into line, so whole and continued lines take the same path
            // below. Errors in it carry the number of its last line.
            line.swap(logical);
            logical.clear();
        }
        // A bad line does not stop the import: it is reported, the rest is still applied, and the
        // exit status becomes 1. Lines already applied are not undone.
        if (importLine(line, key, lineNo)) status = 1;
    }
    RegistryCloseKey(key);
    // Reached when the input was empty or had only blank lines.
    if (!header) {
        std::cerr << "corvane-reg: not a registry file\n";
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // The args below point into these strings, so words must neither change nor go away before the
    // parser is done.
    std::vector<std::string> words = translateSwitches(argc, argv);
    std::vector<char *> args;
    for (std::string &w : words) args.push_back(w.data());
    // Ends the array with null as argv does; words.size() leaves it out of the count passed to the
    // parser.
    args.push_back(nullptr);

    Options o;
    // All commands share this vector and o, which works because at most one command is accepted
    // per run.
    std::vector<std::string> arguments;
    // A target for flags whose value is not needed; /ve is told apart later by the count of its
    // option.
    bool ignored = false;
    CLI::App app(kDescription, "corvane-reg");
    corvane::cli::setUp(app, std::make_shared<SwitchFormatter>());
    corvane::cli::setUsage(app, "corvane-reg COMMAND KEY [switches]");
    app.footer(kFooter);
    // Zero is allowed so that a missing command gets the message further down.
    app.require_subcommand(0, 1);

    auto command = [&](const char *name, const char *summary, const char *usage, const char *details) {
        CLI::App *sub = app.add_subcommand(name, summary)->group("Commands");
        corvane::cli::setUsage(*sub, usage);
        corvane::cli::setDetails(*sub, details);
        sub->add_flag("--f", ignored, "accepted for compatibility; nothing is ever asked");
        return sub;
    };
    auto keyArgument = [&](CLI::App *sub) {
        sub->add_option("KEY", arguments, "the key, e.g. HKCU\\Software\\Corvane")->type_name("");
    };
    auto valueSwitches = [&](CLI::App *sub, const char *what) {
        CLI::Option *v = sub->add_option("--v", o.value, std::string("the value NAME ") + what)->type_name("NAME");
        CLI::Option *ve = sub->add_flag("--ve", ignored, std::string("the default value ") + what);
        // Both options are returned because main later asks them how often they were given.
        return std::pair{v, ve};
    };

    CLI::App *query = command("query", "show a value, or every value of KEY",
                              "corvane-reg query KEY [/v NAME | /ve] [/s]",
                              "Shows a value, or every value of KEY (and of its subkeys with /s).");
    keyArgument(query);
    auto [queryV, queryVe] = valueSwitches(query, "only");
    query->add_flag("--s", o.recursive, "also the values of every subkey");

    CLI::App *add = command("add", "create KEY and set a value",
                            "corvane-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]",
                            "Creates KEY and sets a value (the default value without /v).\n"
                            "TYPE is REG_SZ (default), REG_DWORD (decimal or 0x hex), REG_BINARY\n"
                            "(hex digits) or REG_EXPAND_SZ.");
    keyArgument(add);
    auto [addV, addVe] = valueSwitches(add, "to set");
    add->add_option("--t", o.type, "the value's type (default REG_SZ)")->type_name("TYPE");
    CLI::Option *addD = add->add_option("--d", o.data, "the value's data")->type_name("DATA");

    CLI::App *del = command("delete", "remove KEY, a value or the values of KEY",
                            "corvane-reg delete KEY [/v NAME | /ve | /va] [/f]",
                            "Removes KEY with its subkeys, one value, the default value, or all\n"
                            "values of KEY.");
    keyArgument(del);
    auto [delV, delVe] = valueSwitches(del, "to delete");
    del->add_flag("--va", o.allValues, "every value of KEY (its subkeys stay)");

    CLI::App *exp = command("export", "write KEY and its subkeys as a .reg file", "corvane-reg export KEY [FILE]",
                            "Writes KEY and its subkeys as a .reg file (\"Windows Registry Editor\n"
                            "Version 5.00\"), to standard output without FILE or with '-'.");
    // One list takes both KEY and FILE; a surplus word also lands in it and is refused by the
    // check after parsing.
    exp->add_option("KEY", arguments, "the key, then optionally FILE")->type_name("");

    CLI::App *imp = command("import", "read a .reg file", "corvane-reg import FILE",
                            "Reads a .reg file ('-' for standard input) into the store.");
    imp->add_option("FILE", arguments, "the .reg file")->type_name("");

    CLI::App *store = command("store", "print the path of the store file", "corvane-reg store",
                              "Prints the path of the store file.");

    // "corvane-reg help" is "corvane-reg --help".
    CLI::App *help = app.add_subcommand("help", "")->group("")->allow_extras();

    // A result of 0 or more is the exit status of a run that ends here; a negative one means go
    // on. Messages pass through switchesAsWritten.
    if (int code = corvane::cli::parse(app, int(words.size()), args.data(), switchesAsWritten); code >= 0)
        return code;
    // From here on usageError can be used, also by the commands.
    currentCommand = corvane::cli::chosen(&app);
    if (currentCommand == &app) return corvane::cli::usageError(app, "no command given");
    if (currentCommand == help) {
        std::cout << app.get_formatter()->make_help(&app, "corvane-reg", CLI::AppFormatMode::Normal);
        return 0;
    }
    if (!arguments.empty()) o.key = arguments[0];
    // The min keeps the start within the vector when there are no arguments.
    o.rest.assign(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end());
    if (o.rest.size() > (currentCommand == exp ? 1u : 0u))
        return usageError("unexpected argument '" + o.rest.back() + "'");
    // Each command has its own option objects, and those of commands not chosen count 0, so the
    // sums speak for the chosen one.
    size_t names = queryV->count() + addV->count() + delV->count();
    size_t defaults = queryVe->count() + addVe->count() + delVe->count();
    if (names > 0 && defaults > 0) return usageError("/v and /ve exclude each other");
    if (o.allValues && names + defaults > 0) return usageError("/va excludes /v and /ve");
    // With /ve alone o.value is still empty, which selects the default value.
    o.haveValue = names + defaults > 0;
    // Counting the option instead of testing o.data lets /d with an empty string count as data.
    o.haveData = addD->count() > 0;
    if (currentCommand == store) {
        char *p = RegistryStorePath();
        // Without a location there is no path to print; otherwise the string is ours to free.
        if (!p) {
            std::cerr << "corvane-reg: no store location (set CORVANE_REGISTRY or HOME)\n";
            return 1;
        }
        std::cout << p << "\n";
        free(p);
        return 0;
    }
    if (currentCommand == query) return cmdQuery(o);
    if (currentCommand == add) return cmdAdd(o);
    if (currentCommand == del) return cmdDelete(o);
    if (currentCommand == exp) return cmdExport(o);
    // Every other command has returned by now, so this can only be import.
    return cmdImport(o);
}
