/*
** Tests of the client processor against the reference MAL server
** (tools/malserver) over loopback: what goes on the wire is checked from
** the server's record of what it received, and what the reply does is
** checked through the command processor and its callbacks.
*/
#include "mal/AGClientProcessor.h"
#include "mal/AGSecret.h"
#include "dontdump.h"

#include "mal/AGArray.h"
#include "mal/AGBufferWriter.h"
#include "mal/AGCommandProcessor.h"
#include "mal/AGDBConfig.h"
#include "mal/AGDeviceInfo.h"
#include "mal/AGDigest.h"
#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGProtocol.h"
#include "mal/AGRecord.h"
#include "mal/AGServerConfig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ---- A small JSON reader for the server's record ---- */

struct Json {
    // A default-constructed value is Null, which is also what the parser returns for the word null
    // and what a failed lookup yields.
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // A missing key gives a shared Null value instead of an error, so chains such as
    // req["headers"]["via"].isNull() need no checks on the way. The reference points into this
    // object and lasts no longer than it does.
    const Json &operator[](const std::string &key) const
    {
        static const Json none;
        auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    const Json &operator[](size_t i) const
    {
        // Past the end behaves like a missing key: a Null value whose num() is 0 and whose text is
        // empty.
        static const Json none;
        return i < items.size() ? items[i] : none;
    }
    bool isNull() const { return type == Null; }
    // Drops any fraction. A value that is not a number gives 0, so expecting 0 does not prove that
    // the field was present.
    long num() const { return static_cast<long>(number); }
};

// Recursive descent over one text: value() reads an object, list or scalar and calls itself for
// what is nested. An error clears ok_, which is never set again, and the loops stop on it, so
// callers check ok() once after parse().
class JsonParser {
public:
    explicit JsonParser(const std::string &s) : s_(s) {}
    Json parse()
    {
        Json v = value();
        space();
        // Text left over after the first complete value counts as an error, so two values on one
        // line are refused.
        if (pos_ != s_.size())
            ok_ = false;
        return v;
    }
    bool ok() const { return ok_; }

private:
    void space()
    {
        while (pos_ < s_.size() && isspace(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
    }
    // Skips spaces first and moves on only when the character matches, so a failed call can be
    // followed by a test for another character.
    bool eat(char c)
    {
        space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string string()
    {
        std::string out;
        if (!eat('"')) {
            ok_ = false;
            return out;
        }
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            // Ordinary bytes, UTF-8 sequences among them, are copied unchanged; from here on only
            // escapes are handled.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                break;
            char e = s_[pos_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
                pos_ += 4;
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                break;
            }
            // Covers the escapes that stand for themselves: the quote, the backslash and the
            // slash.
            default: out += e; break;
            }
        }
        if (pos_ >= s_.size())
            ok_ = false;
        // Steps over the closing quote. When the text ended early this leaves pos_ one past the
        // size, which the range tests in space(), eat() and value() allow for.
        ++pos_;
        return out;
    }
    Json value()
    {
        Json v;
        space();
        if (pos_ >= s_.size()) {
            ok_ = false;
            return v;
        }
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v.type = Json::Object;
            // The empty object is handled before the loop, because the loop expects a key straight
            // away.
            if (eat('}'))
                return v;
            do {
                space();
                std::string key = string();
                if (!eat(':'))
                    ok_ = false;
                // A repeated key overwrites the earlier value.
                v.fields[key] = value();
            } while (ok_ && eat(','));
            if (!eat('}'))
                ok_ = false;
        } else if (c == '[') {
            ++pos_;
            v.type = Json::Array;
            if (eat(']'))
                return v;
            do
                v.items.push_back(value());
            while (ok_ && eat(','));
            if (!eat(']'))
                ok_ = false;
        } else if (c == '"') {
            v.type = Json::String;
            v.text = string();
        } else if (s_.compare(pos_, 4, "true") == 0) {
            v.type = Json::Bool;
            v.boolean = true;
            pos_ += 4;
        } else if (s_.compare(pos_, 5, "false") == 0) {
            v.type = Json::Bool;
            pos_ += 5;
        } else if (s_.compare(pos_, 4, "null") == 0) {
            pos_ += 4;
        } else {
            size_t used = 0;
            v.type = Json::Number;
            // Whatever matched nothing above must be a number. std::stod reports how many
            // characters it used, which moves pos_ to the comma or bracket that follows, and it
            // throws when there is no number at all.
            v.number = std::stod(s_.substr(pos_), &used);
            pos_ += used;
        }
        return v;
    }
    // Held by reference: the text must outlive the parser, as the line in MalServer::records()
    // does.
    const std::string &s_;
    size_t pos_ = 0;
    bool ok_ = true;
};

/* ---- The reference server as a child process ---- */

class MalServer {
public:
    // Starts the server script with the scenario as an argument and waits for the line in which it
    // announces its port. Failures do not throw: port_ stays 0, and pointAt() or the test's own
    // assertion reports it.
    explicit MalServer(const std::string &scenario)
    {
        char templ[] = "/tmp/corvane-clientproc-XXXXXX";
        dir_ = mkdtemp(templ) ? templ : "";
        record_ = dir_ + "/record.jsonl";
        std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/malserver/malserver.py";
        int fds[2];
        if (dir_.empty() || pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's standard output becomes the pipe, through which the port is announced.
            // The two original descriptors are then surplus and are closed.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", "-B", script.c_str(), "--scenario-json", scenario.c_str(),
                   "--record", record_.c_str(), "--port-range", "23000-23999",
                   static_cast<char *>(nullptr));
            // Reached only when python3 could not be started. _exit leaves without running the
            // exit handlers or flushing the stdio buffers copied from the test process.
            _exit(127);
        }
        // The parent must drop its copy of the write end; otherwise read() would not see the end
        // of the pipe when the child dies, and the loop below would sit out its full timeout.
        close(fds[1]);
        out_ = fds[0];
        std::string line;
        char c;
        pollfd pfd{out_, POLLIN, 0};
        // Waits up to 15 seconds for each byte, and also ends when the child closes the pipe
        // without a newline.
        while (poll(&pfd, 1, 15000) == 1 && read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        sscanf(line.c_str(), "LISTEN %*s %d", &port_);
    }
    ~MalServer()
    {
        // The test matters because pid_ is -1 when no child was started, and kill(-1, ...) would
        // signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // The child is reaped before its directory is removed, so it can no longer be writing
            // the record file there.
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }
    // Reads the whole file again on each call: one JSON object per line, in the order the server
    // wrote them. Call it after the exchange has ended. A missing file gives an empty list, and a
    // line that does not parse is reported as a test failure but keeps its place.
    std::vector<Json> records() const
    {
        std::vector<Json> out;
        std::ifstream f(record_);
        std::string line;
        while (std::getline(f, line)) {
            JsonParser parser(line);
            out.push_back(parser.parse());
            EXPECT_TRUE(parser.ok()) << line;
        }
        return out;
    }

private:
    std::string dir_, record_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// The names of the commands in one recorded request, in order, which lets a test compare a whole
// request in one expectation.
std::vector<std::string> commandNames(const Json &record)
{
    std::vector<std::string> out;
    for (const Json &c : record["commands"].items)
        out.push_back(c["name"].text);
    return out;
}

/* ---- Proxy daemons (tinyproxy, dante) in their own process groups ---- */

bool canConnect(int port)
{
    // A successful connect means that something listens on that loopback port. Daemon uses this
    // both to avoid ports already taken and to see when its own child is ready.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool onPath(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    // command -v is a shell builtin that exits with 0 when the program is found; system() runs it
    // through the shell.
    return system(cmd.c_str()) == 0;
}

// Runs a proxy on a port that it finds by trial, up to 20 of them. port_ is set only once the
// child was seen listening and still alive, so port() returning 0 means that no attempt worked.
class Daemon {
public:
    /* config(port, dir) writes the configuration file and returns argv. */
    Daemon(const std::function<std::vector<std::string>(int, const std::string &)> &config)
    {
        char templ[] = "/tmp/corvane-proxy-XXXXXX";
        dir_ = mkdtemp(templ) ? templ : "";
        // The first port depends on the process number, so test processes running side by side
        // tend to begin apart. The step of 7 shares no factor with 250, so the 20 tries are all
        // different: with an offset of 145 they run 23845, 23852 and so on, and wrap to 23700 at i
        // = 15.
        int start = 23700 + static_cast<int>(getpid() % 200);
        for (int i = 0; i < 20 && port_ == 0 && !dir_.empty(); ++i) {
            int port = 23700 + (start - 23700 + i * 7) % 250;
            if (canConnect(port))
                continue; /* somebody else's */
            // Called in the parent before the fork, once for each port tried, so the file is
            // complete and names the right port when the child starts.
            std::vector<std::string> args = config(port, dir_);
            pid_ = fork();
            if (pid_ == 0) {
                // The group is set here and again in the parent after the fork. Whichever process
                // runs first, the group exists before the parent may signal it with kill(-pid_).
                setpgid(0, 0);
                int null = open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                std::vector<char *> argv;
                for (std::string &a : args)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                execvp(argv[0], argv.data());
                _exit(127);
            }
            setpgid(pid_, pid_);
            // Up to 60 rounds of 50 ms, about 3 seconds, for the child either to exit or to accept
            // a connection.
            for (int wait = 0; wait < 60; ++wait) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1; /* could not listen there: try another port */
                    break;
                }
                if (canConnect(port)) {
                    /* Still alive: it is the one listening there. */
                    usleep(100000);
                    if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                        pid_ = -1;
                    else
                        port_ = port;
                    break;
                }
                usleep(50000);
            }
            // Neither exited nor listening in time: the whole group is ended and reaped before the
            // next port is tried, so no attempt leaves a process behind.
            if (port_ == 0 && pid_ > 0) {
                kill(-pid_, SIGTERM);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            // The negative number addresses the process group, which also reaches the worker
            // processes a proxy may have forked.
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The -d option keeps tinyproxy in the foreground. Daemon depends on that: it watches and signals
// the process it forked, which a proxy that detached itself would have left. The stream closes on
// return, so the file is flushed before the child reads it.
std::vector<std::string> tinyproxyConfig(int port, const std::string &dir)
{
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
      << "LogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Error\n";
    return {"tinyproxy", "-d", "-c", conf};
}

// Writes a configuration that accepts loopback clients without authentication. danted is started
// without its daemon option, so it stays the child that Daemon watches.
std::vector<std::string> danteConfig(int port, const std::string &dir)
{
    std::string conf = dir + "/danted.conf";
    std::ofstream f(conf);
    f << "logoutput: " << dir << "/danted.log\ninternal: 127.0.0.1 port = " << port
      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
    // Only a process running as root can change users, so the user names are written in that case
    // alone.
    if (geteuid() == 0)
        f << "user.privileged: root\nuser.unprivileged: nobody\n";
    f << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    return {"danted", "-f", conf, "-p", dir + "/danted.pid", "-N", "1"};
}

/* ---- The handheld side of the upload ---- */

struct Handheld {
    // The databases and their records, by name. The records belong to this struct and are freed in
    // its destructor; the client is handed pointers to them.
    std::map<std::string, std::vector<AGRecord *>> dbs;
    // Points into dbs. A std::map keeps its elements in place, so adding another database does not
    // invalidate it. Null until a database was opened.
    std::vector<AGRecord *> *current = nullptr;
    size_t pos = 0;
    std::vector<std::string> opened;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> extra; /* commands to append */
    size_t extraPos = 0;

    ~Handheld()
    {
        for (auto &db : dbs)
            for (AGRecord *r : db.second)
                AGRecordFree(r);
    }
    // Builds a record from heap copies of both byte strings and hands the blocks to AGRecordNew;
    // nothing here frees them afterwards. Empty input is passed as a null pointer with length 0.
    void add(const std::string &db, int32_t id, int32_t mod, const std::string &data,
             std::vector<uint8_t> platform = {})
    {
        auto *d = static_cast<uint8_t *>(data.empty() ? nullptr : malloc(data.size()));
        if (d)
            memcpy(d, data.data(), data.size());
        auto *p = static_cast<uint8_t *>(platform.empty() ? nullptr : malloc(platform.size()));
        if (p)
            memcpy(p, platform.data(), platform.size());
        dbs[db].push_back(AGRecordNew(id, mod, static_cast<int32_t>(data.size()), d,
                                      static_cast<int32_t>(platform.size()), p));
    }
};

// Notes every name asked for, even an unknown one, so that opened shows which databases the client
// tried. A database missing from dbs gives -1, while one that exists without records opens
// normally.
int32_t hhOpen(void *ctx, AGDBConfig *db, int32_t *)
{
    auto *h = static_cast<Handheld *>(ctx);
    h->opened.push_back(db->dbName);
    auto it = h->dbs.find(db->dbName);
    if (it == h->dbs.end())
        return -1;
    h->current = &it->second;
    // Rewinds the database, so a request that walks the records twice sees the same ones both
    // times.
    h->pos = 0;
    return 0;
}

// Delivers the next record of the open database. The pointer stays owned by Handheld, so the
// receiver must not free it.
int32_t hhNext(void *ctx, AGRecord **record, int32_t *)
{
    auto *h = static_cast<Handheld *>(ctx);
    if (!h->current || h->pos >= h->current->size())
        return AG_CLIENT_RECORD_NONE;
    *record = (*h->current)[h->pos++];
    return AG_CLIENT_RECORD_DELIVERED;
}

int32_t hhNextModified(void *ctx, AGRecord **record, int32_t *err)
{
    auto *h = static_cast<Handheld *>(ctx);
    // Moves past unmodified records and leaves the delivery, or the report that none is left, to
    // hhNext. In a database holding an unmodified record 3 and a new record 4, the first call
    // delivers 4.
    while (h->current && h->pos < h->current->size() &&
           (*h->current)[h->pos]->modification == AG_RECORD_UNMODIFIED)
        ++h->pos;
    return hhNext(ctx, record, err);
}

// Supplies the extra commands one at a time: 1 with a command, 0 when there are no more. The byte
// pointer refers to the vector's own storage, so extra must not change while a request is being
// built.
int32_t hhExtra(void *ctx, int32_t *code, int32_t *length, const uint8_t **bytes)
{
    auto *h = static_cast<Handheld *>(ctx);
    if (h->extraPos >= h->extra.size()) {
        h->extraPos = 0; /* the counting mode asks twice */
        return 0;
    }
    auto &e = h->extra[h->extraPos++];
    *code = e.first;
    *length = static_cast<int32_t>(e.second.size());
    *bytes = e.second.data();
    return 1;
}

/* ---- The device side of the reply ---- */

struct Device {
    // The three vectors below run in parallel: entry i holds the text, the client state and the
    // thread of the i-th callback.
    AGClientProcessor *client = nullptr; /* to see when a command is performed */
    std::vector<std::string> calls;
    std::vector<int16_t> states;
    std::vector<std::thread::id> threads;
    // What devRecord and devEnd return. Tests change these to make a record fail or to have the
    // end command ask for more.
    int32_t recordResult = STEP_CONTINUE;
    int32_t endResult = STEP_DONE;

    void log(const std::string &s)
    {
        calls.push_back(s);
        // Without a client the state is noted as -1. runThreaded clears the pointer, because
        // reading the state from this thread would race with the receiving one.
        states.push_back(client ? client->state : -1);
        threads.push_back(std::this_thread::get_id());
    }
};

Device *dev(void *c) { return static_cast<Device *>(c); }
std::string str(const char *s) { return s ? s : "(null)"; }

// This callback and the ones below turn each device command into one line of text and let the
// exchange go on, so a test can compare the whole reply with a list of strings.
int32_t devTask(void *c, int32_t *, const char *name, AGBool b)
{
    dev(c)->log("task " + str(name) + (b ? " b" : " nb"));
    return STEP_CONTINUE;
}
int32_t devItem(void *c, int32_t *, int32_t cur, int32_t total, const char *name)
{
    dev(c)->log("item " + std::to_string(cur) + "/" + std::to_string(total) + " " + str(name));
    return STEP_CONTINUE;
}
int32_t devDelete(void *c, int32_t *, const char *name)
{
    dev(c)->log("delete " + str(name));
    return STEP_CONTINUE;
}
int32_t devOpen(void *c, int32_t *, const char *name)
{
    dev(c)->log("open " + str(name));
    return STEP_CONTINUE;
}
int32_t devClose(void *c, int32_t *)
{
    dev(c)->log("close");
    return STEP_CONTINUE;
}
int32_t devClearMods(void *c, int32_t *)
{
    dev(c)->log("clearmods");
    return STEP_CONTINUE;
}
int32_t devGoodbye(void *c, int32_t *, int32_t status, int32_t, const char *msg)
{
    dev(c)->log("goodbye " + std::to_string(status) + " " + str(msg));
    return STEP_CONTINUE;
}
int32_t devRecord(void *c, int32_t *, int32_t *newId, int32_t id, int32_t mod, int32_t len,
                  const uint8_t *data, int32_t plen, const uint8_t *)
{
    *newId = 1000 + id;
    // One closing NUL is dropped, so text records compare as plain strings. Platform data is
    // logged by its length only: "record 9 1 upd 2" is record 9, modification 1, text upd and two
    // platform bytes.
    std::string text = data ? std::string(reinterpret_cast<const char *>(data), len) : "";
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    dev(c)->log("record " + std::to_string(id) + " " + std::to_string(mod) + " " + text + " " +
                std::to_string(plen));
    return dev(c)->recordResult;
}
// Not installed by SetUp. Tests that want to see the end command set cp->onEnd themselves; in the
// others no "end" line appears.
int32_t devEnd(void *c, int32_t *)
{
    dev(c)->log("end");
    return dev(c)->endResult;
}

/* ---- Fixture ---- */

class ClientProcessor : public ::testing::Test {
protected:
    // Wires up both directions: the command processor calls the Device functions for what the
    // reply brings, and the client calls the Handheld functions for what it uploads.
    // performCommand joins the two by passing received commands to cp.
    void SetUp() override
    {
        ASSERT_EQ(AGNetInit(&net), 0);
        sc = AGServerConfigNew();
        cp = AGCommandProcessorNew(sc);
        cp->context = &device;
        cp->onTask = devTask;
        cp->onItem = devItem;
        cp->onDeleteDatabase = devDelete;
        cp->onOpenDatabase = devOpen;
        cp->onCloseDatabase = devClose;
        cp->onClearMods = devClearMods;
        cp->onGoodbye = devGoodbye;
        cp->onRecord = devRecord;
        callbacks.context = &handheld;
        callbacks.openDatabase = hhOpen;
        callbacks.nextRecord = hhNext;
        callbacks.nextModifiedRecord = hhNextModified;
        callbacks.nextExpansionCommand = hhExtra;
        callbacks.performCommandContext = cp;
        callbacks.performCommand = AGCommandProcessorGetPerformFunc(cp);
    }
    void TearDown() override
    {
        // The client goes first because it was created from the objects released after it. The
        // handheld's records live longer still: they are members, destroyed after TearDown.
        AGClientProcessorFree(client);
        AGCommandProcessorFree(cp);
        AGServerConfigFree(sc);
        AGDeviceInfoFree(info);
        AGLocationConfigFree(location);
    }
    void pointAt(const MalServer &server)
    {
        // A failed ASSERT in a helper returns from the helper only, so the calling test still runs
        // on with the old settings.
        ASSERT_GT(server.port(), 0) << "the reference server did not start";
        free(sc->hostname);
        sc->hostname = strdup("127.0.0.1");
        // The port field is a signed 16-bit number; the server's range of 23000 to 23999 fits
        // below 32767.
        sc->port = static_cast<int16_t>(server.port());
        free(sc->username);
        sc->username = strdup("user");
    }
    void addDb(const char *name, int32_t mode, AGBool platform, std::vector<int32_t> ids = {})
    {
        AGDBConfig *db = AGDBConfigNew(strdup(name), mode, platform, 0, nullptr, nullptr);
        // ids is a flat list of pairs, so {90, 91} appends one pair. A lone last number is
        // ignored.
        for (size_t i = 0; i + 1 < ids.size(); i += 2)
            AGDBConfigAppendNewId(db, ids[i], ids[i + 1]);
        AGServerConfigAddDBConfig(sc, db);
    }
    /* An HTTP proxy on this machine's port, given the credentials pu/pp. */
    void useProxyWithCredentials(int port)
    {
        AGLocationConfigFree(location);
        location = AGLocationConfigNew();
        location->useHttpProxy = TRUE;
        location->httpProxyHost = strdup("127.0.0.1");
        location->httpProxyPort = static_cast<uint16_t>(port);
        location->useProxyAuthentication = TRUE;
        location->proxyUsername = strdup("pu");
        location->proxyPassword = strdup("pp");
    }
    // Replaces the fixture's client, so pointers into the old one end here. info, location and the
    // callbacks are handed over at this point, so a test sets them before calling. The command
    // processor is left as it was.
    AGClientProcessor *newClient(AGBool bufferRequest = TRUE)
    {
        AGClientProcessorFree(client);
        client = AGClientProcessorNew(sc, info, location, &callbacks, bufferRequest, &net);
        device.client = client;
        return client;
    }
    /* Steps the exchange to its end (at most 60 s). */
    static int32_t drive(AGClientProcessor *p)
    {
        // On a timeout the last STEP_CONTINUE is returned, so an expectation of STEP_DONE fails
        // instead of the test hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t r;
        do
            r = AGClientProcessorProcess(p);
        while (r == STEP_CONTINUE && std::chrono::steady_clock::now() < deadline);
        return r;
    }
    /* One synchronisation: up to three exchanges while the server asks. */
    int syncWithRetries()
    {
        int exchanges = 0;
        do {
            // The command processor and the server settings carry over from one exchange to the
            // next, while the client is new each time. That is how a nonce or setting from the
            // first reply reaches the second request.
            AGCommandProcessorStart(cp);
            newClient();
            AGClientProcessorSync(client);
            EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
            ++exchanges;
        } while (AGCommandProcessorShouldSyncAgain(cp) && exchanges < 3);
        // Tests compare this number: 1 means the first exchange was enough. The limit of 3 ends
        // the loop even if another exchange is still asked for.
        return exchanges;
    }

    AGNet net{};
    AGServerConfig *sc = nullptr;
    AGCommandProcessor *cp = nullptr;
    AGClientCallbacks callbacks{};
    AGClientProcessor *client = nullptr;
    AGDeviceInfo *info = nullptr;
    AGLocationConfig *location = nullptr;
    Handheld handheld;
    Device device;
};

std::vector<int32_t> pairs(const AGDBConfig *db)
{
    std::vector<int32_t> out;
    // The array stores the numbers themselves, cast to pointers, so the elements are converted
    // back and never dereferenced. A null db gives an empty list.
    for (int32_t i = 0; db && i < AGArrayCount(db->newIds); ++i)
        out.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(AGArrayElementAt(db->newIds, i))));
    return out;
}

// One exchange that covers the cases of the upload: DB1 with platform data, Missing unknown to the
// handheld, Empty without records, Skip with sending turned off and Mods with modified records
// only. The second half checks what the reply changed.
TEST_F(ClientProcessor, SynchronisationRequestOrderAndReplyEffects)
{
    MalServer server(R"({
      "serverConfig": {"friendlyName": "Test Server", "hashPassword": false, "readTimeout": 9},
      "cookie": {"hex": "c001"},
      "sendDeviceInfo": true,
      "databases": [{"name": "DB1", "sendRecordsMode": 0, "clearMods": true,
                     "records": [{"id": 7, "mod": 4, "text": "new"}, {"id": 8, "mod": 3},
                                 {"id": 9, "mod": 1, "text": "upd", "resourceId": 5}]}],
      "deleteDatabases": ["Gone"],
      "goodbye": {"status": 1, "message": "see you"}})");
    pointAt(server);
    sc->uid = 42;
    sc->sendDeviceInfo = TRUE;
    info = AGDeviceInfoNew();
    AGDeviceInfoSetOSName(info, strdup("PALM_OS"));
    info->availableBytes = 12345;
    info->screenWidth = 160;
    addDb("DB1", AG_SENDRECORDS_ALL, TRUE, {90, 91});
    addDb("Missing", AG_SENDRECORDS_ALL, FALSE);
    addDb("Empty", AG_SENDRECORDS_ALL, FALSE, {5, 6});
    addDb("Skip", AG_SENDRECORDS_NONE, FALSE);
    addDb("Mods", AG_SENDRECORDS_MODIFIED, FALSE, {11, 12});
    handheld.add("DB1", 1, AG_RECORD_UPDATED, "a", {0x00, 0x07});
    handheld.add("DB1", 2, AG_RECORD_UNMODIFIED, "b");
    // Indexing alone creates the empty list, which makes hhOpen find the database and return 0.
    // Without this line Empty would be reported as unknown, like Missing.
    handheld.dbs["Empty"];
    handheld.add("Skip", 3, AG_RECORD_UPDATED, "s");
    handheld.add("Mods", 3, AG_RECORD_UNMODIFIED, "old");
    handheld.add("Mods", 4, AG_RECORD_NEW, "x", {0x00, 0x01});
    // The payload starts with its own length, 2, followed by the two characters; the server
    // reports it as "hi".
    handheld.extra.push_back({AG_XMLDATA_CMD, {0x02, 'h', 'i'}});

    newClient();
    AGClientProcessorSync(client);
    ASSERT_EQ(drive(client), STEP_DONE) << client->errorCode;
    EXPECT_EQ(client->errorCode, 0);

    auto recs = server.records();
    ASSERT_EQ(recs.size(), 1u);
    const Json &req = recs[0];
    EXPECT_EQ(req["path"].text, "/sync");
    EXPECT_EQ(req["headers"]["content-type"].text, "application/x-mal-client-data");
    EXPECT_EQ(req["headers"]["user-agent"].text, "Mozilla/3.0 (compatible; MAL  0.7)");
    // Each opened database sends its identifier pairs before its records and is then closed.
    // Missing appears as a single unknown-database command, and Skip does not appear at all.
    EXPECT_EQ(commandNames(req),
              (std::vector<std::string>{"AG_HELLO_CMD", "AG_DEVICEINFO_CMD", "AG_OPENDATABASE_CMD",
                                        "AG_NEWIDS_CMD", "AG_RECORD_CMD", "AG_RECORD_CMD",
                                        "AG_CLOSEDATABASE_CMD", "AG_UNKNOWNDATABASE_CMD",
                                        "AG_OPENDATABASE_CMD", "AG_NEWIDS_CMD",
                                        "AG_CLOSEDATABASE_CMD", "AG_OPENDATABASE_CMD",
                                        "AG_NEWIDS_CMD", "AG_RECORD_CMD", "AG_CLOSEDATABASE_CMD",
                                        "AG_XMLDATA_CMD", "AG_END_CMD"}));
    const Json &c = req["commands"];
    EXPECT_EQ(c[0]["username"].text, "user");
    EXPECT_EQ(c[0]["availableBytes"].num(), 12345);
    EXPECT_EQ(c[0]["serverUid"].num(), 42);
    EXPECT_EQ(c[1]["osName"].text, "PALM_OS");
    EXPECT_EQ(c[1]["screenWidth"].num(), 160);
    EXPECT_EQ(c[2]["dbName"].text, "DB1");
    EXPECT_EQ(c[3]["ids"][0].num(), 90);
    EXPECT_EQ(c[3]["ids"][1].num(), 91);
    EXPECT_EQ(c[4]["recordId"].num(), 1);
    EXPECT_EQ(c[4]["modification"].num(), 1);
    // 61 is the hex form of the one byte "a" that the record was given.
    EXPECT_EQ(c[4]["dataHex"].text, "61");
    EXPECT_EQ(c[4]["platformHex"].text, "0007"); // DB1 sends record platform data
    EXPECT_EQ(c[5]["modification"].num(), 0);
    EXPECT_EQ(c[7]["dbName"].text, "Missing");
    // Empty yields no record but still reports its identifier pairs.
    EXPECT_EQ(c[8]["dbName"].text, "Empty");
    EXPECT_EQ(c[9]["ids"][0].num(), 5);
    EXPECT_EQ(c[9]["ids"][1].num(), 6);
    EXPECT_EQ(c[11]["dbName"].text, "Mods");
    EXPECT_EQ(c[12]["ids"].items.size(), 2u);
    EXPECT_EQ(c[13]["recordId"].num(), 4);      // only the modified record
    EXPECT_TRUE(c[13]["platformHex"].isNull()); // Mods sends none
    EXPECT_EQ(c[15]["payload"].text, "hi");
    // Skip is absent: with sending turned off, the client does not even ask the handheld to open
    // it.
    EXPECT_EQ(handheld.opened, (std::vector<std::string>{"DB1", "Missing", "Empty", "Mods"}));

    // The reply: settings on the record, device commands through the callbacks.
    EXPECT_STREQ(sc->friendlyName, "Test Server");
    EXPECT_EQ(sc->readTimeout, 9);
    EXPECT_EQ(sc->hashPassword, AG_HASH_PASSWORD_NO);
    ASSERT_EQ(sc->cookieLength, 2);
    EXPECT_EQ(sc->cookie[0], 0xC0);
    // Record 8 came without text, hence the two spaces in its line. Record 9 reports two bytes of
    // platform data, which come from the resourceId in the scenario.
    EXPECT_EQ(device.calls,
              (std::vector<std::string>{"delete Gone", "open DB1", "clearmods", "record 7 4 new 0",
                                        "record 8 3  0", "record 9 1 upd 2", "close",
                                        "goodbye 1 see you"}));
    // DB1's earlier pair 90, 91 is gone after the upload. The pair 7, 1007 comes from the new
    // record 7, for which devRecord returned 1000 + 7. Mods was not part of the reply and keeps
    // its pair.
    EXPECT_EQ(pairs(AGServerConfigGetDBConfigNamed(sc, "DB1")), (std::vector<int32_t>{7, 1007}));
    EXPECT_EQ(pairs(AGServerConfigGetDBConfigNamed(sc, "Mods")), (std::vector<int32_t>{11, 12}));
    EXPECT_TRUE(AGCommandProcessorShouldSyncAgain(cp));
    // Direct mode performs while the connection is up.
    for (int16_t s : device.states)
        EXPECT_EQ(s, AG_CLIENT_STATE_COMMANDS);
}

// TRUE builds the request in memory before sending it, FALSE counts its length in a first pass and
// then produces it again. Both must give the server the same commands and the same number of
// bytes.
TEST_F(ClientProcessor, CountingAndBufferedRequestsSendTheSameStream)
{
    MalServer server(R"({"goodbye": {"message": "ok"}})");
    pointAt(server);
    addDb("DB", AG_SENDRECORDS_ALL, FALSE);
    // 300 bytes is past the 253 that a one-byte length can hold, so the counted length must
    // include the longer three-byte prefix.
    handheld.add("DB", 1, AG_RECORD_UPDATED, std::string(300, 'r'));
    handheld.add("DB", 2, AG_RECORD_NEW, "two");
    handheld.extra = {{AG_XMLDATA_CMD, {0x01, 'z'}}};
    for (AGBool buffered : {TRUE, FALSE}) {
        newClient(buffered);
        AGClientProcessorSync(client);
        EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
    }
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(commandNames(recs[0]), commandNames(recs[1]));
    EXPECT_EQ(recs[0]["bodyLength"].num(), recs[1]["bodyLength"].num());
    // In counting mode this length was announced before the body was produced, so a difference
    // between the two passes would show here.
    EXPECT_EQ(recs[1]["headers"]["content-length"].text, std::to_string(recs[1]["bodyLength"].num()));
    EXPECT_EQ(commandNames(recs[1]).size(), 7u); // HELLO, OPEN, 2 RECORD, CLOSE, XMLDATA, END
}

// A database, a record and device information are set up although none may be sent. The exact body
// and the empty opened list show that a ping leaves them alone.
TEST_F(ClientProcessor, PingSendsHeaderPingEnd)
{
    MalServer server(R"({"ping": {"goodbye": {"message": "pong"}}})");
    pointAt(server);
    sc->sendDeviceInfo = TRUE;
    info = AGDeviceInfoNew();
    addDb("DB", AG_SENDRECORDS_ALL, FALSE);
    handheld.add("DB", 1, AG_RECORD_UPDATED, "a");
    newClient();
    EXPECT_EQ(AGClientProcessorPing(client), 1);
    EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["kind"].text, "ping");
    EXPECT_EQ(recs[0]["bodyHex"].text, "da7e0100130000" "00");
    EXPECT_EQ(device.calls, (std::vector<std::string>{"goodbye 0 pong"}));
    EXPECT_TRUE(handheld.opened.empty());
}

TEST_F(ClientProcessor, EmptyDatabaseListSendsOnlyHelloAndTheProgramsCommands)
{
    MalServer server("{}");
    pointAt(server);
    // Two commands instead of one, to see that the client keeps asking the callback until it
    // returns 0 and preserves the order.
    handheld.extra = {{AG_XMLDATA_CMD, {0x01, 'a'}}, {AG_XMLDATA_CMD, {0x01, 'b'}}};
    newClient();
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 1u);
    // sendDeviceInfo is off: no DEVICEINFO even though there is none to send.
    EXPECT_EQ(commandNames(recs[0]), (std::vector<std::string>{"AG_HELLO_CMD", "AG_XMLDATA_CMD",
                                                               "AG_XMLDATA_CMD", "AG_END_CMD"}));
}

// In this mode commands are kept until the reply is complete and performed afterwards. The states
// show which ones were not kept: the first four calls happen while commands are still arriving,
// and from the record on everything waits for the performing state.
TEST_F(ClientProcessor, CollectingModePerformsUnbufferableTasksAtOnce)
{
    MalServer server(R"({"commands": [
        {"cmd": "ITEM", "currentItem": 1, "totalItems": 1, "itemName": "pre"},
        {"cmd": "TASK", "name": "t1", "bufferable": false},
        {"cmd": "ITEM", "currentItem": 1, "totalItems": 2, "itemName": "a"},
        {"cmd": "ITEM", "currentItem": 2, "totalItems": 2, "itemName": "b"},
        {"cmd": "RECORD", "id": 5, "mod": 2, "text": "r"},
        {"cmd": "TASK", "name": "t2", "bufferable": true},
        {"cmd": "ITEM", "currentItem": 1, "totalItems": 1, "itemName": "c"}],
      "goodbye": {"message": "bye"}})");
    pointAt(server);
    // An onEnd that asks to go on: the collected commands have run out, so
    // the exchange still ends normally.
    cp->onEnd = devEnd;
    device.endResult = STEP_CONTINUE;
    newClient();
    AGClientProcessorSetBufferServerCommands(client, TRUE);
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
    EXPECT_EQ(device.calls,
              (std::vector<std::string>{"item 1/1 pre", "task t1 nb", "item 1/2 a", "item 2/2 b",
                                        "record 5 2 r 0", "task t2 b", "item 1/1 c",
                                        "goodbye 0 bye", "end"}));
    // One state for each entry in calls, in the same order: four during the reception, five after
    // it.
    EXPECT_EQ(device.states,
              (std::vector<int16_t>{AG_CLIENT_STATE_COMMANDS, AG_CLIENT_STATE_COMMANDS,
                                    AG_CLIENT_STATE_COMMANDS, AG_CLIENT_STATE_COMMANDS,
                                    AG_CLIENT_STATE_PERFORMING, AG_CLIENT_STATE_PERFORMING,
                                    AG_CLIENT_STATE_PERFORMING, AG_CLIENT_STATE_PERFORMING,
                                    AG_CLIENT_STATE_PERFORMING}));
    // The connection must be closed by the time the exchange reports its end.
    EXPECT_EQ(client->transport.socket, nullptr);
}

/* Threaded mode: the receiving thread runs the exchange, this thread
** performs the commands. */
struct Threaded {
    // Guards what the two threads share. The struct must outlive the receiving thread, because its
    // destructor frees the buffer and the lock that thread uses; runThreaded and runSlow therefore
    // join the thread before they return.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    AGBufferWriter *shared = AGBufferWriterNew(1024);
    pthread_t thread{};
    int32_t result = -1;
    int idleCalls = 0;
    ~Threaded()
    {
        AGBufferWriterFree(shared);
        pthread_mutex_destroy(&lock);
    }
};

// Unlike drive() this loop has no deadline; it ends when the exchange does. The result travels
// through the thread's return pointer as a plain integer and is cast back after the join.
void *receiveMain(void *arg)
{
    auto *p = static_cast<AGClientProcessor *>(arg);
    int32_t r;
    do
        r = AGClientProcessorProcess(p);
    while (r == STEP_CONTINUE);
    return reinterpret_cast<void *>(static_cast<intptr_t>(r));
}

// The idle function receives just the client, so its counter is reached through this global, which
// runThreaded points at the current struct.
Threaded *g_threaded = nullptr;
void countIdle(AGClientProcessor *) { ++g_threaded->idleCalls; }

// The shared buffer, the lock and the offsets are all set before the thread starts, since
// afterwards they may only be touched under the rules of the two threads. The dispatcher runs on
// the calling thread until it is finished, and the join then makes the client's fields readable
// without the lock.
int32_t runThreaded(AGClientProcessor *client, Threaded &t, Device &device)
{
    device.client = nullptr; /* its state belongs to the receiving thread */
    client->sharedCommands = t.shared;
    client->commandLock = &t.lock;
    client->dispatchOffset = 0;
    client->receivedSize = 0;
    client->receiveThread = &t.thread;
    g_threaded = &t;
    AGClientProcessorSync(client);
    EXPECT_EQ(pthread_create(&t.thread, nullptr, receiveMain, client), 0);
    int32_t cancel = 0;
    // Returns 0 even when the reception fails; the outcome of the exchange is the receiving
    // thread's result.
    EXPECT_EQ(AGClientProcessorBeginCommandDispatcher(client, countIdle, &cancel), 0);
    void *r = nullptr;
    pthread_join(t.thread, &r);
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(r));
}

TEST_F(ClientProcessor, ThreadedModePerformsEverythingIncludingEnd)
{
    MalServer server(R"({"databases": [{"name": "DB", "records": [
        {"id": 1, "text": "one"}, {"id": 2, "text": "two"}, {"id": 3, "mod": 3}]}],
      "goodbye": {"message": "done"}})");
    pointAt(server);
    cp->onEnd = devEnd;
    newClient();
    Threaded t;
    EXPECT_EQ(runThreaded(client, t, device), STEP_DONE);
    EXPECT_EQ(client->errorCode, 0);
    // The "end" line matters here: the final command too must pass through the shared buffer and
    // be performed before the dispatcher returns.
    EXPECT_EQ(device.calls,
              (std::vector<std::string>{"open DB", "record 1 2 one 0", "record 2 2 two 0",
                                        "record 3 3  0", "close", "goodbye 0 done", "end"}));
    // The callbacks must run on the thread that called the dispatcher, never on the receiving one.
    for (std::thread::id id : device.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // Equal offsets mean that everything received was also performed.
    EXPECT_EQ(client->dispatchOffset, client->receivedSize);
    EXPECT_EQ(client->receiveDone, 1);
    EXPECT_GT(t.idleCalls, 0);
}

TEST_F(ClientProcessor, ThreadedModeStopsDispatchingWhenTheReplyBreaksOff)
{
    // The server closes in the middle of the second record: the receiving
    // side fails, and the dispatcher still returns after performing what
    // arrived before.
    MalServer server(R"({"databases": [{"name": "DB", "configure": false, "records": [
        {"id": 1, "text": "one"}, {"id": 2, "text": "twotwotwo"}]}], "closeAfterBytes": 40})");
    pointAt(server);
    newClient();
    Threaded t;
    EXPECT_EQ(runThreaded(client, t, device), STEP_ERROR);
    EXPECT_EQ(client->errorCode, 5463);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"record 1 2 one 0"}));
}

TEST_F(ClientProcessor, ThreadedDispatcherSleepsThroughAStallAndStillPumps)
{
    // Half a second without a byte: the dispatcher waits for the commands
    // instead of spinning, and still calls the idle function (the window
    // pump) at its interval the whole time.
    MalServer server(R"({"commands": [
        {"cmd": "ITEM", "currentItem": 1, "totalItems": 2, "itemName": "before"},
        {"cmd": "stall", "seconds": 0.5},
        {"cmd": "ITEM", "currentItem": 2, "totalItems": 2, "itemName": "after"}],
      "goodbye": {"message": "done"}})");
    pointAt(server);
    cp->onEnd = devEnd;
    newClient();
    Threaded t;
    EXPECT_EQ(runThreaded(client, t, device), STEP_DONE);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"item 1/2 before", "item 2/2 after",
                                                      "goodbye 0 done", "end"}));
    // About 33 at one per 15 ms; a spinning loop makes thousands.
    EXPECT_GE(t.idleCalls, 5);
    // The upper limit is what catches a spinning loop, while the lower one allows for a slow
    // machine.
    EXPECT_LE(t.idleCalls, 200);
}

TEST_F(ClientProcessor, ThreadedRepliesAreBoundedAlthoughPerformedCommandsAreReleased)
{
    // 17 records of 4 000 000 bytes: more than a kept reply may hold. The
    // dispatcher performs and releases what arrives, and the bound still
    // counts the whole reply.
    MalServer server(R"({"databases": [{"name": "DB", "configure": false,
                                         "generate": {"count": 17, "size": 4000000}}]})");
    pointAt(server);
    // Replaces the logging callback, which would copy each 4 MB record into a string.
    cp->onRecord = [](void *, int32_t *, int32_t *, int32_t, int32_t, int32_t, const uint8_t *, int32_t,
                      const uint8_t *) -> int32_t { return STEP_CONTINUE; };
    newClient();
    Threaded t;
    EXPECT_EQ(runThreaded(client, t, device), STEP_ERROR);
    EXPECT_EQ(client->errorCode, 5459);
    EXPECT_LE(client->receivedTotal, AG_CLIENT_MAX_KEPT_REPLY);
    // The total stopped within one record of the limit, the 100 bytes being room for its headers.
    // So the reply was refused at the command that would have crossed the limit, and not earlier.
    EXPECT_GT(client->receivedTotal, AG_CLIENT_MAX_KEPT_REPLY - 4000100);
}

/* Threaded mode against a dispatcher slower than the network: 2 000
** records of 4 000 bytes, each perform taking a while. */
struct SlowDispatch {
    // 2000 records of 4000 bytes make a reply of 8 000 000 bytes plus the headers.
    static constexpr int kRecords = 2000;
    static constexpr int kRecordSize = 4000;
    // Taken by slowRecord before it reads the client's counters, which the receiving thread
    // changes at the same time. The plain members below are used by the dispatching thread, and by
    // the test after the join.
    pthread_mutex_t *lock = nullptr;
    AGClientProcessor *client = nullptr;
    int32_t cancel = 0;
    // Selects the cancel test: the first record is then held until the receiver is blocked, and
    // the exchange is cancelled at that moment.
    bool cancelWhenTheReceiverWaits = false;
    bool sawReceiverWaiting = false;
    int performed = 0;
    int64_t mostAhead = 0; /* reply bytes received beyond the records performed */
};
SlowDispatch *g_slow = nullptr;

int32_t slowRecord(void *, int32_t *, int32_t *, int32_t, int32_t, int32_t, const uint8_t *, int32_t,
                   const uint8_t *)
{
    SlowDispatch &s = *g_slow;
    // Counted before measuring, so the record in hand is not part of the backlog.
    ++s.performed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pthread_mutex_lock(s.lock);
        // Received bytes minus the performed records' data: with 100 000 received and 5 performed
        // it is 100 000 - 20 000 = 80 000. Headers are not subtracted, so the figure runs slightly
        // high.
        int64_t ahead = s.client->receivedTotal - int64_t(s.performed) * SlowDispatch::kRecordSize;
        bool waiting = s.client->receiverWaiting != 0;
        pthread_mutex_unlock(s.lock);
        s.mostAhead = std::max(s.mostAhead, ahead);
        s.sawReceiverWaiting = s.sawReceiverWaiting || waiting;
        // Normally one pass is enough to take a sample. In the cancel test the loop repeats every
        // millisecond until the receiver waits, and the 20-second deadline turns a receiver that
        // never waits into a failed expectation instead of a hang.
        if (!s.cancelWhenTheReceiverWaits || waiting || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The dispatcher gets this flag by address, so it is stored atomically. Without cancelling,
    // the pause of 200 microseconds keeps performing slower than receiving: 2000 records take at
    // least 0.4 seconds.
    if (s.cancelWhenTheReceiverWaits)
        __atomic_store_n(&s.cancel, 1, __ATOMIC_RELAXED);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return STEP_CONTINUE;
}

/* Runs the exchange threaded with s's cancel flag; the receiving thread's
** result, or -1 when it has not ended 30 s after the dispatcher returned. */
int32_t runSlow(AGClientProcessor *client, Threaded &t, SlowDispatch &s)
{
    // Everything slowRecord reaches through g_slow is filled in before the dispatcher can call it.
    s.lock = &t.lock;
    s.client = client;
    g_slow = &s;
    client->sharedCommands = t.shared;
    client->commandLock = &t.lock;
    client->receiveThread = &t.thread;
    AGClientProcessorSync(client);
    EXPECT_EQ(pthread_create(&t.thread, nullptr, receiveMain, client), 0);
    EXPECT_EQ(AGClientProcessorBeginCommandDispatcher(client, nullptr, &s.cancel), 0);
    timespec until{};
    // pthread_timedjoin_np, a GNU extension, takes an absolute time on the realtime clock, so the
    // 30 seconds are added to the current time.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 30;
    void *r = nullptr;
    if (pthread_timedjoin_np(t.thread, &r, &until) != 0) {
        ADD_FAILURE() << "the receiving thread still waits after the dispatcher returned";
        std::abort(); /* it still uses the processor: nothing can be released */
    }
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(r));
}

// "configure": false leaves the commands around the records out of the reply, so it consists
// almost entirely of record data.
std::string slowReply()
{
    return R"({"databases": [{"name": "DB", "configure": false, "generate": {"count": )" +
           std::to_string(SlowDispatch::kRecords) + R"(, "size": )" + std::to_string(SlowDispatch::kRecordSize) +
           "}}]}";
}

/* The slow reply through a dispatcher slower than the receiver. */
class SlowThreaded : public ClientProcessor {
protected:
    // The server and the thread's data are local to this call. That works because runSlow returns
    // only after the receiving thread has ended; the client belongs to the fixture, so its
    // counters can still be checked afterwards.
    int32_t runSlowReply(SlowDispatch &s)
    {
        MalServer server(slowReply());
        pointAt(server);
        cp->onRecord = slowRecord;
        newClient();
        Threaded t;
        return runSlow(client, t, s);
    }
};

TEST_F(SlowThreaded, ReceiverWaitsWhileTheBacklogIsFull)
{
    // The whole reply is 8 MB; the receiver never holds more than the
    // backlog bound of it unperformed, and everything is still performed.
    SlowDispatch s;
    EXPECT_EQ(runSlowReply(s), STEP_DONE);
    EXPECT_EQ(client->errorCode, 0);
    EXPECT_EQ(s.performed, SlowDispatch::kRecords);
    // Without this the limits below could hold merely because the dispatcher kept up.
    EXPECT_TRUE(s.sawReceiverWaiting);
    // The command headers (about 15 bytes a record) are the slack.
    EXPECT_LE(s.mostAhead, AG_CLIENT_MAX_BACKLOG + 64 * 1024);
    EXPECT_LE(client->backlogPeak, AG_CLIENT_MAX_BACKLOG);
    // The backlog must also have filled to a good part of its limit, which shows that the receiver
    // was not held back too early.
    EXPECT_GT(client->backlogPeak, AG_CLIENT_MAX_BACKLOG / 2);
    EXPECT_EQ(client->backlog, 0);
    EXPECT_EQ(client->dispatcherLeft, 1);
}

TEST_F(SlowThreaded, CancelWhileTheReceiverWaitsEndsBothThreads)
{
    // The user cancels while the receiver waits for room: the dispatcher
    // returns at once and the receiver, no longer held, runs to its end.
    SlowDispatch s;
    s.cancelWhenTheReceiverWaits = true;
    EXPECT_EQ(runSlowReply(s), STEP_DONE);
    EXPECT_TRUE(s.sawReceiverWaiting);
    // The first record's callback sets the flag, and no second record may be performed after it.
    EXPECT_EQ(s.performed, 1);
    EXPECT_EQ(client->dispatcherLeft, 1);
    // More than 8 000 000 bytes arrived: the receiver read the rest of the reply although nobody
    // performed it any more.
    EXPECT_GT(client->receivedTotal, int64_t(SlowDispatch::kRecords) * SlowDispatch::kRecordSize);
}

// Each case is one broken reply and the status number it must produce. One server serves them all,
// answering the n-th exchange with the n-th entry, so the order of the table is the order of the
// loop.
TEST_F(ClientProcessor, FailureTable)
{
    struct Case {
        const char *reply;
        int32_t readTimeout;
        int32_t errorCode;
    } cases[] = {
        {R"({"streamHeader": {"major": 2}})", 0, 5480},
        {R"({"streamHeader": {"magic": 55935}})", 0, 5481},
        {R"({"garbageHex": "0102030405"})", 0, 5481},
        {R"({"http": {"status": 500}})", 0, 5459},
        {R"({"http": {"status": 401}})", 0, 5484},
        {R"({"http": {"status": 407}})", 0, 5479},
        {R"({"http": {"status": 502}})", 0, 5455},
        {R"({"closeWithoutReply": true})", 0, 5459},
        {R"({"closeAfterBytes": 7})", 0, 5463},
        {R"({"commands": [{"cmd": "raw", "hex": "1500"}]})", 0, 5463},
        {R"({"commands": [{"cmd": "HELLO"}]})", 0, 5459},
        {R"({"commands": [{"cmd": "TASK", "name": "long name", "length": 2}]})", 0, 5459},
        {R"({"stallBeforeReply": 3})", 1, 5463},
    };
    // Joins the replies with commas into the list placed in the scenario below.
    std::string exchanges;
    for (const Case &c : cases)
        exchanges += std::string(exchanges.empty() ? "" : ",") + c.reply;
    MalServer server(R"({"goodbye": {"message": "fine"}, "exchanges": [)" + exchanges + "]}");
    pointAt(server);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        // Zero except in the last case, where a timeout of 1 runs out during the stall of 3.
        sc->readTimeout = c.readTimeout;
        newClient();
        AGClientProcessorSync(client);
        EXPECT_EQ(drive(client), STEP_ERROR);
        EXPECT_EQ(client->errorCode, c.errorCode);
        EXPECT_EQ(client->state, AG_CLIENT_STATE_FAILED);
        // A failed exchange stays failed: a further step repeats the error. It also closes the
        // connection, which the next line relies on.
        EXPECT_EQ(AGClientProcessorProcess(client), STEP_ERROR);
        EXPECT_EQ(client->transport.socket, nullptr);
    }
    // Every case must have reached the server, including those in which it sent no usable reply.
    EXPECT_EQ(server.records().size(), std::size(cases));
    // Past the table the server answers normally again.
    sc->readTimeout = 0;
    newClient();
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
}

TEST_F(ClientProcessor, KeptRepliesAreBounded)
{
    // 17 records of 4 000 000 bytes: more than the collecting mode keeps.
    MalServer server(R"({"databases": [{"name": "DB", "generate": {"count": 17, "size": 4000000}}]})");
    pointAt(server);
    // Same size of reply as in the threaded test, but here the commands are kept in the client's
    // own request buffer.
    newClient();
    AGClientProcessorSetBufferServerCommands(client, TRUE);
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_ERROR);
    EXPECT_EQ(client->errorCode, 5459);
    EXPECT_LE(client->request.size, AG_CLIENT_MAX_KEPT_REPLY);
    // Commands that are being collected wait for the complete reply, so a reply refused halfway
    // performs nothing.
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(ClientProcessor, PerformFailureEndsWithUnknownErrorAndClosesOnTheNextStep)
{
    MalServer server(R"({"databases": [{"name": "DB", "records": [{"id": 1, "text": "a"},
                                                                   {"id": 2, "text": "b"}]}]})");
    pointAt(server);
    // Makes the first record's callback fail; the second record must then not be performed.
    device.recordResult = STEP_ERROR;
    newClient();
    AGClientProcessorSync(client);
    int32_t r;
    do
        r = AGClientProcessorProcess(client);
    while (r == STEP_CONTINUE);
    EXPECT_EQ(r, STEP_ERROR);
    EXPECT_EQ(client->errorCode, 5459);
    // The failing step itself leaves the connection open; the next call closes it and keeps the
    // error number.
    EXPECT_NE(client->transport.socket, nullptr);
    EXPECT_EQ(AGClientProcessorProcess(client), STEP_ERROR);
    EXPECT_EQ(client->transport.socket, nullptr);
    EXPECT_EQ(client->errorCode, 5459);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open DB", "record 1 2 a 0"}));

    // In the collecting mode the failing command's result comes back as it
    // is, with no status number.
    device.calls.clear();
    newClient();
    AGClientProcessorSetBufferServerCommands(client, TRUE);
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_ERROR);
    EXPECT_EQ(client->errorCode, 0);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open DB", "record 1 2 a 0"}));

    // A result the exchange does not know comes back once as it is; the
    // exchange has then failed with 5459.
    callbacks.performCommand = [](void *, int32_t *, AGReader *) -> int32_t { return 7; };
    newClient();
    AGClientProcessorSync(client);
    // drive() stops at any result other than STEP_CONTINUE, so the 7 comes through unchanged.
    EXPECT_EQ(drive(client), 7);
    EXPECT_EQ(client->errorCode, 5459);
    EXPECT_EQ(AGClientProcessorProcess(client), STEP_ERROR);
    EXPECT_EQ(client->transport.socket, nullptr);
}

TEST_F(ClientProcessor, ConnectionRefused)
{
    // A port of the range that nothing listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    for (int p = 23500; p < 24000 && port == 0; ++p) {
        a.sin_port = htons(static_cast<uint16_t>(p));
        // A bind that succeeds shows that the port is free. The socket never listens and is closed
        // again, so a later connect is refused.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            port = p;
    }
    close(fd);
    ASSERT_NE(port, 0);
    // Set by hand because pointAt() needs a running server.
    sc->hostname = strdup("127.0.0.1");
    sc->port = static_cast<int16_t>(port);
    newClient();
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_ERROR);
    EXPECT_EQ(client->errorCode, 5455);
}

// Runs the dispatcher without any network: the test writes the commands into the shared buffer
// itself and plays the part of the receiving thread. The client is never processed, so the address
// is not used.
TEST_F(ClientProcessor, DispatcherCopiesWholeCommandsAndHonoursCancel)
{
    sc->hostname = strdup("127.0.0.1");
    sc->port = 1;
    cp->onEnd = devEnd;
    newClient();
    Threaded t;
    client->sharedCommands = t.shared;
    client->commandLock = &t.lock;
    client->receiveThread = &t.thread;
    // GOODBYE whose length prefix is written in the three-byte form, then END.
    AGBufferWriter *body = AGBufferWriterNew(16);
    // The body is two one-byte numbers, a one-byte length and "hi", 5 bytes in all.
    AGWriteCompactInt(&body->writer, 0);
    AGWriteCompactInt(&body->writer, 0);
    AGWriteString(&body->writer, "hi", 2);
    // FE announces a two-byte length, so FE 00 05 means 5. The dispatcher must take the size of
    // the prefix from its first byte and not from how large the value is.
    const uint8_t head[] = {AG_GOODBYE_CMD, 0xFE, 0x00, static_cast<uint8_t>(body->size)};
    AGWriteBytes(&t.shared->writer, head, sizeof head);
    AGWriteBytes(&t.shared->writer, body->data, body->size);
    AGWriteEND(&t.shared->writer);
    AGBufferWriterFree(body);

    // Cancelled: nothing is performed, even though commands are waiting.
    client->receivedSize = t.shared->size;
    int32_t cancel = 1;
    EXPECT_EQ(AGClientProcessorBeginCommandDispatcher(client, nullptr, &cancel), 0);
    EXPECT_TRUE(device.calls.empty());

    // No receiving thread exists to set this, so the test states that nothing more will come.
    client->receiveDone = 1;
    cancel = 0;
    // The second call performs both commands from the start, since the cancelled one left them in
    // place.
    EXPECT_EQ(AGClientProcessorBeginCommandDispatcher(client, nullptr, &cancel), 0);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"goodbye 0 hi", "end"}));
    EXPECT_EQ(client->dispatchOffset, t.shared->size);
}

struct Echo {
    std::string text;
};
void collectEcho(void *ctx, const char *text) { static_cast<Echo *>(ctx)->text += text; }

// One call to the processor covers two requests: the 401 makes the client send the request again
// with an added header, without a new synchronisation being started.
TEST_F(ClientProcessor, Http401RestartThroughAProxyWithCredentials)
{
    // The server stands in for the proxy's destination: it takes the
    // absolute request target and answers 401 until the credentials come
    // in an Authorization header.
    MalServer server(R"({"httpAuth": {"username": "pu", "password": "pp"},
                         "goodbye": {"message": "through"}})");
    ASSERT_GT(server.port(), 0);
    // Names under .invalid are reserved and never resolve, so the exchange can only succeed if the
    // client leaves the name to the proxy.
    sc->hostname = strdup("mal.invalid");
    sc->port = 1234;
    useProxyWithCredentials(server.port());
    Echo echo;
    AGSetDiagnosticsEcho(collectEcho, &echo);
    newClient();
    AGClientProcessorSync(client);
    EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
    // The callback holds the address of the local echo, so it is removed before the test ends.
    AGSetDiagnosticsEcho(nullptr, nullptr);
    // The client changed the location settings itself when the 401 came in, which is why the
    // second request carries the header.
    EXPECT_TRUE(location->useAuthorizationHeader);
    // The diagnostics echo shows both requests, never the credentials.
    EXPECT_NE(echo.text.find(">>> ---- Post String\nPOST http://mal.invalid:1234/sync HTTP/1.0\r\n"),
              std::string::npos);
    EXPECT_NE(echo.text.find("Proxy-authorization: Basic <assigned>"), std::string::npos);
    EXPECT_NE(echo.text.find("\nAuthorization: Basic <assigned>"), std::string::npos);
    EXPECT_NE(echo.text.find(">>>>----\n\n\n"), std::string::npos);
    EXPECT_EQ(echo.text.find("cHU6cHA="), std::string::npos); // Base64 of pu:pp
    EXPECT_EQ(device.calls, (std::vector<std::string>{"goodbye 0 through"}));
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["target"].text, "http://mal.invalid:1234/sync");
    // The server's record masks credentials too, so this shows that the header was present but not
    // what it held.
    EXPECT_EQ(recs[0]["headers"]["proxy-authorization"].text, "<assigned>");
    // The first request lacks the Authorization header and is answered with 401; the second has it
    // and is accepted.
    EXPECT_EQ(recs[0]["httpAuth"].text, "absent");
    EXPECT_EQ(recs[0]["reply"]["status"].num(), 401);
    EXPECT_EQ(recs[1]["httpAuth"].text, "ok");
    EXPECT_EQ(recs[1]["headers"]["host"].text, "mal.invalid");
    EXPECT_EQ(commandNames(recs[1]), (std::vector<std::string>{"AG_HELLO_CMD", "AG_END_CMD"}));
}

TEST_F(ClientProcessor, ClearLogOnAcrossTwoExchanges)
{
    MalServer server(R"({"auth": {"mode": "clear", "username": "user", "password": "pw"},
                         "serverConfig": {"friendlyName": "S", "hashPassword": false}})");
    pointAt(server);
    AGServerConfigChangePassword(sc, "pw");
    // The first exchange ends in a challenge and the second carries the password, so a count of 2
    // also shows that the client asked to go on.
    EXPECT_EQ(syncWithRetries(), 2);
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["logon"]["result"].text, "challenge");
    EXPECT_EQ(recs[1]["logon"]["result"].text, "clear");
    EXPECT_EQ(sc->hashPassword, AG_HASH_PASSWORD_NO);

    // A record without a password sends the 0xFF-terminated field, which
    // a server with an empty password accepts.
    MalServer empty(R"({"auth": {"mode": "clear", "username": "user", "password": ""}})");
    pointAt(empty);
    AGServerConfigChangePassword(sc, nullptr);
    // With nothing to hash or challenge, a single exchange is enough.
    EXPECT_EQ(syncWithRetries(), 1);
    EXPECT_EQ(empty.records()[0]["logon"]["result"].text, "clear");
}

TEST_F(ClientProcessor, HashedLogOnUsesTheNonceOfTheFirstExchange)
{
    // hashPassword in the reply's settings switches the client to hashed log-on, and the nonce
    // arrives with the same first reply.
    MalServer server(R"({"auth": {"mode": "hashed", "username": "user", "password": "pw"},
                         "serverConfig": {"friendlyName": "S", "hashPassword": true},
                         "goodbye": {"message": "welcome"}})");
    pointAt(server);
    AGServerConfigChangePassword(sc, "pw");
    EXPECT_EQ(syncWithRetries(), 2);
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["logon"]["result"].text, "challenge");
    // The first request has no nonce to hash with yet, so it carries an empty digest.
    EXPECT_EQ(recs[0]["logon"]["digest"].text, "null");
    EXPECT_EQ(recs[1]["logon"]["result"].text, "hashed");
    EXPECT_EQ(sc->hashPassword, AG_HASH_PASSWORD_YES);
    // Once hashing is in force, the readable password must be gone from the settings.
    EXPECT_EQ(sc->password, nullptr);
    // The second HELLO carried the nonce the first reply handed out.
    char hex[33];
    // 16 bytes give 32 hex digits; each call writes two of them and a NUL that the next call
    // overwrites, so the buffer holds 33.
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", sc->nonce[i]);
    EXPECT_EQ(recs[1]["logon"]["nonce"].text, std::string(hex));
    EXPECT_EQ(device.calls.back(), "goodbye 0 welcome");

    // A wrong password is refused.
    MalServer other(R"({"auth": {"mode": "hashed", "username": "user", "password": "other",
                                 "requireIssuedNonce": false}})");
    pointAt(other);
    // The processor starts afresh for a separate synchronisation, which syncWithRetries()
    // otherwise does.
    AGCommandProcessorStart(cp);
    newClient();
    AGClientProcessorSync(client);
    // A refused password is not a failure of the exchange: it ends normally, and the refusal
    // arrives as the goodbye message.
    EXPECT_EQ(drive(client), STEP_DONE);
    auto recs2 = other.records();
    ASSERT_EQ(recs2.size(), 1u);
    EXPECT_EQ(recs2[0]["logon"]["result"].text, "rejected");
    EXPECT_EQ(device.calls.back(), "goodbye 0 Invalid user name or password.");
}

// Four routes times three modes give 12 exchanges with one server, and every one of them must lead
// to the same calls.
TEST_F(ClientProcessor, EveryWayOfPerformingDirectlyAndThroughTheProxies)
{
    // Both proxies are external programs, so the test is skipped where they are not installed.
    if (!onPath("tinyproxy") || !onPath("danted"))
        GTEST_SKIP() << "tinyproxy and danted are needed";
    MalServer server(R"({"databases": [{"name": "DB", "records": [{"id": 1, "text": "one"},
                         {"id": 2, "mod": 3}]}], "goodbye": {"message": "bye"}})");
    Daemon http(tinyproxyConfig);
    Daemon socks(danteConfig);
    ASSERT_GT(http.port(), 0) << "tinyproxy did not start";
    ASSERT_GT(socks.port(), 0) << "danted did not start";
    pointAt(server);
    cp->onEnd = devEnd;
    const std::vector<std::string> expected = {"open DB", "record 1 2 one 0", "record 2 3  0",
                                               "close", "goodbye 0 bye", "end"};
    struct Route {
        const char *name;
        bool http, socks;
    } routes[] = {{"direct", false, false}, {"HTTP proxy", true, false},
                  {"SOCKS 4", false, true}, {"SOCKS 4 to the HTTP proxy", true, true}};
    enum Mode { Direct, Collecting, Threaded_ };
    size_t exchanges = 0;
    for (const Route &route : routes) {
        for (Mode mode : {Direct, Collecting, Threaded_}) {
            SCOPED_TRACE(testing::Message() << route.name << " mode " << mode);
            AGLocationConfigFree(location);
            location = AGLocationConfigNew();
            // Both proxy addresses are filled in every time; the two flags alone decide the route.
            // With both set, the SOCKS proxy is used to reach the HTTP proxy.
            location->useHttpProxy = route.http;
            location->httpProxyHost = strdup("127.0.0.1");
            location->httpProxyPort = static_cast<uint16_t>(http.port());
            location->useSocksProxy = route.socks;
            location->socksProxyHost = strdup("127.0.0.1");
            location->socksProxyPort = static_cast<uint16_t>(socks.port());
            device.calls.clear();
            newClient();
            int32_t result;
            if (mode == Threaded_) {
                Threaded t;
                result = runThreaded(client, t, device);
            } else {
                AGClientProcessorSetBufferServerCommands(client, mode == Collecting);
                AGClientProcessorSync(client);
                result = drive(client);
            }
            EXPECT_EQ(result, STEP_DONE) << client->errorCode;
            EXPECT_EQ(device.calls, expected);
            // The server's record keeps growing over the 12 exchanges, so the expected size is
            // counted along and the last entry is the current one.
            ++exchanges;
            auto recs = server.records();
            ASSERT_EQ(recs.size(), exchanges);
            // tinyproxy marks what it forwarded.
            EXPECT_EQ(recs.back()["headers"]["via"].isNull(), !route.http);
            EXPECT_EQ(recs.back()["path"].text, "/sync");
        }
    }
}

} // namespace

// The HELLO with the clear password, the collected body and the HTTP
// header with the proxy's credentials lie in memory that core dumps leave
// out, whatever the process's dump settings.
TEST_F(ClientProcessor, RequestPiecesWithSecretsLieInMemoryLeftOutOfDumps)
{
    MalServer server(R"({"goodbye": {"message": "hi"}})");
    // Checked here because pointAt() would set the loopback address, while this test needs a host
    // that is reached through the proxy.
    ASSERT_GT(server.port(), 0);
    sc->hostname = strdup("mal.invalid");
    sc->port = 1234;
    sc->username = strdup("user");
    sc->hashPassword = AG_HASH_PASSWORD_NO;
    AGServerConfigChangePassword(sc, "hello-pw");
    EXPECT_TRUE(inDontDumpMemory(sc->password));
    useProxyWithCredentials(server.port());
    newClient();
    AGClientProcessorSync(client);
    bool sawHello = false, sawHeader = false;
    int32_t r = STEP_CONTINUE;
    // Steps the exchange by hand, since the pieces exist only at certain moments: the HELLO right
    // after it was written, the header and collected body once the header was built. The loop
    // stops at the header, and its step limit keeps it finite.
    for (int i = 0; i < 100000 && r == STEP_CONTINUE && !sawHeader; ++i) {
        r = AGClientProcessorProcess(client);
        if (client->state == AG_CLIENT_STATE_HELLO_SENT && !sawHello) {
            sawHello = true;
            std::string request(reinterpret_cast<char *>(client->request.data),
                                static_cast<size_t>(client->request.size));
            EXPECT_NE(request.find("hello-pw"), std::string::npos);
            EXPECT_TRUE(inDontDumpMemory(client->request.data));
        }
        if (client->requestHeader != nullptr) {
            sawHeader = true;
            EXPECT_NE(strstr(client->requestHeader, "Proxy-authorization: Basic cHU6cHA="), nullptr);
            EXPECT_TRUE(inDontDumpMemory(client->requestHeader));
            // The HELLO now lies in the collected body, which is a different buffer and has to be
            // checked on its own.
            ASSERT_NE(client->body, nullptr);
            std::string body(reinterpret_cast<char *>(client->body->data),
                             static_cast<size_t>(client->body->size));
            EXPECT_NE(body.find("hello-pw"), std::string::npos);
            EXPECT_TRUE(inDontDumpMemory(client->body->data));
        }
    }
    // Guards against a loop that never met either moment, in which case none of the checks inside
    // it would have run.
    EXPECT_TRUE(sawHello);
    EXPECT_TRUE(sawHeader);
    // Continues the same exchange from where the loop left it.
    EXPECT_EQ(drive(client), STEP_DONE) << client->errorCode;
    EXPECT_EQ(device.calls, (std::vector<std::string>{"goodbye 0 hi"}));
    // The reply's commands are no secret: their buffer is plain memory.
    if (client->requestValid) {
        EXPECT_FALSE(AGSecretIsGuarded(client->request.data));
    }
}
