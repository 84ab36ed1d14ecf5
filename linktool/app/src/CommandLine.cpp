// CorvaneLink's command line and its hand-over text.
#include "CommandLine.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

// Turns the program's arguments into one text, decides from it what the start asks for, and packs
// it with an activation token for the running instance. Sorting works on the joined text, not on
// single arguments: "-dde" followed by "x" becomes "-dde x", which is a document. The receiver
// unpacks and sorts the text again, so a relative path must be made absolute before packing.
QByteArray RawCommandLine(int argc, char **argv) {
    QByteArray text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

LinkCommand ClassifyCommandLine(const QByteArray &commandLine) {
    if (commandLine.isEmpty()) return LinkCommand::ShowDialog;
    if (commandLine == "-dde") return LinkCommand::DdeServer;
    // The trailing blank counts: "-activesync" alone is a document, while "-activesync" plus an
    // empty argument joins to "-activesync " and opens the dialog.
    if (commandLine.contains("-activesync ")) return LinkCommand::ShowDialog;
    return LinkCommand::Document;
}

QByteArray AbsoluteDocumentPath(const QByteArray &commandLine) {
    if (ClassifyCommandLine(commandLine) != LinkCommand::Document || commandLine.startsWith('-') ||
        commandLine.startsWith('/') || commandLine.contains("://"))
        return commandLine;
    return QFile::encodeName(QDir::current().absoluteFilePath(QFile::decodeName(commandLine)));
}

QByteArray EncodeHandOver(const QByteArray &activationToken, const QByteArray &commandLine) {
    QByteArray token = activationToken;
    // Decoding splits at the first line feed, so the token may hold none: "tok\n1" travels as
    // "tok1".
    token.replace('\n', "");
    return token + '\n' + commandLine;
}

void DecodeHandOver(const QByteArray &text, QByteArray *activationToken, QByteArray *commandLine) {
    qsizetype at = text.indexOf('\n');
    if (at < 0) {
        // A sender without a token line: the whole text is the command line.
        *activationToken = QByteArray();
        *commandLine = text;
        return;
    }
    *activationToken = text.left(at);
    *commandLine = text.mid(at + 1);
}

QByteArray ActivationTokenFromEnvironment() {
    QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty()) token = qgetenv("DESKTOP_STARTUP_ID");
    return token;
}
