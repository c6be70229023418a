// The help window and the manual built into the program: every command and dialog
// reaches its topic, links between topics resolve, and the window is usable from a
// modal dialog.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QTextBlock>
#include <QTextBrowser>
#include <QtTest>

#include "app/help_window.h"

namespace {

HelpWindow* shown_help() {
    return qobject_cast<HelpWindow*>(help_window());
}

QString shown_page() {
    HelpWindow* w = shown_help();
    return w ? w->browser()->source().fileName() : QString();
}

// The targets of the links a page has once Qt has rendered it, resolved against the
// page's own address.
QList<QUrl> rendered_links(const QUrl& page) {
    QTextBrowser browser;
    browser.setSource(page);
    QList<QUrl> links;
    for (QTextBlock b = browser.document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isAnchor() && !f.anchorHref().isEmpty())
                links.append(page.resolved(QUrl(f.anchorHref())));
        }
    }
    return links;
}

}  // namespace

class TestHelp : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QApplication::setStyle("Fusion");
        QApplication::setFont(QFont("DejaVu Sans", 9));
    }

    void cleanup() {
        close_help();
        QVERIFY(help_window() == nullptr);
    }

    // Every command id and every dialog help number, with the page that explains it.
    void every_id_has_its_topic_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("page");
        // Commands.
        QTest::newRow("New") << 24331 << "24331.md";
        QTest::newRow("Open") << 24332 << "24332.md";
        QTest::newRow("Save") << 24333 << "24333.md";
        QTest::newRow("Save As") << 24334 << "24334.md";
        QTest::newRow("Close") << 1 << "1.md";
        QTest::newRow("Change password") << 2 << "2.md";
        QTest::newRow("Exit") << 24310 << "24310.md";
        QTest::newRow("Undo") << 24321 << "edit-menu.md";
        QTest::newRow("Cut") << 24322 << "edit-menu.md";
        QTest::newRow("Copy") << 24323 << "edit-menu.md";
        QTest::newRow("Paste") << 24324 << "edit-menu.md";
        QTest::newRow("Clear All") << 24326 << "edit-menu.md";
        QTest::newRow("Delete") << 24325 << "edit-menu.md";
        QTest::newRow("Create user") << 4 << "4.md";
        QTest::newRow("Certify user") << 5 << "5.md";
        QTest::newRow("Manage CA certificates") << 12 << "12.md";
        QTest::newRow("Export self-signed certificate") << 6 << "6.md";
        QTest::newRow("View user certificate") << 7 << "7.md";
        QTest::newRow("Defaults") << 3 << "3.md";
        QTest::newRow("Renew certificate") << 13 << "13.md";
        QTest::newRow("Revoke certificate") << 14 << "14.md";
        QTest::newRow("Export revocation list") << 15 << "14.md";
        QTest::newRow("Contents") << 2001 << "index.md";
        QTest::newRow("Using help") << 2002 << "using-help.md";
        QTest::newRow("About") << 2009 << "2009.md";
        QTest::newRow("F1 key") << 2089 << "index.md";
        // Dialogs and wizards (several share a number with their command).
        QTest::newRow("error dialog telvoerror") << 24310 << "24310.md";
        QTest::newRow("new password password2") << 11 << "2.md";
        QTest::newRow("enter password password") << 24332 << "24332.md";
        QTest::newRow("name dialog newcert") << 12 << "12.md";
        QTest::newRow("TmanageCA") << 12 << "12.md";
        QTest::newRow("Tpickcipher") << 8103 << "8103.md";
        QTest::newRow("session editor Tnewsession") << 431 << "431.md";
        QTest::newRow("Tusersheet") << 4 << "4.md";
        QTest::newRow("Tcertifyuser") << 5 << "5.md";
        QTest::newRow("Tdefaults") << 3 << "3.md";
        QTest::newRow("TnewCA") << 24331 << "24331.md";
        QTest::newRow("view dialog Toview") << 7 << "7.md";
    }

    void every_id_has_its_topic() {
        QFETCH(int, id);
        QFETCH(QString, page);
        QVERIFY(help_topic_exists(id));
        QVERIFY(show_help_topic(nullptr, id));
        QCOMPARE(shown_page(), page);
        // The title follows the topic: the page's heading stands in it.
        QFile file(":/help/" + page);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString heading = QString::fromUtf8(file.readLine()).trimmed();
        QVERIFY2(heading.startsWith("# "), qPrintable(page));
        QVERIFY2(shown_help()->windowTitle().startsWith(heading.mid(2) + " - "),
                 qPrintable(shown_help()->windowTitle()));
    }

    void unknown_id_shows_contents_data() {
        QTest::addColumn<int>("id");
        QTest::newRow("no such number") << 9999;
        QTest::newRow("no help context") << -1;
        QTest::newRow("About box has none, its id 0") << 0;
    }

    void unknown_id_shows_contents() {
        QFETCH(int, id);
        QVERIFY(!help_topic_exists(id));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No help topic"));
        QVERIFY(!show_help_topic(nullptr, id));
        QCOMPARE(shown_page(), QString("index.md"));
        QVERIFY(shown_help()->isVisible());
    }

    // Every link in every page names a page that exists, and every page can be reached
    // from the contents.
    void links_resolve() {
        const QStringList pages = QDir(":/help").entryList(QDir::Files);
        QVERIFY(pages.contains("index.md"));
        QSet<QString> reachable{"index.md"};
        QList<QString> queue{"index.md"};
        for (const QString& page : pages) {
            const QList<QUrl> links = rendered_links(QUrl("qrc:/help/" + page));
            for (const QUrl& link : links) {
                if (link.scheme() != "qrc") continue;  // a web address
                QVERIFY2(QFile::exists(":" + link.path()),
                         qPrintable(page + " links to a missing " + link.toString()));
            }
        }
        while (!queue.isEmpty()) {
            const QString page = queue.takeFirst();
            for (const QUrl& link : rendered_links(QUrl("qrc:/help/" + page))) {
                const QString target = link.fileName();
                if (link.scheme() == "qrc" && !reachable.contains(target)) {
                    reachable.insert(target);
                    queue.append(target);
                }
            }
        }
        for (const QString& page : pages)
            QVERIFY2(reachable.contains(page),
                     qPrintable(page + " is not reachable from the contents"));
    }

    void links_navigate_back_and_forward() {
        show_help_contents(nullptr);
        HelpWindow* w = shown_help();
        QVERIFY(w);
        auto* back = w->findChild<QAction*>("helpBack");
        auto* forward = w->findChild<QAction*>("helpForward");
        auto* contents = w->findChild<QAction*>("helpContents");
        QVERIFY(back && forward && contents);
        QVERIFY(!back->isEnabled());
        w->browser()->setSource(QUrl("4.md"));  // a relative link, as a click follows it
        QCOMPARE(shown_page(), QString("4.md"));
        QVERIFY(w->windowTitle().startsWith("Creating a user - "));
        QVERIFY(back->isEnabled());
        back->trigger();
        QCOMPARE(shown_page(), QString("index.md"));
        QVERIFY(forward->isEnabled());
        forward->trigger();
        QCOMPARE(shown_page(), QString("4.md"));
        contents->trigger();
        QCOMPARE(shown_page(), QString("index.md"));
        // By keyboard: Tab reaches the first link of the contents, Enter follows it.
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w));
        w->browser()->setFocus();
        QTest::keyClick(w->browser(), Qt::Key_Tab);
        QTest::keyClick(w->browser(), Qt::Key_Return);
        QCOMPARE(shown_page(), QString("using-help.md"));
    }

    void window_is_reused() {
        QWidget main;
        main.resize(600, 400);
        main.show();
        QVERIFY(show_help_topic(&main, 4));
        QPointer<QWidget> first = help_window();
        QVERIFY(first);
        QCOMPARE(first->parentWidget(), &main);
        QVERIFY(first->isWindow());
        QCOMPARE(first->size(), QSize(720, 560));
        show_help_using(&main);
        QCOMPARE(help_window(), first.data());
        QCOMPARE(shown_page(), QString("using-help.md"));
        first->close();  // closed by the user: hidden, and shown again on request
        show_help_contents(&main);
        QCOMPARE(help_window(), first.data());
        QVERIFY(first->isVisible());
        QCOMPARE(main.findChildren<HelpWindow*>().size(), 1);
    }

    // While a modal dialog runs, only its own windows get input: the help opened from
    // it is its child and goes with it; the main help window is left alone.
    void help_from_modal_dialog_is_its_child() {
        QWidget main;
        main.show();
        QVERIFY(show_help_topic(&main, 4));
        QPointer<QWidget> main_help = help_window();

        auto* dialog = new QDialog(&main);
        dialog->setModal(true);
        dialog->show();
        QCOMPARE(QApplication::activeModalWidget(), dialog);
        QVERIFY(show_help_topic(dialog, 12));
        QPointer<QWidget> dialog_help = help_window();
        QVERIFY(dialog_help && dialog_help != main_help);
        QCOMPARE(dialog_help->parentWidget(), dialog);
        QVERIFY(dialog_help->isWindow() && dialog_help->isVisible());
        QCOMPARE(shown_page(), QString("12.md"));
        // A second request from the same dialog reuses its window.
        show_help_topic(dialog, 8103);
        QCOMPARE(help_window(), dialog_help.data());
        QCOMPARE(shown_page(), QString("8103.md"));

        delete dialog;
        QVERIFY(dialog_help.isNull());
        QCOMPARE(help_window(), main_help.data());
        QCOMPARE(qobject_cast<HelpWindow*>(main_help.data())->browser()->source().fileName(),
                 QString("4.md"));
    }

    // Pictures for looking at: KRANDLE_HELP_SHOTS=<dir> saves the contents and a topic.
    void pictures() {
        const QString dir = qEnvironmentVariable("KRANDLE_HELP_SHOTS");
        if (dir.isEmpty()) QSKIP("KRANDLE_HELP_SHOTS not set");
        show_help_contents(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(help_window()));
        QVERIFY(help_window()->grab().save(dir + "/help-contents.png"));
        for (int id : {24331, 4, 431, 24310, 2002, 3}) {
            show_help_topic(nullptr, id);
            QVERIFY(help_window()->grab().save(dir + QString("/help-%1.png").arg(id)));
        }
    }
};

QTEST_MAIN(TestHelp)
#include "tst_help.moc"
