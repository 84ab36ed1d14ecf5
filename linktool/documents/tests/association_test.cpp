// The desktop's file association in a private data directory: the files
// corvane-setup installs equal the tree's, the desktop's MIME lookup names
// our types for the three extensions, and an "open" of a downloaded
// document starts CorvaneLink with it.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

#include "corvane_test_support.h"
#include "desktop/DesktopFiles.h"

namespace {

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool have(const char *program) {
    return corvane_test::run({"sh", "-c", std::string("command -v ") + program}).code == 0;
}

}  // namespace

class AssociationTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString data_, downloads_, opened_, program_;

    QString run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
        corvane_test::Result r = corvane_test::run(args, env);
        return QString::fromStdString(r.output).trimmed();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        corvane_test::usePrivateDesktop(dir_.path().toStdString());
        data_ = dir_.path() + "/home/.local/share";
        // Only the system's own data: our files come from the user's.
        setenv("XDG_DATA_DIRS", "/usr/share", 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        downloads_ = dir_.path() + "/Downloads";
        QDir().mkpath(downloads_);
        // CorvaneLink's stand-in: records the arguments it was started with.
        opened_ = dir_.path() + "/opened";
        program_ = dir_.path() + "/bin/CorvaneLink";
        QDir().mkpath(dir_.path() + "/bin");
        QFile script(program_);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(opened_).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (CorvaneDesktopFilesSystemWide()) QSKIP("the association is installed system-wide on this machine");
    }

    // The texts corvane-setup writes are the tree's desktop/ files.
    void textsAreTheTreesFiles() {
        char *entry = CorvaneDesktopEntry("CorvaneLink");
        QCOMPARE(QByteArray(entry), readFile(CORVANE_SOURCE_DIR "/desktop/CorvaneLink.desktop"));
        free(entry);
        QCOMPARE(QByteArray(CorvaneMimePackage()), readFile(CORVANE_SOURCE_DIR "/desktop/corvane.xml"));
        // A path with blanks and reserved characters is quoted.
        entry = CorvaneDesktopEntry("/opt/My Apps/100%/a\"b$c\\d");
        QVERIFY2(QByteArray(entry).contains("Exec=\"/opt/My Apps/100%%/a\\\\\"b\\\\$c\\\\\\\\d\" %f\n"), entry);
        free(entry);
    }

    void setupInstallsForTheUser() {
        corvane_test::Result r =
            corvane_test::run({SETUP_PROGRAM, "--quiet", "--link-program", program_.toStdString()});
        QVERIFY2(r.code == 0, r.output.c_str());
        QString entry = data_ + "/applications/CorvaneLink.desktop";
        QVERIFY(QFile::exists(entry));
        QVERIFY(QFile::exists(data_ + "/mime/packages/corvane.xml"));
        QVERIFY(QFile::exists(data_ + "/mime/mime.cache"));
        if (have("desktop-file-validate")) {
            r = corvane_test::run({"desktop-file-validate", entry.toStdString()});
            QVERIFY2(r.code == 0, r.output.c_str());
        }
        // Set-up again leaves one of each.
        QCOMPARE(corvane_test::run({SETUP_PROGRAM, "--quiet", "--link-program", program_.toStdString()}).code, 0);
        QCOMPARE(QDir(data_ + "/applications").entryList({"*.desktop"}).size(), 1);
    }

    // xdg-mime on a desktop that looks types up with gio, and in its
    // generic form for the extensions no other type claims.
    void mimeTypesOfTheExtensions() {
        if (!have("xdg-mime") || !have("gio")) QSKIP("xdg-utils or gio is not installed");
        struct Case {
            const char *name;
            const char *content;
            const char *type;
        } cases[] = {
            {"site.crv", "<MALServer friendlyName=\"A\"/>", CORVANE_SERVER_MIME_TYPE},
            {"news.sub", "abc", CORVANE_SUBSCRIPTION_MIME_TYPE},
            {"news.subs", "<channel/>", CORVANE_SUBSCRIPTION_MIME_TYPE},
            {"NEWS.SUB", "<channel/>", CORVANE_SUBSCRIPTION_MIME_TYPE},
        };
        for (const Case &c : cases) {
            QString path = downloads_ + "/" + c.name;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(c.content);
            f.close();
            QCOMPARE(run({"xdg-mime", "query", "filetype", path.toStdString()}, {{"XDG_CURRENT_DESKTOP", "GNOME"}}),
                     QString(c.type));
        }
        for (const char *type : {CORVANE_SERVER_MIME_TYPE, CORVANE_SUBSCRIPTION_MIME_TYPE})
            QCOMPARE(run({"xdg-mime", "query", "default", type}), QString("CorvaneLink.desktop"));
        // The generic lookup (no desktop named): ".sub" is also the
        // subtitle types' extension there, the other two are ours alone.
        if (have("mimetype")) {
            QCOMPARE(run({"xdg-mime", "query", "filetype", (downloads_ + "/site.crv").toStdString()}),
                     QString(CORVANE_SERVER_MIME_TYPE));
            QCOMPARE(run({"xdg-mime", "query", "filetype", (downloads_ + "/news.subs").toStdString()}),
                     QString(CORVANE_SUBSCRIPTION_MIME_TYPE));
        }
    }

    // What a browser does with a finished download.
    void openingADownloadStartsCorvaneLink() {
        if (!have("gio")) QSKIP("gio is not installed");
        QString doc = downloads_ + "/reference server.crv";
        QFile f(doc);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("<MALServer/>");
        f.close();
        QFile::remove(opened_);
        QCOMPARE(corvane_test::run({"gio", "open", doc.toStdString()}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(opened_), (doc + "\n").toUtf8(), 10000);
        if (have("xdg-open") && have("mimetype")) {
            QFile::remove(opened_);
            // xdg-open hands files to desktop entries only on a display.
            QCOMPARE(corvane_test::run({"xdg-open", doc.toStdString()}, {{"DISPLAY", ":0"}}).code, 0);
            QTRY_COMPARE_WITH_TIMEOUT(readFile(opened_), (doc + "\n").toUtf8(), 10000);
        }
    }
};

QTEST_MAIN(AssociationTest)
#include "association_test.moc"
