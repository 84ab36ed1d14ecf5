/*
** The command line of every Corvane program: CLI11, with the same
** --help and --version, the same error form ("PROGRAM: what is wrong", the
** usage of the command and where to find help, on stderr) and the same exit
** codes (0 success and after --help or --version, 1 failure, 2 bad usage).
*/
#ifndef CORVANE_COMMANDLINE_H
#define CORVANE_COMMANDLINE_H

#include <CLI/CLI.hpp>

#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/InstallLayout.h"

namespace corvane::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Help in the usual order: the usage lines first (written by hand where a
// command has several forms), then the description (or the longer text a
// command has for its help, its description being the line shown in its
// parent's list of commands), the arguments, the options, the commands and
// the footer.
class Formatter : public CLI::Formatter {
public:
    void setUsage(const CLI::App *app, std::string lines) { usages_[app] = std::move(lines); }
    void setDetails(const CLI::App *app, std::string text) { details_[app] = std::move(text); }

    std::string make_usage(const CLI::App *app, std::string name) const override {
        auto it = usages_.find(app);
        if (it == usages_.end()) return CLI::Formatter::make_usage(app, std::move(name));
        std::string out = "Usage: ";
        for (char c : it->second) out += c == '\n' ? std::string("\n       ") : std::string(1, c);
        return out + "\n";
    }

    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        std::stringstream out;
        out << make_usage(app, name);
        auto details = details_.find(app);
        std::string description = details != details_.end() ? details->second + "\n" : make_description(app);
        if (!description.empty()) out << '\n' << description;
        out << make_positionals(app) << make_groups(app, mode) << make_subcommands(app, mode);
        std::string footer = make_footer(app);
        if (!footer.empty()) out << '\n' << footer;
        return out.str();
    }

private:
    std::map<const CLI::App *, std::string> usages_;
    std::map<const CLI::App *, std::string> details_;
};

inline Formatter &formatter(const CLI::App &app) {
    return *std::static_pointer_cast<Formatter>(app.get_formatter());
}

// A program's parser with --version ("NAME VERSION") and help. Call it
// before adding subcommands: they share the formatter.
inline void setUp(CLI::App &app, std::shared_ptr<Formatter> help = std::make_shared<Formatter>()) {
    app.formatter(std::move(help));
    app.set_version_flag("--version", app.get_name() + " " CORVANE_VERSION_TEXT, "show the version and exit");
    app.set_help_flag("-h,--help", "show this text and exit");
    app.get_formatter()->column_width(30);
    app.get_formatter()->label("Positionals", "Arguments");
}

// The usage lines of a command, one form a line ("prog sub ARG [--opt X]").
inline void setUsage(CLI::App &app, std::string lines) { formatter(app).setUsage(&app, std::move(lines)); }

// The text a command's help shows in place of its one-line description.
inline void setDetails(CLI::App &app, std::string text) { formatter(app).setDetails(&app, std::move(text)); }

// The full command name of the subcommand being parsed ("hotsync sync").
inline std::string commandName(const CLI::App *app) {
    std::string name;
    for (const CLI::App *a = app; a != nullptr; a = a->get_parent())
        name = a->get_name() + (name.empty() ? "" : " " + name);
    return name;
}

// The root program of a subcommand.
inline const CLI::App *program(const CLI::App *app) {
    while (app->get_parent() != nullptr) app = app->get_parent();
    return app;
}

// The deepest subcommand chosen on the command line (app itself if none).
inline const CLI::App *chosen(const CLI::App *app) {
    for (;;) {
        auto subs = app->get_subcommands();
        if (subs.empty()) return app;
        app = subs.front();
    }
}

// Reports bad usage of the command app: what is wrong, the command's usage
// and where to find help. Returns the exit code 2.
inline int usageError(const CLI::App &app, const std::string &message) {
    std::string name = commandName(&app);
    std::cerr << program(&app)->get_name() << ": " << message << "\n"
              << formatter(app).make_usage(&app, name) << "Run \"" << name << " --help\" for the usage.\n";
    return kExitUsage;
}

// Parses argv. Returns -1 to go on, else the exit code: 0 after --help or
// --version (printed on stdout), 2 after a usage error. reword, when
// given, puts an error message into the program's own terms.
inline int parse(CLI::App &app, int argc, char **argv,
                 const std::function<std::string(const std::string &)> &reword = nullptr) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            app.exit(e, std::cout, std::cerr);
            return kExitOk;
        }
        const CLI::App *where = chosen(&app);
        std::string message = e.what();
        if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
            std::islower(static_cast<unsigned char>(message[1])))
            message[0] = char(std::tolower(static_cast<unsigned char>(message[0])));
        // Said plainly: an option the command does not know, a word where
        // a command is expected, an argument too many.
        std::vector<std::string> extra = where->remaining();
        if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr && !extra.empty() && !extra.front().empty()) {
            bool hasCommands =
                !where->get_subcommands([](const CLI::App *s) { return !s->get_name().empty(); }).empty();
            if (extra.front().size() > 1 && extra.front()[0] == '-')
                message = "unknown option " + extra.front();
            else if (hasCommands)
                message = "unknown " + (where == &app ? std::string() : where->get_name() + " ") +
                          "command: " + extra.front();
            else
                message = "unexpected argument " + extra.front();
        }
        return usageError(*where, reword ? reword(message) : message);
    }
}

}  // namespace corvane::cli

#endif  // CORVANE_COMMANDLINE_H
