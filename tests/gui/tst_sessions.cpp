// The sessions page and the session editor, driven through their widgets on CA
// configurations held in memory.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "dialogs/seslist_page.h"
#include "dialogs/session_editor.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "gui/prompter.h"
#include "store/conf.h"
#include "store/sessions.h"
#include "support/driving.h"
#include "support/scripted_prompter.h"

namespace {

// A CA configuration with the sessions s0 ... s<count-1>, and the roots given.
ConfigPtr ca_with(int count, const QStringList& roots = {"first", "second"}) {
    // Tests SeslistPage and SessionEditorDialog alone against configurations loaded from text with
    // CONF_load. ca_with and ca_with_web build those configurations. written turns a session into
    // saved configuration text so that whole records compare as strings, and rows_of and places_of
    // flatten the page's list and its ten places into single strings. on_modal schedules a handler
    // that runs once the next dialog's exec() has started its loop, which is how the editor is
    // driven from inside its modal run. PageUnderTest counts the page's modified callbacks.
    QStringList names;
    QString sections;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("s%1").arg(i);
        names << name;
        // Every section gets the same fields apart from name, server and port, which is 8000 plus
        // the index: s1 listens on 8001.
        sections += QStringLiteral(
                        "[%1]\nport=%2\nserver=host%1\nserverport=443\ncert=certificate\n"
                        "root=first\nkey=key\nmulticall=1\nsslmode=100\n")
                        .arg(name)
                        .arg(8000 + i);
    }
    QString text = QStringLiteral("sessions=%1\n").arg(names.join(QLatin1Char(',')));
    // Each root becomes a "name=00" line under [roots], so {"first","second"} gives first=00 and
    // second=00. An empty list leaves the section out.
    if (!roots.isEmpty()) text += "[roots]\n" + roots.join("=00\n") + "=00\n";
    ConfigPtr conf = CONF_load((text + sections).toStdString());
    // qFatal aborts the run, since every case would be meaningless without its fixture.
    if (!conf) qFatal("fixture configuration does not load");
    return conf;
}

// A fully set session "web" besides two roots.
ConfigPtr ca_with_web() {
    // Its values differ from ca_with's (root second, multicall 0, sslmode 1) and many more fields
    // are set, so an edit that loses or changes a field changes written's text.
    return CONF_load(
        "sessions=web\n"
        "[roots]\nfirst=00\nsecond=00\n"
        "[web]\nport=8080\nbindaddr=127.0.0.1\nserver=gw.example.org\nserverport=443\n"
        "cipherlist=RC4-MD5\ncert=certificate\nroot=second\nmulticall=0\nnodelay=1\n"
        "minres=1\nautoclose=1\ncommand=run\nlogin=http\ncache=1\ntimeout=30\n"
        "accept_timeout=15\nkey=key\nsslmode=1\nnoclientauth=1\n");
}

// A session as its configuration text, so two records compare field by field.
QString written(const std::optional<SessionRecord>& record) {
    // A missing record and one that cannot be written each give a marker text, so they compare
    // unequal to any real record instead of crashing.
    if (!record) return QStringLiteral("<none>");
    ConfigPtr conf = CONF_new();
    if (!session_write(conf.get(), *record)) return QStringLiteral("<unwritable>");
    return QString::fromStdString(CONF_save(*conf));
}

// The rows as "s0*,s1,-,...": "*" marks a tick, "-" an unused row.
QString rows_of(const QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        // Rows whose text is kUnusedSessionRow are empty places.
        QString text = item->text() == QLatin1String(kUnusedSessionRow) ? "-" : item->text();
        if (item->checkState() == Qt::Checked) text += '*';
        rows << text;
    }
    return rows.join(',');
}

QString places_of(const std::array<std::string, kSessionPlaces>& sessions) {
    QStringList out;
    for (const std::string& s : sessions) out << QString::fromStdString(s);
    return out.join(',');
}

// Acts on the dialog that the next exec() shows, from inside its event loop. A dialog
// that act leaves open is rejected later, so a failing test cannot hang.
template <class Dialog>
void on_modal(std::function<void(Dialog*)> act) {
    QTimer::singleShot(0, [act] {
        // The zero timer fires only once exec() runs its event loop, so the active modal widget is
        // the dialog just opened.
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            QFAIL("the expected dialog is not open");
        }
        // The reject is bound to the dialog as its context, so it is dropped if the dialog is
        // destroyed before the ten seconds pass.
        QTimer::singleShot(10000, dialog, &QDialog::reject);
        act(dialog);
    });
}

void type(QWidget* w, const char* name, const QString& text) {
    auto* edit = w->findChild<QLineEdit*>(QString::fromLatin1(name));
    QVERIFY2(edit, name);
    edit->clear();
    QTest::keyClicks(edit, text);
}

void tick(QWidget* w, const char* name, bool on) {
    auto* mark = w->findChild<QCheckBox*>(QString::fromLatin1(name));
    QVERIFY2(mark, name);
    // It clicks only when the state differs, so calling tick twice with the same value does not
    // toggle the mark back.
    if (mark->isChecked() != on) QTest::mouseClick(mark, Qt::LeftButton);
}

void press(QWidget* w, const char* name) {
    auto* button = w->findChild<QPushButton*>(QString::fromLatin1(name));
    QVERIFY2(button, name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Return: the default button, OK.
void ok(QDialog* d) {
    QTest::keyClick(d, Qt::Key_Return);
}

// A page over conf, shown, with the initial places given.
struct PageUnderTest {
    explicit PageUnderTest(Configuration& conf, const QStringList& places = {})
        : page(conf, [this] { ++modified; }) {
        for (qsizetype i = 0; i < places.size(); ++i) page.sessions[i] = places[i].toStdString();
        page.show();
        list = page.findChild<QListWidget*>(QStringLiteral("sessionList"));
        new_button = page.findChild<QPushButton*>(QStringLiteral("newSession"));
    }
    int modified = 0;
    SeslistPage page;
    QListWidget* list = nullptr;
    QPushButton* new_button = nullptr;
};

}  // namespace

class TestSessions : public QObject {
    Q_OBJECT

  private slots:
    void init() { set_help_context(kNoHelpContext); }

    // What the page shows, and what its buttons and check do. action: "edit:<row>",
    // "delete-no:<row>", "delete-yes:<row>" (row -1: nothing selected), or empty.
    void page_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("places");
        QTest::addColumn<QList<int>>("ticked");  // rows the user ticks first
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("rows");  // after the action
        QTest::addColumn<bool>("new_enabled");
        QTest::addColumn<int>("modified");
        QTest::addColumn<QString>("checked");  // the page check's ten places
        QTest::addColumn<int>("stored");       // sessions in the CA afterwards

        // Nine commas: ten empty places.
        const QString empty10 = ",,,,,,,,,";
        QTest::newRow("no sessions") << 0 << QStringList() << QList<int>() << QString()
                                     << "-,-,-,-,-,-,-,-,-,-" << true << 0 << empty10 << 0;
        QTest::newRow("edit without a selection")
            << 2 << QStringList() << QList<int>() << "edit:-1"
            << "s0,s1,-,-,-,-,-,-,-,-" << true << 0 << empty10 << 2;
        QTest::newRow("edit an unused row") << 2 << QStringList() << QList<int>() << "edit:5"
                                            << "s0,s1,-,-,-,-,-,-,-,-" << true << 0 << empty10 << 2;
        QTest::newRow("delete an unused row")
            << 2 << QStringList() << QList<int>() << "delete-yes:2"
            << "s0,s1,-,-,-,-,-,-,-,-" << true << 0 << empty10 << 2;
        QTest::newRow("ten sessions: no New")
            << 10 << QStringList{"s9", "s0"} << QList<int>() << QString()
            << "s0*,s1,s2,s3,s4,s5,s6,s7,s8,s9*" << false << 0 << "s0,s9,,,,,,,," << 10;
        QTest::newRow("ten less one: New again")
            << 10 << QStringList() << QList<int>() << "delete-yes:3"
            << "s0,s1,s2,s4,s5,s6,s7,s8,s9,-" << true << 1 << empty10 << 9;
        QTest::newRow("a name no longer there")
            << 4 << QStringList{"gone", "s2"} << QList<int>() << QString()
            << "s0,s1,s2*,s3,-,-,-,-,-,-" << true << 0 << "s2,,,,,,,,," << 4;
        QTest::newRow("user ticks taken by the check")
            << 4 << QStringList{"s2"} << QList<int>{3, 0} << QString()
            << "s0*,s1,s2*,s3*,-,-,-,-,-,-" << true << 0 << "s0,s2,s3,,,,,,," << 4;
        QTest::newRow("user ticks lost on refresh")
            << 4 << QStringList{"s2"} << QList<int>{0} << "delete-yes:3"
            << "s0,s1,s2*,-,-,-,-,-,-,-" << true << 1 << "s2,,,,,,,,," << 3;
        QTest::newRow("delete answered No")
            << 3 << QStringList{"s1"} << QList<int>() << "delete-no:1"
            << "s0,s1*,s2,-,-,-,-,-,-,-" << true << 0 << "s1,,,,,,,,," << 3;
        QTest::newRow("delete answered Yes")
            << 3 << QStringList{"s1"} << QList<int>() << "delete-yes:1"
            << "s0,s2,-,-,-,-,-,-,-,-" << true << 1 << empty10 << 2;
    }

    void page() {
        QFETCH(int, count);
        QFETCH(QStringList, places);
        QFETCH(QList<int>, ticked);
        QFETCH(QString, action);

        ConfigPtr conf = ca_with(count);
        ScriptedPrompter p;
        PageUnderTest t(*conf, places);
        QVERIFY(t.list && t.new_button);
        QCOMPARE(t.list->count(), kSessionPlaces);
        for (int row : ticked) t.list->item(row)->setCheckState(Qt::Checked);

        if (!action.isEmpty()) {
            const QString verb = action.section(':', 0, 0);
            // Row −1 means nothing is selected; it is then not set as the current row.
            const int row = action.section(':', 1).toInt();
            if (row >= 0) t.list->setCurrentRow(row);
            // Only a row holding a session opens the editor or asks before deleting; unused rows
            // and no selection do neither.
            const bool acts = row >= 0 && row < count;
            if (verb == "edit") {
                // Only a session row opens the editor; none is expected here, and one
                // that opens anyway is closed and reported.
                QTimer::singleShot(0, [] {
                    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                        d->reject();
                        QFAIL("Edit opened the editor");
                    }
                });
                press(&t.page, "editSession");
                // Lets the zero timer run now, so an editor opened by mistake is caught within
                // this case.
                QCoreApplication::processEvents();
            } else {
                if (acts) {
                    // The answer is scripted before the press because the question is asked inside
                    // it.
                    p.answer(verb == "delete-yes" ? QMessageBox::Yes : QMessageBox::No,
                             catalogue_text(kMsgDeleteSession));
                }
                press(&t.page, "deleteSession");
                if (acts) {
                    QCOMPARE(p.log.last(),
                             "ask:Are you sure?:" + catalogue_text(kMsgDeleteSession));
                    QCOMPARE(p.last_buttons, QMessageBox::Yes | QMessageBox::No);
                    QCOMPARE(p.last_default, QMessageBox::No);
                }
            }
        }
        VERIFY_PROMPTS(p);

        QTEST(rows_of(t.list), "rows");
        QTEST(t.new_button->isEnabled(), "new_enabled");
        QTEST(t.modified, "modified");
        QTEST(static_cast<int>(session_names(conf.get()).size()), "stored");
        // The check passes in every row; places_of then shows the ticked sessions in row order.
        QVERIFY(t.page.apply());
        QTEST(places_of(t.page.sessions), "checked");
    }

    // New: the editor's new session, stored with its defaults, listed and marked.
    void new_session() {
        ConfigPtr conf = ca_with(1);
        ScriptedPrompter p;
        PageUnderTest t(*conf, {"s0"});
        on_modal<SessionEditorDialog>([](SessionEditorDialog* d) {
            // The editor sets its own help context while it is open and puts kNoHelpContext back
            // after.
            QCOMPARE(help_context(), SessionEditorDialog::kHelpContext);
            type(d, "name", "mail_1");
            type(d, "port", "2525");
            type(d, "server", "mx.example.org");
            type(d, "serverport", "25");
            ok(d);
        });
        press(&t.page, "newSession");
        VERIFY_PROMPTS(p);
        QCOMPARE(help_context(), kNoHelpContext);
        QCOMPARE(t.modified, 1);
        // The new session takes the first unused row, and s0's tick is kept.
        QCOMPARE(rows_of(t.list), "s0*,mail_1,-,-,-,-,-,-,-,-");

        SessionRecord expected;
        expected.name = "mail_1";
        expected.port = "2525";
        expected.server = "mx.example.org";
        expected.serverport = "25";
        expected.bindaddr = expected.cipherlist = expected.command = expected.login = "";
        // These fields were not typed. They match s0's values in ca_with: cert, key, root,
        // multicall 1 and sslmode 100.
        expected.cert = "certificate";
        expected.key = "key";
        expected.root = "first";
        expected.multicall = 1;
        expected.sslmode = 100;
        QCOMPARE(written(session_read(conf.get(), "mail_1")), written(expected));
    }

    // Edit and OK without a change: the same session; Cancel: nothing at all.
    void edit_unchanged() {
        ConfigPtr conf = ca_with_web();
        const QString before = written(session_read(conf.get(), "web"));
        ScriptedPrompter p;
        PageUnderTest t(*conf);
        t.list->setCurrentRow(0);

        // Cancel first: no modified callback and no change.
        on_modal<SessionEditorDialog>([](SessionEditorDialog* d) { d->reject(); });
        press(&t.page, "editSession");
        QCOMPARE(t.modified, 0);

        on_modal<SessionEditorDialog>([](SessionEditorDialog* d) {
            auto* root = d->findChild<QComboBox*>("root");
            auto* login = d->findChild<QComboBox*>("login");
            QCOMPARE(root->currentText(), "second");
            QCOMPARE(login->currentText(), "http");
            QVERIFY(!d->findChild<QComboBox*>("key")->isEnabled());
            QVERIFY(!d->findChild<QComboBox*>("cert")->isEnabled());
            QVERIFY(d->findChild<QCheckBox*>("single")->isChecked());
            ok(d);
        });
        press(&t.page, "editSession");
        VERIFY_PROMPTS(p);
        // OK counts as a modification even with nothing changed, yet the stored text is the same
        // as before.
        QCOMPARE(t.modified, 1);
        QCOMPARE(written(session_read(conf.get(), "web")), before);
    }

    // An edit under another name stores a copy and leaves the original.
    void edit_renamed_adds_copy() {
        ConfigPtr conf = ca_with_web();
        const QString before = written(session_read(conf.get(), "web"));
        PageUnderTest t(*conf);
        t.list->setCurrentRow(0);
        on_modal<SessionEditorDialog>([](SessionEditorDialog* d) {
            type(d, "name", "web2");
            ok(d);
        });
        press(&t.page, "editSession");
        QCOMPARE(rows_of(t.list), "web,web2,-,-,-,-,-,-,-,-");
        QCOMPARE(written(session_read(conf.get(), "web")), before);
        std::optional<SessionRecord> copy = session_read(conf.get(), "web2");
        QVERIFY(copy);
        // With its name set back, the copy's text equals the original's, so every other field was
        // copied.
        copy->name = "web";
        QCOMPARE(written(copy), before);
    }

    // The SSL marks both ways: a stored mode opens with its marks, the marks store a mode.
    void ssl_marks_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("ssl2");
        QTest::addColumn<bool>("ssl3");
        QTest::addColumn<bool>("set_ssl2");  // what the user leaves ticked
        QTest::addColumn<bool>("set_ssl3");
        QTest::addColumn<int>("result");
        // From these rows, mode 0 is SSL2 only, 1 both, 2 SSL3 only and 100 neither. An unknown 7
        // opens with neither mark, and ticking both then stores 1.
        QTest::newRow("SSL2 only") << 0 << true << false << false << true << 2;
        QTest::newRow("both") << 1 << true << true << true << false << 0;
        QTest::newRow("SSL3 only") << 2 << false << true << true << true << 1;
        QTest::newRow("neither") << 100 << false << false << false << false << 100;
        QTest::newRow("unknown mode") << 7 << false << false << true << true << 1;
    }

    void ssl_marks() {
        QFETCH(int, stored);
        QFETCH(bool, set_ssl2);
        QFETCH(bool, set_ssl3);
        ConfigPtr conf = ca_with(1);
        // Overwrites s0's sslmode before the editor opens, so the marks come from the stored
        // value.
        PUT_STRING(conf.get(), "s0", "sslmode", std::to_string(stored).c_str());
        QWidget parent;
        on_modal<SessionEditorDialog>([&](SessionEditorDialog* d) {
            QTEST(d->findChild<QCheckBox*>("ssl2")->isChecked(), "ssl2");
            QTEST(d->findChild<QCheckBox*>("ssl3")->isChecked(), "ssl3");
            tick(d, "ssl2", set_ssl2);
            tick(d, "ssl3", set_ssl3);
            ok(d);
        });
        // open_session_editor returns true when the editor ends with OK and the edit is stored.
        QVERIFY(open_session_editor(*conf, "s0", &parent));
        QTEST(session_read(conf.get(), "s0")->sslmode, "result");
    }

    // Texts that the form reads loosely: time-outs up to the first non-digit, an
    // unknown protocol as the empty entry.
    void loose_values_data() {
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QString>("login");  // stored before the edit
        QTest::addColumn<int>("stored_timeout");
        QTest::addColumn<QString>("stored_login");
        // The time-outs are read up to the first non-digit: "30x" gives 30, "  45s" gives 45 after
        // the leading spaces, and "abc" gives 0. ftp, oracle and http are kept, while telnet is
        // stored empty.
        QTest::newRow("30 and a letter") << "30x"
                                         << "ftp" << 30 << "ftp";
        QTest::newRow("no digits") << "abc"
                                   << "oracle" << 0 << "oracle";
        QTest::newRow("leading spaces") << "  45s"
                                        << "http" << 45 << "http";
        QTest::newRow("unknown protocol") << "0"
                                          << "telnet" << 0 << "";
    }

    void loose_values() {
        QFETCH(QString, timeout);
        QFETCH(QString, login);
        ConfigPtr conf = ca_with(1);
        PUT_STRING(conf.get(), "s0", "login", login.toUtf8().constData());
        QWidget parent;
        on_modal<SessionEditorDialog>([&](SessionEditorDialog* d) {
            type(d, "timeout", timeout);
            type(d, "accept_timeout", timeout);
            ok(d);
        });
        QVERIFY(open_session_editor(*conf, "s0", &parent));
        const std::optional<SessionRecord> r = session_read(conf.get(), "s0");
        QTEST(r->timeout, "stored_timeout");
        QTEST(r->accept_timeout, "stored_timeout");
        // value_or tells a missing login apart from an empty one.
        QTEST(QString::fromStdString(r->login.value_or("<none>")), "stored_login");
    }

    // OK's checks in their order; the dialog stays open after each refusal.
    void checks_data() {
        QTest::addColumn<QStringList>("typed");  // name, port, server, serverport
        QTest::addColumn<int>("message");
        // The checks run in order and the first refusal is the only box. The hyphen row also has
        // an empty port, but the name's characters are refused first, and an empty server port is
        // reported before an empty host.
        QTest::newRow("name empty") << QStringList{"", "", "", ""} << kMsgNameEmpty;
        QTest::newRow("hyphen") << QStringList{"web-1", "", "", ""} << kMsgNameChars;
        QTest::newRow("space") << QStringList{"web 1", "80", "h", "80"} << kMsgNameChars;
        QTest::newRow("section name") << QStringList{"roots", "80", "h", "80"} << kMsgNameChars;
        QTest::newRow("local port empty")
            << QStringList{"web_1", "", "h", "80"} << kMsgLocalPortEmpty;
        QTest::newRow("server port and host empty")
            << QStringList{"web_1", "80", "", ""} << kMsgServerPortEmpty;
        QTest::newRow("server host empty")
            << QStringList{"web_1", "80", "", "443"} << kMsgServerHostEmpty;
    }

    void checks() {
        QFETCH(QStringList, typed);
        QFETCH(int, message);
        ConfigPtr conf = ca_with(0);
        const std::string before = CONF_save(*conf);
        ScriptedPrompter p;
        // A single OK is scripted, and the log must hold exactly one error box.
        p.answer(QMessageBox::Ok);
        QWidget parent;
        bool stayed = false;
        on_modal<SessionEditorDialog>([&](SessionEditorDialog* d) {
            type(d, "name", typed[0]);
            type(d, "port", typed[1]);
            type(d, "server", typed[2]);
            type(d, "serverport", typed[3]);
            ok(d);
            // Visibility is read right after OK, before the reject closes the dialog.
            stayed = d->isVisible();
            d->reject();
        });
        // The editor is rejected at the end, so open_session_editor returns false and the
        // configuration must match its text from before.
        QVERIFY(!open_session_editor(*conf, "", &parent));
        VERIFY_PROMPTS(p);
        QCOMPARE(p.log, QStringList{error_box(message)});
        QVERIFY(stayed);
        QCOMPARE(CONF_save(*conf), before);
    }
};

QTEST_MAIN(TestSessions)
#include "tst_sessions.moc"
