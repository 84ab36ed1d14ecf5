// The expert "Add CorvaneLink Server" dialog and the "Server settings"
// dialog driven by object name: what they store, the password rules with
// the placeholder, the 14-character limit, the 16-bit port, the duplicate
// check, the secure-connection box, tooltips, and their screenshots.
#include <QCheckBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <cstring>

#include "corvane_test_support.h"
#include "desktop/AGConfigFiles.h"
#include "linktool/LinkStrings.h"
#include "linktool/LinkTestSupport.h"
#include "servers/ServerDialogs.h"
#include "servers_test_support.h"

using namespace serverstest;

namespace {

// Checks what each dialog shows on opening and what it leaves in the caller's AGServerConfig. A
// test builds a record, hands driveModal a call that opens the dialog and steps that run inside
// its event loop, and compares the result and the record once the call has returned. Controls are
// found by numeric object names, and the same number can mean different fields: 1072 is the server
// name in dialog 115 and the port in 118. Message boxes are answered by hooks that expectBox
// queues before the click that raises them.
const char kPlaceholder[] = LINK_PASSWORD_PLACEHOLDER;

// The texts are heap copies because the record owns them. Password, digest, hash state and flags
// stay as AGServerConfigNew sets them, so a test that needs others assigns them afterwards.
AGServerConfig *recordWith(const char *name, const char *host, int16_t port, const char *user) {
    AGServerConfig *s = AGServerConfigNew();
    s->friendlyName = strdup(name);
    s->hostname = strdup(host);
    s->port = port;
    s->username = strdup(user);
    return s;
}

// Answers the next box after checking that window is still open over it.
void expectBox(int text, int caption, QPointer<QWidget> window, QWidget *owner) {
    // Captures by value, since the hook runs long after expectBox has returned. The QPointer turns
    // null if the window is destroyed in the meantime, which the visibility check then reports.
    LinkMessageBoxQueueHook([=](const LinkShownBox &box) {
        // A failing QCOMPARE or QVERIFY executes a plain return, which a lambda returning int
        // could not contain. The inner lambda takes that return, so the box is still answered with
        // OK after a failed check.
        [&] {
            QCOMPARE(box.text, linkString(text));
            QCOMPARE(box.caption, linkString(caption));
            QCOMPARE(box.owner, owner);
            QVERIFY(window && window->isVisible());
        }();
        return int(LINK_IDOK);
    });
}

}  // namespace

// The private slots are the tests; a slot whose name ends in _data supplies the rows for the slot
// named before it, which then runs once for each row. The temporary directory is a member so that
// it lasts for all of them.
class DialogsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Path of the server list file, set once in initTestCase. It is kept as a QByteArray so that
    // constData() stays a valid C string for the whole time a dialog is open.
    QByteArray listPath_;

private slots:
    // Runs once before the tests; if a check fails here, Qt Test skips them all.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        corvane_test::usePrivateDesktop(dir_.path().toStdString());
        // The desktop server list already holds dup.example.com:80.
        listPath_ = (dir_.path() + "/servers.dat").toLatin1();
        // The configuration is needed only to produce the file: it is written, freed, and the
        // entry is then looked up in the file itself, since the duplicate test depends on finding
        // it there.
        AGUserConfig *config = AGUserConfigNew();
        AGUserConfigAddServerToDesktop(config, recordWith("Dup", "dup.example.com", 80, "ann"));
        AGWriteUserConfigToDisk(listPath_.constData(), config);
        AGUserConfigFree(config);
        QVERIFY(ServerInFile(listPath_.constData(), "dup.example.com", 80));
    }

    // Called around every test function and every data row, so boxes are armed and checked afresh
    // for each dialog run.
    void init() { linktest::armBoxes(); }
    void cleanup() { linktest::checkBoxes(); }

    // A new server starts from the defaults (port 80), OK comes only with
    // name, host, port and user name, and the entered server replaces the
    // caller's record, stored disabled with its password in Base64.
    void expertDialogAddsServer() {
        // None of these old values may show up in the dialog: the fields must open empty and the
        // port must read 80, not 99.
        AGServerConfig *server = recordWith("old", "old.example.com", 99, "old");
        // Returns only after the dialog has closed. If no window with this object name ever became
        // the active modal one, driveModal gives -1000, which matches no expected result.
        int result = driveModal(
            "115", [&] { return ShowAddServerDialog(nullptr, server, listPath_.constData()); },
            [&](QDialog *d) {
                QCOMPARE(d->windowTitle(), QString("Add CorvaneLink Server"));
                QCOMPARE(field(d, "1072")->text(), QString());
                QCOMPARE(field(d, "1069")->text(), QString());
                QCOMPARE(field(d, "1070")->text(), QString("80"));
                QCOMPARE(field(d, "1071")->text(), QString());
                QCOMPARE(field(d, "1073")->text(), QString());
                QCOMPARE(field(d, "1073")->echoMode(), QLineEdit::Password);
                QVERIFY(!child<QCheckBox>(d, "1095")->isChecked());
                QPushButton *ok = button(d, "1");
                QVERIFY(!ok->isEnabled());
                type(d, "1072", "My Server");
                // Name, host and the preset port are filled now and only the user name is missing,
                // so OK must still be disabled.
                type(d, "1069", "sync.example.com");
                QVERIFY(!ok->isEnabled());
                type(d, "1071", "ann");
                QVERIFY(ok->isEnabled());
                // Emptying the port alone must disable OK again, although the other three fields
                // are filled.
                field(d, "1070")->clear();
                QVERIFY(!ok->isEnabled());
                // The keys arrive one by one, so the validator drops x and y and lets the digits
                // through: 7, 0, 0, 0, 0.
                type(d, "1070", "7x0y000");  // digits only
                QCOMPARE(field(d, "1070")->text(), QString("70000"));
                QVERIFY(ok->isEnabled());
                type(d, "1073", "s3cret");
                child<QCheckBox>(d, "1095")->setChecked(true);
                ok->click();
            });
        QCOMPARE(result, 1);
        QCOMPARE(QString(server->friendlyName), QString("My Server"));
        QCOMPARE(QString(server->hostname), QString("sync.example.com"));
        QCOMPARE(QString(server->username), QString("ann"));
        // 70000 does not fit in 16 bits; 70000 - 65536 = 4464 remains.
        QCOMPARE(server->port, int16_t(4464));
        QCOMPARE(QByteArray(server->password), base64("s3cret"));
        // The password is kept as Base64 text and not as a digest, so the digest has to stay null
        // in this state.
        QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_UNKNOWN));
        QVERIFY(AGDigestNull(server->passwordDigest));
        QVERIFY(server->disabled);
        QVERIFY(server->secureConnection);
        AGServerConfigFree(server);
    }

    // The host and port of a listed server: "Duplicate server" over the
    // dialog, which stays open; another port is then accepted.
    void expertDialogRefusesDuplicate() {
        AGServerConfig *server = AGServerConfigNew();
        int result = driveModal(
            "115", [&] { return ShowAddServerDialog(nullptr, server, listPath_.constData()); },
            [&](QDialog *d) {
                type(d, "1072", "Again");
                type(d, "1069", "dup.example.com");
                type(d, "1071", "bob");
                // Queued before the click because the box is raised and answered inside click().
                expectBox(51, 15, d, d);
                // The port was not touched, so it is still the preset 80 and the pair equals the
                // listed dup.example.com:80.
                button(d, "1")->click();
                QVERIFY(d->isVisible());
                QCOMPARE(LinkMessageBoxShown().size(), 1);
                // Only the port differs now; the same host on 8080 is no duplicate, so the
                // comparison takes both values.
                type(d, "1070", "8080");
                button(d, "1")->click();
            });
        QCOMPARE(result, 1);
        QCOMPARE(server->port, int16_t(8080));
        // A password field left empty gives a null pointer here, not an empty string.
        QVERIFY(!server->password);
        AGServerConfigFree(server);
    }

    // Cancel, Escape and "Wi&zard" leave the caller's record as it was.
    void expertDialogOtherEnds_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("expected");
        // The wizard button has a result of its own, -1, so a caller can tell the switch to the
        // wizard from a plain cancel, 0.
        QTest::newRow("Wizard") << "1093" << -1;
        QTest::newRow("Cancel") << "2" << 0;
        QTest::newRow("Escape") << "escape" << 0;
    }
    void expertDialogOtherEnds() {
        QFETCH(QString, how);
        QFETCH(int, expected);
        AGServerConfig *server = recordWith("keep", "keep.example.com", 81, "keep");
        int result = driveModal(
            "115", [&] { return ShowAddServerDialog(nullptr, server, listPath_.constData()); },
            [&](QDialog *d) {
                // Edits come first, because leaving an untouched dialog could not show whether
                // typed text reaches the record.
                type(d, "1072", "Changed");
                type(d, "1069", "changed.example.com");
                if (how == "escape")
                    QTest::keyClick(d, Qt::Key_Escape);
                else
                    button(d, how.toLatin1().constData())->click();
            });
        QCOMPARE(result, expected);
        QCOMPARE(QString(server->friendlyName), QString("keep"));
        QCOMPARE(QString(server->hostname), QString("keep.example.com"));
        QCOMPARE(server->port, int16_t(81));
        AGServerConfigFree(server);
    }

    // 15 characters are refused with "Password too long" (the dialog stays
    // open), 14 accepted; in both dialogs.
    void passwordLimit_data() {
        QTest::addColumn<QString>("dialog");
        QTest::newRow("expert") << "115";
        QTest::newRow("settings") << "118";
    }
    void passwordLimit() {
        QFETCH(QString, dialog);
        bool expert = dialog == "115";
        // The password field has a different object name in each dialog.
        const char *passwordField = expert ? "1073" : "1075";
        AGServerConfig *server = recordWith("Limit", "limit.example.com", 80, "ann");
        int result = driveModal(
            dialog,
            [&] {
                return expert ? ShowAddServerDialog(nullptr, server, listPath_.constData())
                              : ShowServerSettingsDialog(nullptr, server);
            },
            [&](QDialog *d) {
                if (expert) {
                    type(d, "1072", "Limit");
                    type(d, "1069", "limit.example.com");
                    type(d, "1071", "ann");
                }
                // All 15 characters must fit in the field: the limit is checked on OK, and a field
                // that cut the text at 14 would never raise the box.
                type(d, passwordField, "123456789012345");
                expectBox(1083, 1082, d, d);
                button(d, "1")->click();
                QVERIFY(d->isVisible());
                // type() clears the field first, so this replaces the refused text instead of
                // adding to it. Fourteen characters are the longest password accepted.
                type(d, passwordField, "12345678901234");
                button(d, "1")->click();
            });
        QCOMPARE(result, expert ? 1 : int(LINK_IDOK));
        QCOMPARE(QByteArray(server->password), base64("12345678901234"));
        AGServerConfigFree(server);
    }

    // The settings dialog shows the record and stores every field, enabled;
    // the port is always shown (also 0) and kept in 16 bits.
    void settingsDialogEdits() {
        // Port 0 and the disabled flag are set on purpose: the field must show 0 instead of
        // staying empty, and OK must clear the flag.
        AGServerConfig *server = recordWith("Work", "work.example.com", 0, "bob");
        server->disabled = 1;
        // Stored as Base64 and not hashed, so the field can show the clear text abc.
        server->password = strdup(base64("abc").constData());
        server->hashPassword = AG_HASH_PASSWORD_NO;
        server->secureConnection = 1;
        int result = driveModal(
            "118", [&] { return ShowServerSettingsDialog(nullptr, server); },
            [&](QDialog *d) {
                QCOMPARE(d->windowTitle(), QString("Server settings"));
                QCOMPARE(field(d, "1077")->text(), QString("Work"));
                QCOMPARE(field(d, "1076")->text(), QString("work.example.com"));
                QCOMPARE(field(d, "1072")->text(), QString("0"));
                QCOMPARE(field(d, "1074")->text(), QString("bob"));
                QCOMPARE(field(d, "1075")->text(), QString("abc"));
                QCOMPARE(field(d, "1075")->echoMode(), QLineEdit::Password);
                QVERIFY(child<QCheckBox>(d, "1095")->isChecked());
                // The user name is required here too; without it OK is disabled.
                field(d, "1074")->clear();
                QVERIFY(!button(d, "1")->isEnabled());
                type(d, "1074", "Robert");
                type(d, "1077", "Work server");
                type(d, "1072", "70000");
                type(d, "1075", "xyz");
                child<QCheckBox>(d, "1095")->setChecked(false);
                button(d, "1")->click();
            });
        QCOMPARE(result, int(LINK_IDOK));
        QCOMPARE(QString(server->friendlyName), QString("Work server"));
        QCOMPARE(QString(server->username), QString("Robert"));
        QCOMPARE(QString(server->hostname), QString("work.example.com"));
        QCOMPARE(server->port, int16_t(4464));
        QCOMPARE(QByteArray(server->password), base64("xyz"));
        // Storing a new clear password leaves the hash state at the value the record came with.
        QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_NO));
        QVERIFY(!server->disabled);
        QVERIFY(!server->secureConnection);
        AGServerConfigFree(server);
    }

    // Ports of any length keep their low 16 bits; the expert dialog reads
    // the first 31 characters, the settings dialog all of them.
    void portKeptInSixteenBits_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("stored");
        // 36 characters: a 1, thirty zeros and 70000. The first 31 are 10^30, a multiple of 2^16,
        // which gives 0; the whole number leaves 70000 - 65536 = 4464. The two results therefore
        // show how many characters each dialog reads.
        QString long36 = "1" + QString(30, '0') + "70000";
        for (const char *dialog : {"115", "118"}) {
            QTest::addRow("%s 70000", dialog) << dialog << "70000" << 4464;
            // 12345678901234567890 is AB54A98CEB1F0AD2 in hexadecimal; its low 16 bits, 0AD2, are
            // 2770. The value is above the signed 64-bit range, so a conversion that stops at that
            // limit would fail this row.
            QTest::addRow("%s 20 digits", dialog) << dialog << "12345678901234567890" << 2770;
            // The smallest number whose low 16 bits are all zero. OK accepts it, since the field
            // is not empty, and port 0 is stored.
            QTest::addRow("%s 65536", dialog) << dialog << "65536" << 0;
        }
        QTest::newRow("115 first 31 characters") << "115" << long36 << 0;
        QTest::newRow("118 every character") << "118" << long36 << 4464;
    }
    void portKeptInSixteenBits() {
        QFETCH(QString, dialog);
        QFETCH(QString, typed);
        QFETCH(int, stored);
        bool expert = dialog == "115";
        AGServerConfig *server = recordWith("Port", "port.example.com", 80, "ann");
        int result = driveModal(
            dialog,
            [&] {
                return expert ? ShowAddServerDialog(nullptr, server, listPath_.constData())
                              : ShowServerSettingsDialog(nullptr, server);
            },
            [&](QDialog *d) {
                if (expert) {
                    type(d, "1072", "Port");
                    type(d, "1069", "port.example.com");
                    type(d, "1071", "ann");
                }
                type(d, expert ? "1070" : "1072", typed);
                button(d, "1")->click();
            });
        QCOMPARE(result, expert ? 1 : int(LINK_IDOK));
        // The result check above comes first, so a dialog that never closed with OK is reported as
        // such and not as a wrong port.
        QCOMPARE(server->port, int16_t(stored));
        AGServerConfigFree(server);
    }

    // A hashed password shows as the placeholder; left so, the digest is
    // kept; emptied, it becomes all zero; a new text is hashed. A clear
    // password emptied is removed.
    void settingsPasswordRules_data() {
        // The hashPassword value before the dialog opens; it must be the same afterwards in every
        // row.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("digest");    // expected
        QTest::addColumn<QByteArray>("password");  // expected
        QByteArray saved = md5("old-secret");
        QTest::newRow("placeholder kept") << 1 << QString(kPlaceholder) << saved << QByteArray();
        QTest::newRow("emptied") << 1 << QString() << QByteArray(16, '\0') << QByteArray();
        QTest::newRow("new text") << 1 << QString("new-secret") << md5("new-secret") << QByteArray();
        // In state 2 the digest is expected to be all zero throughout, because only state 1 keeps
        // the password there.
        QTest::newRow("clear emptied") << 2 << QString() << QByteArray(16, '\0') << QByteArray();
        QTest::newRow("clear new") << 2 << QString("pw") << QByteArray(16, '\0') << base64("pw");
    }
    void settingsPasswordRules() {
        QFETCH(int, state);
        QFETCH(QString, typed);
        QFETCH(QByteArray, digest);
        QFETCH(QByteArray, password);
        AGServerConfig *server = recordWith("Hashed", "hash.example.com", 80, "ann");
        server->hashPassword = uint8_t(state);
        // Only the field that belongs to the state is filled: the 16-byte MD5 digest in state 1,
        // otherwise the Base64 text.
        if (state == 1)
            std::memcpy(server->passwordDigest, md5("old-secret").constData(), 16);
        else
            server->password = strdup(base64("old-secret").constData());
        int result = driveModal(
            "118", [&] { return ShowServerSettingsDialog(nullptr, server); },
            [&](QDialog *d) {
                QCOMPARE(field(d, "1075")->text(), state == 1 ? QString(kPlaceholder) : QString("old-secret"));
                // Sets the whole text at once instead of sending keys; in the first row this puts
                // back the placeholder already shown.
                field(d, "1075")->setText(typed);
                button(d, "1")->click();
            });
        QCOMPARE(result, int(LINK_IDOK));
        QCOMPARE(server->hashPassword, uint8_t(state));
        QCOMPARE(digestOf(server), digest);
        // A null password reads as an empty QByteArray, so rows that expect no text need no
        // separate null check.
        QCOMPARE(QByteArray(server->password), password);
        AGServerConfigFree(server);
    }

    // A hashed server without a digest shows an empty field.
    void settingsHashedWithoutDigestShowsNothing() {
        // recordWith sets no digest, so the hash state alone claims a password; passwordFieldText
        // then returns an empty text and no placeholder.
        AGServerConfig *server = recordWith("Hashed", "hash.example.com", 80, "ann");
        server->hashPassword = AG_HASH_PASSWORD_YES;
        int result = driveModal(
            "118", [&] { return ShowServerSettingsDialog(nullptr, server); },
            [&](QDialog *d) {
                QCOMPARE(field(d, "1075")->text(), QString());
                d->reject();
            });
        // A cancelled settings dialog reports LINK_IDCANCEL, whereas the expert dialog reports 0.
        QCOMPARE(result, int(LINK_IDCANCEL));
        AGServerConfigFree(server);
    }

    // A new host with the placeholder left: "Server changed" (a box of its
    // own), the field emptied, the dialog still open, the hash state reset;
    // OK again stores the typed password in Base64, or none.
    void settingsHostChangeAsksForPassword_data() {
        QTest::addColumn<QString>("second");
        QTest::newRow("typed again") << "again";
        QTest::newRow("left empty") << "";
    }
    void settingsHostChangeAsksForPassword() {
        QFETCH(QString, second);
        // The host change matters only together with a saved digest, so the record starts hashed
        // and its password field shows the placeholder, which the steps leave alone.
        AGServerConfig *server = recordWith("Hashed", "old.example.com", 80, "ann");
        server->hashPassword = AG_HASH_PASSWORD_YES;
        std::memcpy(server->passwordDigest, md5("old-secret").constData(), 16);
        int result = driveModal(
            "118", [&] { return ShowServerSettingsDialog(nullptr, server); },
            [&](QDialog *d) {
                type(d, "1076", "new.example.com");
                // The expected owner is null, unlike the duplicate and length boxes, which belong
                // to the dialog.
                expectBox(1081, 1080, d, nullptr);
                button(d, "1")->click();
                QVERIFY(d->isVisible());
                QCOMPARE(field(d, "1075")->text(), QString());
                // Read from the record while the dialog is still open: the refused OK has already
                // reset the hash state and cleared the digest, before the second OK stores
                // anything.
                QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_UNKNOWN));
                QVERIFY(AGDigestNull(server->passwordDigest));
                // With an empty second text this only clears the field, and the dialog must still
                // accept OK.
                type(d, "1075", second);
                button(d, "1")->click();
            });
        QCOMPARE(result, int(LINK_IDOK));
        QCOMPARE(QString(server->hostname), QString("new.example.com"));
        QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_UNKNOWN));
        QVERIFY(AGDigestNull(server->passwordDigest));
        QCOMPARE(QByteArray(server->password), second.isEmpty() ? QByteArray() : base64(second.toLatin1()));
        AGServerConfigFree(server);
    }

    // The same host (compared exactly) keeps the hash state; a new host
    // with a clear password needs no new entry.
    void settingsHostRules() {
        AGServerConfig *server = recordWith("Hashed", "same.example.com", 80, "ann");
        server->hashPassword = AG_HASH_PASSWORD_YES;
        std::memcpy(server->passwordDigest, md5("old-secret").constData(), 16);
        // Nothing is edited, so OK meets the unchanged host and the placeholder, and both hash
        // state and digest must survive.
        int result = driveModal("118", [&] { return ShowServerSettingsDialog(nullptr, server); },
                                [&](QDialog *d) { button(d, "1")->click(); });
        QCOMPARE(result, int(LINK_IDOK));
        QCOMPARE(server->hashPassword, uint8_t(AG_HASH_PASSWORD_YES));
        QCOMPARE(digestOf(server), md5("old-secret"));

        // Drops the digest from the first half so that the same record can go on with a clear
        // password.
        AGServerConfigResetHashState(server);
        server->password = strdup(base64("clear").constData());
        result = driveModal("118", [&] { return ShowServerSettingsDialog(nullptr, server); },
                            [&](QDialog *d) {
                                // Differs from the stored host only in the case of its first
                                // letter. The new spelling must be saved, and the clear password
                                // kept without a box.
                                type(d, "1076", "Same.example.com");
                                button(d, "1")->click();
                            });
        QCOMPARE(result, int(LINK_IDOK));
        QCOMPARE(QString(server->hostname), QString("Same.example.com"));
        QCOMPARE(QByteArray(server->password), base64("clear"));
        AGServerConfigFree(server);
    }

    // Tooltips from the string table, texts of the two dialogs, and their
    // screenshots (no text cut at 1x, 2x or 13 pt).
    void tooltipsAndScreenshots() {
        // Pairs a control's object name with the string table number of its tooltip.
        struct Tip {
            const char *control;
            int text;
        };
        AGServerConfig *server = recordWith("Shot", "shot.example.com", 80, "ann");
        driveModal(
            "115", [&] { return ShowAddServerDialog(nullptr, server, listPath_.constData()); },
            [&](QDialog *d) {
                // The first element names Tip because the loop deduces its list type from it; the
                // plain braces after it could not supply one.
                for (Tip t : {Tip{"1072", 27}, {"1069", 28}, {"1070", 29}, {"1071", 30}, {"1073", 31},
                              {"1095", 4301}})
                    QCOMPARE(child(d, t.control)->toolTip(), linkString(t.text));
                // With this attribute Qt shows tooltips even while the window is inactive.
                QVERIFY(d->testAttribute(Qt::WA_AlwaysShowToolTips));
                QCOMPARE(button(d, "1093")->text(), QString("Wi&zard"));
                // A mnemonic in a label moves the focus only through its buddy, so a label with an
                // ampersand and no buddy is reported by its text.
                QCOMPARE(labelsWithoutBuddy(d), QStringList());
                linktest::screenshots(d, "servers-115-add-server");
                d->reject();
            });
        driveModal(
            "118", [&] { return ShowServerSettingsDialog(nullptr, server); },
            [&](QDialog *d) {
                // The number 4301 appears in both lists: the secure-connection box has the same
                // tooltip in each dialog.
                for (Tip t : {Tip{"1077", 45}, {"1076", 46}, {"1072", 47}, {"1074", 48}, {"1075", 49},
                              {"1095", 4301}})
                    QCOMPARE(child(d, t.control)->toolTip(), linkString(t.text));
                QCOMPARE(labelsWithoutBuddy(d), QStringList());
                linktest::screenshots(d, "servers-118-server-settings");
                d->reject();
            });
        AGServerConfigFree(server);
    }

    // Tab order: the fields top to bottom, the box, then the buttons.
    void tabOrder() {
        AGServerConfig *server = AGServerConfigNew();
        driveModal(
            "115", [&] { return ShowAddServerDialog(nullptr, server, listPath_.constData()); },
            [&](QDialog *d) {
                QStringList order;
                QWidget *w = child(d, "1072");
                // The focus chain is a ring, so the count ends the walk: five fields, the check
                // box and three buttons make nine.
                for (int i = 0; i < 9 && w; ++i) {
                    order << w->objectName();
                    // The next widget may be one that takes no focus, such as a label; the loop
                    // below skips those and stops if it comes round to the dialog itself.
                    w = w->nextInFocusChain();
                    while (w && w != d && w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
                }
                QCOMPARE(order.join(' '), QString("1072 1069 1070 1071 1073 1095 1 2 1093"));
                d->reject();
            });
        AGServerConfigFree(server);
    }
};

// Creates the QApplication that the dialogs need and runs the private slots. The moc file is
// included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
