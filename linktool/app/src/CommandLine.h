/*
** CorvaneLink's command line: the raw text rebuilt from the arguments and
** what it asks for, and the hand-over text a second start sends to the
** running instance (the activation token the desktop gave the second
** start, then the command line).
*/
#ifndef CORVANE_LINKTOOL_COMMANDLINE_H
#define CORVANE_LINKTOOL_COMMANDLINE_H

#include <QByteArray>

enum class LinkCommand {
    ShowDialog,  // empty, or holding "-activesync "
    DdeServer,   // exactly "-dde"
    Document,    // anything else: a document path
};

// The text after the program name: the arguments joined by single blanks.
QByteArray RawCommandLine(int argc, char **argv);

LinkCommand ClassifyCommandLine(const QByteArray &commandLine);

// A document path made absolute against the current directory, so that the
// running instance, whose directory differs, opens the same file. Options
// (a leading "-"), absolute paths and URLs stay as they are.
QByteArray AbsoluteDocumentPath(const QByteArray &commandLine);

// The hand-over text: "<token>\n<command line>"; the token has no line feed.
QByteArray EncodeHandOver(const QByteArray &activationToken, const QByteArray &commandLine);
void DecodeHandOver(const QByteArray &text, QByteArray *activationToken, QByteArray *commandLine);

// The token the desktop gave this process: XDG_ACTIVATION_TOKEN (Wayland)
// or DESKTOP_STARTUP_ID (X11), or empty.
QByteArray ActivationTokenFromEnvironment();

#endif /* CORVANE_LINKTOOL_COMMANDLINE_H */
