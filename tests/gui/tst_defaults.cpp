// The defaults sheet run by Tools / Defaults: what OK writes, which tabs OK checks
// (only those opened, the refused one brought to the front), and that Cancel writes
// nothing.
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <map>

#include "ca/ca_document.h"
#include "dialogs/defaults_sheet.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "store/conf.h"
#include "store/sessions.h"
#include "support/scripted_prompter.h"

namespace {

using Values = std::map<std::string, std::string>;

// These are the keys OK writes to the userdefaults section: key length, the name fields, validity,
// and ises0 to ises9, which sessions_tab shows holding a ticked session's name or being empty.
const char* const kNineteen[] = {"keylength", "country", "state", "locality", "organization",
                                 "unit",      "common",  "mail",  "validity", "ises0",
                                 "ises1",     "ises2",   "ises3", "ises4",    "ises5",
                                 "ises6",     "ises7",   "ises8", "ises9"};

// These are the sheet's tab indices in its tab order, passed to setCurrentIndex and compared with
// currentIndex, so they must follow that order.
enum Tab { kKeygenTab, kDnameTab, kValidityTab, kSessionsTab };

// What the CA's section "userdefaults" holds, entry by entry.
Values user_defaults(const CaDocument& doc) {
    // Missing section yields an empty map; if a name appears twice the later entry wins.
    Values out;
    if (const ConfEntryList* entries =
            CONF_section(doc.block().config.get(), kUserDefaultsSection)) {
        for (const ConfEntry& e : *entries) out[e.name] = e.value;
    }
    return out;
}

void press(DefaultsSheet& sheet, QDialogButtonBox::StandardButton which) {
    auto* box = sheet.findChild<QDialogButtonBox*>();
    QTest::mouseClick(box->button(which), Qt::LeftButton);
}

// Runs defaults_flow; once its sheet is up, act gets it. A sheet that act left open is
// cancelled, so a failed check inside act never leaves the test waiting.
void run_flow(CaDocument& doc, std::function<void(DefaultsSheet&)> act) {
    // The zero timer fires inside defaults_flow's modal loop, where the sheet is the active modal
    // widget. If no sheet is up it only warns.
    QTimer::singleShot(0, [act] {
        auto* sheet = qobject_cast<DefaultsSheet*>(QApplication::activeModalWidget());
        if (!sheet) {
            qWarning("no defaults sheet is up");
            return;
        }
        act(*sheet);
        // Rejecting ends the modal loop, so defaults_flow returns and the test goes on.
        if (sheet->isVisible()) sheet->reject();
    });
    defaults_flow(nullptr, doc);
}

}  // namespace

class TestDefaults : public QObject {
    Q_OBJECT

    std::unique_ptr<CaDocument> doc_;

    // PUT_STRING's result is expected to be 0 here.
    void set(const char* key, const char* value) {
        QCOMPARE(PUT_STRING(doc_->block().config.get(), kUserDefaultsSection, key, value), 0);
    }

  private slots:
    void init() {
        set_help_context(kNoHelpContext);
        // Each test gets a fresh CA created with a 512 key length, a three-part name and 365 days.
        doc_ = std::make_unique<CaDocument>();
        QVERIFY(
            ca_create(*doc_, "ca-password", "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr));
        // Cleared so that ca_is_modified reports only what the sheet did.
        doc_->block().modified = 0;
    }
    void cleanup() { doc_.reset(); }

    // OK with nothing touched still writes all nineteen keys, each with its earlier value or empty
    // if it had none, and marks the CA modified.
    void ok_at_once_writes_nineteen_keys() {
        const Values before = user_defaults(*doc_);
        ScriptedPrompter p;
        int help_while_open = kNoHelpContext;
        run_flow(*doc_, [&](DefaultsSheet& sheet) {
            // Read while the sheet is up, to compare with the topic it had and the one it leaves
            // behind.
            help_while_open = help_context();
            press(sheet, QDialogButtonBox::Ok);
        });
        VERIFY_PROMPTS(p);
        QCOMPARE(help_while_open, DefaultsSheet::kHelpContext);
        QCOMPARE(help_context(), kNoHelpContext);

        const Values after = user_defaults(*doc_);
        for (const char* key : kNineteen) {
            QVERIFY2(after.count(key), key);
            const auto was = before.find(key);
            // A key absent before must now be the empty string.
            QCOMPARE(after.at(key), was == before.end() ? std::string() : was->second);
        }
        // Nothing else was added (the serial number, when there is one, stays).
        for (const auto& [key, value] : after)
            QVERIFY2(before.count(key) || std::find(std::begin(kNineteen), std::end(kNineteen),
                                                    key) != std::end(kNineteen),
                     key.c_str());
        // The document counts as modified even though no value changed.
        QVERIFY(ca_is_modified(*doc_));
    }

    // opened lists the tabs visited before OK, in that order. message is the id of the error box
    // expected, and front is the tab current after a refused OK.
    void only_opened_tabs_are_checked_data() {
        QTest::addColumn<QString>("keylength");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("validity");
        QTest::addColumn<QList<int>>("opened");  // besides the first, which opens with the sheet
        QTest::addColumn<int>("message");        // 0: OK closes the sheet
        QTest::addColumn<int>("front");

        // The empty country would be refused, but its tab was never opened, so OK closes the sheet
        // and stores it.
        QTest::newRow("empty country, name tab never opened")
            << "1024"
            << ""
            << "365" << QList<int>{kValidityTab, kSessionsTab} << 0 << 0;
        QTest::newRow("empty country, name tab opened")
            << "1024"
            << ""
            << "365" << QList<int>{kDnameTab, kSessionsTab} << kMsgCountryCode << int(kDnameTab);
        QTest::newRow("bad validity, its tab never opened")
            << "1024"
            << "EE"
            << "0" << QList<int>{kDnameTab} << 0 << 0;
        QTest::newRow("bad validity, its tab opened")
            << "1024"
            << "EE"
            << "0" << QList<int>{kValidityTab, kSessionsTab} << kMsgValidity << int(kValidityTab);
        // The key length tab is current when the sheet opens, so its "511" is always checked.
        QTest::newRow("short key, the first tab is always opened")
            << "511"
            << "EE"
            << "365" << QList<int>{kSessionsTab} << kMsgKeyLength << int(kKeygenTab);
        // Both "E" and "-1" are bad, and the validity tab was opened first. Still, only the
        // country box appears and the name tab comes to the front, because checking follows tab
        // order and stops at the first refusal.
        QTest::newRow("two refusals: the first in tab order")
            << "1024"
            << "E"
            << "-1" << QList<int>{kValidityTab, kDnameTab, kSessionsTab} << kMsgCountryCode
            << int(kDnameTab);
    }
    void only_opened_tabs_are_checked() {
        QFETCH(QString, keylength);
        QFETCH(QString, country);
        QFETCH(QString, validity);
        QFETCH(QList<int>, opened);
        QFETCH(int, message);
        QFETCH(int, front);

        set("keylength", qPrintable(keylength));
        set("country", qPrintable(country));
        set("validity", qPrintable(validity));
        const Values before = user_defaults(*doc_);
        // Cleared again after the three set calls, so only the sheet's work counts.
        doc_->block().modified = 0;

        ScriptedPrompter p;
        // One OK answer is scripted for the expected message's text; none when OK should close the
        // sheet.
        if (message) p.answer(QMessageBox::Ok, catalogue_text(message));
        bool stayed_open = false;
        int front_after_ok = -1;
        run_flow(*doc_, [&](DefaultsSheet& sheet) {
            // Each tab is made current in turn; the last one in the list stays in front.
            for (int tab : opened) sheet.tabs()->setCurrentIndex(tab);
            press(sheet, QDialogButtonBox::Ok);
            // Read right after OK: a refused sheet is still visible here, and run_flow then
            // rejects it.
            stayed_open = sheet.isVisible();
            front_after_ok = sheet.tabs()->currentIndex();
        });
        VERIFY_PROMPTS(p);

        QCOMPARE(stayed_open, message != 0);
        if (message) {
            // The refusal arrives as an error box, logged with the same "ask:Error:" prefix that
            // validation boxes use.
            QCOMPARE(p.log.last().startsWith("ask:Error:"), true);
            QCOMPARE(front_after_ok, front);
            // Cancelled afterwards: nothing written.
            QCOMPARE(user_defaults(*doc_), before);
            QVERIFY(!ca_is_modified(*doc_));
        } else {
            // The values of tabs never opened are stored as they were.
            QCOMPARE(user_defaults(*doc_).at("country"), country.toStdString());
            QCOMPARE(user_defaults(*doc_).at("validity"), validity.toStdString());
            QVERIFY(ca_is_modified(*doc_));
        }
    }

    // Each tab is made current before its edits are typed into, so every typed value also lies on
    // an opened, checked tab. The lower-case "de" is stored as typed.
    void typed_values_are_stored() {
        ScriptedPrompter p;
        run_flow(*doc_, [&](DefaultsSheet& sheet) {
            auto type = [&](const char* edit, const QString& text) {
                auto* e = sheet.findChild<QLineEdit*>(edit);
                QVERIFY2(e, edit);
                // Cleared first so the typed text replaces the stored default instead of adding to
                // it.
                e->clear();
                QTest::keyClicks(e, text);
            };
            type("keyLength", "2048");
            sheet.tabs()->setCurrentIndex(kDnameTab);
            type("country", "de");
            type("organization", "Firm");
            sheet.tabs()->setCurrentIndex(kValidityTab);
            type("validity", "30");
            press(sheet, QDialogButtonBox::Ok);
        });
        VERIFY_PROMPTS(p);
        const Values after = user_defaults(*doc_);
        QCOMPARE(after.at("keylength"), std::string("2048"));
        QCOMPARE(after.at("country"), std::string("de"));
        QCOMPARE(after.at("organization"), std::string("Firm"));
        QCOMPARE(after.at("validity"), std::string("30"));
    }

    // The sessions tab changes the CA's sessions at once: they stay whether the sheet
    // ends with OK or Cancel, while the ticks are stored only by OK.
    void sessions_tab_data() {
        QTest::addColumn<QString>("action");  // "untick" or "delete" the first row
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("ises0");
        QTest::addColumn<bool>("session_kept");
        QTest::addColumn<bool>("modified");

        // Unticking then OK writes ises0 as empty; the session record itself stays.
        QTest::newRow("untick, OK") << "untick" << true << "" << true << true;
        // With Cancel the ticks are not stored, so ises0 keeps "web" and the CA stays unmodified.
        QTest::newRow("untick, Cancel") << "untick" << false << "web" << true << false;
        // Deleting takes effect at once: after Cancel the session is gone and the CA is modified,
        // while ises0 still names "web".
        QTest::newRow("delete, Cancel") << "delete" << false << "web" << false << true;
    }
    void sessions_tab() {
        QFETCH(QString, action);
        QFETCH(bool, ok);
        QFETCH(QString, ises0);
        QFETCH(bool, session_kept);
        QFETCH(bool, modified);

        SessionRecord web;
        web.name = "web";
        web.port = "8080";
        web.server = "gate.example";
        web.serverport = "443";
        web.cert = web.key = "certificate";
        web.root = "myself";
        // session_write is expected to return 1 here.
        QCOMPARE(session_write(doc_->block().config.get(), web), 1);
        set("ises0", "web");
        doc_->block().modified = 0;

        ScriptedPrompter p;
        // Deleting asks first; Yes is scripted for that message.
        if (action == "delete") p.answer(QMessageBox::Yes, catalogue_text(kMsgDeleteSession));
        run_flow(*doc_, [&](DefaultsSheet& sheet) {
            sheet.tabs()->setCurrentIndex(kSessionsTab);
            auto* list = sheet.tabs()->currentWidget()->findChild<QListWidget*>();
            QVERIFY(list);
            // Row 0 starts ticked because ises0 names "web".
            QCOMPARE(list->item(0)->checkState(), Qt::Checked);
            if (action == "untick") {
                list->item(0)->setCheckState(Qt::Unchecked);
            } else {
                // Delete acts on the current row, so row 0 is made current before the button is
                // clicked.
                list->setCurrentRow(0);
                QTest::mouseClick(sheet.findChild<QPushButton*>("deleteSession"), Qt::LeftButton);
            }
            press(sheet, ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
        });
        VERIFY_PROMPTS(p);
        QCOMPARE(QString::fromStdString(user_defaults(*doc_).at("ises0")), ises0);
        QCOMPARE(session_read(doc_->block().config.get(), "web").has_value(), session_kept);
        QCOMPARE(ca_is_modified(*doc_), modified);
    }

    // Cancel after typing into an edit and opening another tab leaves the section as it was and
    // the CA unmodified.
    void cancel_writes_nothing() {
        const Values before = user_defaults(*doc_);
        ScriptedPrompter p;
        run_flow(*doc_, [&](DefaultsSheet& sheet) {
            auto* e = sheet.findChild<QLineEdit*>("keyLength");
            e->clear();
            QTest::keyClicks(e, "4096");
            sheet.tabs()->setCurrentIndex(kDnameTab);
            press(sheet, QDialogButtonBox::Cancel);
        });
        VERIFY_PROMPTS(p);
        QCOMPARE(user_defaults(*doc_), before);
        QVERIFY(!ca_is_modified(*doc_));
    }
};

QTEST_MAIN(TestDefaults)
#include "tst_defaults.moc"
