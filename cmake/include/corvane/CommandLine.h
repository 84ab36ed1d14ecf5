/*
** The command line of every Corvane program: CLI11, with the same
** --help and --version, the same error form ("PROGRAM: what is wrong" and
** where to find help, on stderr) and the same exit codes (0 success and
** after --help or --version, 1 failure, 2 bad usage).
*/
#ifndef CORVANE_COMMANDLINE_H
#define CORVANE_COMMANDLINE_H

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "corvane/InstallLayout.h"

namespace corvane::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A program's parser with --version ("NAME VERSION") and help that shows
// the options after the description.
inline void setUp(CLI::App &app) {
    app.set_version_flag("--version", app.get_name() + " " CORVANE_VERSION_TEXT, "show the version and exit");
    app.set_help_flag("-h,--help", "show this text and exit");
    app.get_formatter()->column_width(30);
}

// The full command name of the subcommand being parsed ("hotsync sync").
inline std::string commandName(const CLI::App *app) {
    std::string name;
    for (const CLI::App *a = app; a != nullptr; a = a->get_parent())
        name = a->get_name() + (name.empty() ? "" : " " + name);
    return name;
}

// Parses argv. Returns -1 to go on, else the exit code: 0 after --help or
// --version (printed on stdout), 2 after a usage error.
inline int parse(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            app.exit(e, std::cout, std::cerr);
            return kExitOk;
        }
        const CLI::App *where = &app;
        for (;;) {
            auto chosen = where->get_subcommands();
            if (chosen.empty()) break;
            where = chosen.front();
        }
        std::string name = commandName(where);
        std::cerr << app.get_name() << ": " << e.what() << "\nRun \"" << name << " --help\" for the usage.\n";
        return kExitUsage;
    }
}

}  // namespace corvane::cli

#endif  // CORVANE_COMMANDLINE_H
