// The issued-certificate list: its rows against the CA's database, the cells it asks
// the core for, the filter, the expiry marks, the selection, the context menu and the
// column widths kept in the settings.
#include <fcntl.h>
#include <sys/stat.h>

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "ca/ca_document.h"
#include "ca/clock.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "ca/renew.h"
#include "ca/revoke.h"
#include "gui/palette_colours.h"
#include "support/scripted_prompter.h"
#include "x509/dn.h"

using Serials = std::vector<int32_t>;
Q_DECLARE_METATYPE(Serials)

namespace {

constexpr int64_t kDay = 86400;
// 2030-06-15 12:00:00 UTC: "now" while the tests look at the list.
constexpr int64_t kNow = 1907755200;
const char* const kCaSubject = "/C=EE/O=Test Firm/CN=Test CA";

struct Issue {
    int32_t serial;
    std::string subject;
    int64_t start = -10 * kDay;  // from kNow
    long days = 365;
};

// An untitled CA (512-bit key) whose database holds the certificates the test asks
// for, each signed by the CA with the clock set to its start.
class TestCa {
  public:
    TestCa() {
        if (ca_create(doc, "ca-password", "512", kCaSubject, "365", nullptr) != 1)
            qFatal("ca_create failed");
        key_ = issue_ca_key(doc);
        issuer_ = dn_parse(kCaSubject);
        if (!key_ || !issuer_) qFatal("no CA key");
    }

    // Records the certificates in one batch (without telling the list).
    void record(const std::vector<Issue>& issues) {
        std::vector<ossl::X509Ptr> certs;
        std::vector<std::pair<int32_t, X509*>> records;
        for (const Issue& i : issues) {
            CaClockSetting clock(kNow + i.start);
            ossl::X509NamePtr subject = dn_parse(i.subject.c_str());
            certs.push_back(
                cert_issue(key_.get(), key_.get(), subject.get(), issuer_.get(), i.days, i.serial));
            if (!certs.back()) qFatal("cert_issue failed for %s", i.subject.c_str());
            records.emplace_back(i.serial, certs.back().get());
        }
        if (db_put_many(doc.database(), records) != 0) qFatal("db_put_many failed");
    }

    // Records one certificate and announces it, as creating a user does.
    void issue(const Issue& i) {
        record({i});
        issue_announce(doc, i.serial);
    }

    CaDocument doc;

  private:
    ossl::PKeyPtr key_;
    ossl::X509NamePtr issuer_;
};

std::vector<Issue> users(int first, int count) {
    std::vector<Issue> out;
    for (int s = first; s < first + count; ++s)
        out.push_back({s, "/C=EE/O=Bench Firm/CN=User " + std::to_string(s)});
    return out;
}

Serials shown_serials(const CertListModel& model) {
    Serials out;
    for (int r = 0; r < model.shown(); ++r) out.push_back(model.serial_at(r));
    return out;
}

QString cell(const CertListModel& model, int row, int column, int role = Qt::DisplayRole) {
    return model.data(model.index(row, column), role).toString();
}

}  // namespace

class TestCertList : public QObject {
    Q_OBJECT

  private:
    // The filter's certificates, shared by its table.
    std::vector<Issue> filter_set() {
        return {
            {1, "/C=EE/O=Firm/CN=Anna Tamm"},         {2, "/C=EE/O=Other/CN=Bert Kask"},
            {25, "/C=EE/O=Firm/CN=anna lepp"},        {256, "/C=EE/O=Firm/CN=Carl Saar"},
            {3, "/C=EE/O=Other/CN=Dora M\xC3\xA4gi"},  // UTF-8: shown as its letters
        };
    }

    // 3000 certificates, made once: more than the first rows and one step of a fill.
    TestCa& big_ca() {
        if (!big_) {
            big_ = std::make_unique<TestCa>();
            big_->record(users(1, 3000));
        }
        return *big_;
    }
    std::unique_ptr<TestCa> big_;

    // A change of the database file that its index did not follow, as another program's
    // write would be: the index is no longer current until it is made afresh.
    static void make_index_stale(TestCa& ca) {
        const std::string path = ca.doc.database().path();
        struct stat st {};
        // A time of its own, so that even a clock tick shared with the last write shows.
        if (::stat(path.c_str(), &st) != 0) qFatal("cannot stat %s", path.c_str());
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {st.st_mtim.tv_sec - 1, st.st_mtim.tv_nsec}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            qFatal("cannot touch %s", path.c_str());
        if (db_index_current(ca.doc.database())) qFatal("the index is still current");
    }

  private slots:
    void init() { ca_clock_set(kNow); }
    void cleanup() { ca_clock_set(std::nullopt); }

    void rows_in_display_order() {
        TestCa ca;
        ca.record({{1, "/C=EE/CN=One"}, {2, "/C=EE/CN=Two"}, {3, "/C=EE/CN=Three"}});
        CertListView view(ca.doc);
        QSignalSpy counts(&view, &CertListView::count_changed);
        view.fill();
        CertListModel& model = *view.model();
        QCOMPARE(shown_serials(model), (Serials{3, 2, 1}));
        QCOMPARE(counts.takeLast().at(0).toString(), QString("3 certificates"));
        QCOMPARE(cell(model, 0, 0), QString("3"));
        QCOMPARE(cell(model, 0, 1), QString("/C=EE/CN=Three"));
        QCOMPARE(cell(model, 2, 1), QString("/C=EE/CN=One"));
        QCOMPARE(cell(model, 0, 2), QString("Jun  5 12:00:00 2030 GMT"));
        QCOMPARE(cell(model, 0, 3), QString("Jun  5 12:00:00 2031 GMT"));
        for (int c = 0; c < 4; ++c)
            QCOMPARE(model.headerData(c, Qt::Horizontal).toString(),
                     QString(QStringList{"Serial", "Name", "Issued", "Expires"}[c]));

        // Issuing tells the list, and the new row is on top whatever the walk says.
        ca.issue({256, "/C=EE/CN=Many"});
        QCOMPARE(shown_serials(model), (Serials{256, 3, 2, 1}));
        QCOMPARE(cell(model, 0, 1), QString("/C=EE/CN=Many"));
        view.fill();
        QCOMPARE(shown_serials(model), (Serials{3, 2, 1, 256}));

        // A header click does not sort; a double click only selects.
        QTreeView* tree = view.tree();
        view.resize(500, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QHeaderView* header = tree->header();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(1) + 10, header->height() / 2));
        QCOMPARE(shown_serials(model), (Serials{3, 2, 1, 256}));
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {},
                           tree->visualRect(model.index(1, 1)).center());
        QCOMPARE(view.selected_serials(), (Serials{2}));
        QVERIFY(tree->viewport()->findChildren<QLineEdit*>().isEmpty());
        QCOMPARE(shown_serials(model), (Serials{3, 2, 1, 256}));

        // Discarding the document empties the list.
        ca_discard(ca.doc);
        QCOMPARE(model.total(), 0);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(counts.takeLast().at(0).toString(), QString("0 certificates"));
        QVERIFY(!view.has_selection());
    }

    // The document changes only on the window's thread: an issued row is in the list
    // as soon as issuing tells of it, and a list that is gone is not told.
    void rows_added_reach_the_list_at_once() {
        TestCa ca;
        CertListView view(ca.doc);
        view.fill();
        ca.record({{7, "/C=EE/CN=Issued"}});
        issue_announce(ca.doc, 7);
        QCOMPARE(shown_serials(*view.model()), (Serials{7}));
        { CertListView gone(ca.doc); }
        ca.record({{8, "/C=EE/CN=Later"}});
        issue_announce(ca.doc, 8);
        QCOMPARE(shown_serials(*view.model()), (Serials{8, 7}));
    }

    // Rows come from the database's index: a row's texts are made when it is shown, and
    // the filter looks at the index's names, dates and marks without decoding a
    // certificate. With a stale index (a change the index did not follow), the rows
    // are read from the records, and the first filter makes the index afresh.
    void cells_are_computed_only_for_shown_rows_data() {
        QTest::addColumn<bool>("stale");
        QTest::newRow("index current") << false;
        QTest::newRow("index stale") << true;
    }

    void cells_are_computed_only_for_shown_rows() {
        QFETCH(bool, stale);
        TestCa ca;
        ca.record(users(1, 2000));
        if (stale) make_index_stale(ca);
        CertListView view(ca.doc);
        view.resize(500, 300);
        view.fill();
        CertListModel& model = *view.model();
        QCOMPARE(model.from_index(), !stale);
        model.finish_fill();
        QCOMPARE(model.total(), 2000);
        QCOMPARE(model.rows_computed(), 0L);  // filling reads the serials only
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(model.rows_computed() > 0);
        const long first_screen = model.rows_computed();
        QVERIFY2(first_screen < 60, qPrintable(QString::number(first_screen)));

        view.tree()->scrollToBottom();
        QTRY_VERIFY(model.rows_computed() > first_screen);
        QVERIFY(model.rows_computed() < 3 * first_screen);
        QCOMPARE(model.records_decoded(), stale ? model.rows_computed() : 0L);

        // The first filter looks at every row: through the index, or (stale) at every
        // record once, which makes the index afresh; after that nothing is decoded.
        view.filter_edit()->setText("user 1");
        QCOMPARE(view.count_text(), QString("1111 of 2000 shown"));
        QVERIFY(model.from_index());
        const long decoded = model.records_decoded();
        QVERIFY(stale ? decoded >= 2000 : decoded == 0);
        for (const char* text : {"user 12", "USER 2", "", "19", "nobody"}) {
            view.filter_edit()->setText(text);
            QApplication::processEvents();
        }
        QCOMPARE(model.records_decoded(), decoded);
        view.filter_edit()->setText("USER 1999");
        QCOMPARE(shown_serials(model), (Serials{1999}));
    }

    // A fill shows its top rows at once and brings the others in steps at the bottom;
    // whatever happens meanwhile, the rows end up those of the whole walk, in its order.
    void fill_in_steps_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("stale");
        for (bool stale : {false, true}) {
            const char* from = stale ? " (records)" : " (index)";
            QTest::newRow(qPrintable(QString("nothing") + from)) << "nothing" << stale;
            QTest::newRow(qPrintable(QString("filter") + from)) << "filter" << stale;
            QTest::newRow(qPrintable(QString("select all") + from)) << "select all" << stale;
            QTest::newRow(qPrintable(QString("add rows") + from)) << "add rows" << stale;
            QTest::newRow(qPrintable(QString("clear") + from)) << "clear" << stale;
        }
    }

    // A damaged page met while the rows come in: the rows stop there, and the file's
    // line is told once, after the model's change is over.
    void damaged_database_is_told_once() {
        TestCa ca;
        ca.record(users(1, 600));
        QTemporaryDir dir;
        const QString copy = dir.path() + "/damaged.db";
        QVERIFY(QFile::copy(QString::fromStdString(ca.doc.database().path()), copy));
        {
            QFile file(copy);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            const int page_size =
                static_cast<unsigned char>(bytes[20]) | static_cast<unsigned char>(bytes[21]) << 8;
            QVERIFY(page_size >= 512);
            // Every leaf gets a page number not its own.
            for (int at = page_size; at + page_size <= bytes.size(); at += page_size)
                if (bytes[at + 25] == 5) bytes[at + 8] = static_cast<char>(bytes[at + 8] ^ 0x40);
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        QCOMPARE(db_open(ca.doc.database(), copy.toStdString(), false), 0);
        ScriptedPrompter prompter;
        prompter.answer(QMessageBox::Ok, "is damaged");
        CertListView view(ca.doc);
        CertListModel& model = *view.model();
        QSignalSpy damaged(&model, &CertListModel::database_damaged);
        view.fill();
        QCOMPARE(damaged.count(), 1);
        QCOMPARE(damaged[0][0].toString(), "certificate database " + copy + " is damaged");
        QVERIFY(!model.loading());
        QCOMPARE(model.total(), 0);
        view.fill();
        QCOMPARE(damaged.count(), 1);
        QTRY_VERIFY(prompter.done());
        QCOMPARE(prompter.log.size(), 1);
    }

    void fill_in_steps() {
        QFETCH(QString, meanwhile);
        QFETCH(bool, stale);
        TestCa& ca = big_ca();
        if (stale) make_index_stale(ca);
        const Serials walk = cert_list_serials(ca.doc.database());
        const int count = static_cast<int>(walk.size());
        CertListView view(ca.doc);
        view.resize(500, 300);
        CertListModel& model = *view.model();
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy counts(&view, &CertListView::count_changed);
        view.fill();
        QVERIFY(model.loading());
        QCOMPARE(model.from_index(), !stale);
        // From the index a step brings whole chunks of rows.
        QVERIFY(model.total() >= int(CertListModel::kFirstRows));
        QVERIFY(model.total() < int(CertListModel::kFirstRows) + (stale ? 1 : 64));
        const int first = model.total();
        QCOMPARE(shown_serials(model), Serials(walk.begin(), walk.begin() + model.total()));
        QCOMPARE(model.rows_computed(), 0L);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        Serials expected = walk;
        if (meanwhile == "filter") {
            view.filter_edit()->setText("user 1");  // needs every row: read at once
            QVERIFY(!model.loading());
            QCOMPARE(model.total(), count);
            QCOMPARE(view.count_text(), QString("1111 of %1 shown").arg(count));
            view.filter_edit()->clear();
        } else if (meanwhile == "select all") {
            view.tree()->setFocus();
            QTest::keySequence(view.tree(), QKeySequence::SelectAll);
            QVERIFY(!model.loading());
            QCOMPARE(int(view.selected_serials().size()), count);
        } else if (meanwhile == "add rows") {
            // 9999 lies where the walk has yet to go, 12287 where it has been.
            for (int32_t serial : {9999, 12287}) {
                ca.issue({serial, "/C=EE/CN=New " + std::to_string(serial)});
                QCOMPARE(model.serial_at(0), serial);
            }
            expected = {12287, 9999};
            for (int32_t serial : cert_list_serials(ca.doc.database()))
                if (serial != 9999 && serial != 12287) expected.push_back(serial);
        } else if (meanwhile == "clear") {
            view.clear();
            QTest::qWait(100);
            QCOMPARE(model.total(), 0);
            QVERIFY(!model.loading());
            return;
        }
        QTRY_VERIFY(!model.loading());
        QCOMPARE(shown_serials(model), expected);
        QCOMPARE(counts.takeLast().at(0).toString(),
                 QString("%1 certificates").arg(expected.size()));
        if (meanwhile == "nothing") {
            // Two more steps, each at the bottom.
            QCOMPARE(inserted.size(), 2);
            QCOMPARE(inserted.at(0).at(1).toInt(), first);
            QCOMPARE(inserted.at(1).at(2).toInt(), count - 1);
            QVERIFY(model.rows_computed() > 0);  // painted while loading
            QVERIFY(model.rows_computed() < 60);
        }
        if (meanwhile == "add rows") {
            // The one pass that reads every row for a filter gives each its own texts.
            view.filter_edit()->setText("new");
            QCOMPARE(shown_serials(model), (Serials{12287, 9999}));
            view.filter_edit()->setText("user 2");
            QCOMPARE(model.shown(), 1111);
            for (int r = 0; r < model.shown(); ++r)
                QCOMPARE(cell(model, r, 1),
                         QString("/C=EE/O=Bench Firm/CN=User %1").arg(model.serial_at(r)));
            for (int32_t serial : {9999, 12287}) QCOMPARE(db_remove(ca.doc.database(), serial), 0);
            // Reading after a removal leaves the file as the removal left it, so the
            // index stays current.
            cert_list_serials(ca.doc.database());
            QVERIFY(db_index_current(ca.doc.database()));
        }
    }

    void filter_data() {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<Serials>("serials");
        QTest::addColumn<QString>("count");
        // The database walks 256 first (its keys are little-endian), so it is last.
        QTest::newRow("empty: every row") << "" << Serials{25, 3, 2, 1, 256} << "5 certificates";
        QTest::newRow("either case") << "ANNA" << Serials{25, 1} << "2 of 5 shown";
        QTest::newRow("across the attribute") << "cn=bert" << Serials{2} << "1 of 5 shown";
        QTest::newRow("organisation") << "o=other" << Serials{3, 2} << "2 of 5 shown";
        QTest::newRow("part of a serial") << "25" << Serials{25, 256} << "2 of 5 shown";
        QTest::newRow("a whole serial") << "256" << Serials{256} << "1 of 5 shown";
        // A name in UTF-8 is shown and found as its letters, in either case.
        QTest::newRow("a non-ASCII letter")
            << QString::fromUtf8("\u00c4") << Serials{3} << "1 of 5 shown";
        QTest::newRow("dates are not searched") << "2030" << Serials{} << "0 of 5 shown";
        QTest::newRow("nothing") << "nobody" << Serials{} << "0 of 5 shown";
    }

    void filter() {
        QFETCH(QString, needle);
        QFETCH(Serials, serials);
        QFETCH(QString, count);
        TestCa ca;
        ca.record(filter_set());
        CertListView view(ca.doc);
        view.fill();
        QSignalSpy counts(&view, &CertListView::count_changed);
        // Typed a letter at a time, as a person does, so the narrowing is taken too.
        for (qsizetype n = 1; n <= needle.size(); ++n) view.filter_edit()->setText(needle.left(n));
        QCOMPARE(shown_serials(*view.model()), serials);
        QCOMPARE(view.count_text(), count);
        if (!needle.isEmpty()) QCOMPARE(counts.last().at(0).toString(), count);
        // Clearing shows every row again.
        view.filter_edit()->clear();
        QCOMPARE(shown_serials(*view.model()), (Serials{25, 3, 2, 1, 256}));
    }

    void filter_keeps_new_rows_and_selection() {
        TestCa ca;
        ca.record(filter_set());
        CertListView view(ca.doc);
        view.fill();
        view.filter_edit()->setText("anna");
        ca.issue({9, "/C=EE/CN=Anna Uus"});
        ca.issue({10, "/C=EE/CN=Bert Uus"});  // not shown under the filter
        QCOMPARE(shown_serials(*view.model()), (Serials{9, 25, 1}));
        QCOMPARE(view.count_text(), QString("3 of 7 shown"));
        view.tree()->selectionModel()->select(
            view.model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view.filter_edit()->clear();
        QCOMPARE(view.selected_serials(), (Serials{25}));
        QCOMPARE(view.count_text(), QString("7 certificates"));
        view.filter_edit()->setText("uus");
        QVERIFY(!view.has_selection());
        QCOMPARE(view.count_text(), QString("2 of 7 shown"));

        // Ctrl+F's target; Escape there empties the field and goes back to the list.
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.focus_filter();
        QVERIFY(view.filter_edit()->hasFocus());
        QCOMPARE(view.filter_edit()->selectedText(), QString("uus"));
        QTest::keyClick(view.filter_edit(), Qt::Key_Escape);
        QCOMPARE(view.filter_edit()->text(), QString());
        QVERIFY(view.tree()->hasFocus());
        QCOMPARE(view.count_text(), QString("7 certificates"));
    }

    void expiry_marks_data() {
        QTest::addColumn<qint64>("start");  // from kNow
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("colour");  // red, amber, or empty: none
        QTest::newRow("expired") << qint64(-400 * kDay) << 365 << "expired"
                                 << "red";
        QTest::newRow("expired a second ago") << qint64(-365 * kDay - 1) << 365 << "expired"
                                              << "red";
        QTest::newRow("its last second") << qint64(-365 * kDay) << 365 << "expires in 1 day"
                                         << "amber";
        QTest::newRow("5 days left") << qint64(-360 * kDay - 3600) << 365 << "expires in 5 days"
                                     << "amber";
        QTest::newRow("30 days left") << qint64(-335 * kDay) << 365 << "expires in 30 days"
                                      << "amber";
        QTest::newRow("31 days left: valid") << qint64(-334 * kDay) << 365 << ""
                                             << "";
        QTest::newRow("not yet valid") << qint64(10 * kDay) << 30 << ""
                                       << "";
    }

    void expiry_marks() {
        QFETCH(qint64, start);
        QFETCH(int, days);
        QFETCH(QString, tooltip);
        QFETCH(QString, colour);
        TestCa ca;
        ca.record({{1, "/C=EE/CN=Someone", start, days}});
        CertListView view(ca.doc);
        view.fill();
        const CertListModel& model = *view.model();
        // The marks take their lightness from the palette's text: they read on a light
        // theme and on a dark one alike.
        const QPalette saved = QGuiApplication::palette();
        for (bool dark : {false, true}) {
            QPalette palette = saved;
            palette.setColor(QPalette::Text, dark ? QColor(0xee, 0xee, 0xee) : Qt::black);
            palette.setColor(QPalette::Base, dark ? QColor(0x20, 0x20, 0x20) : Qt::white);
            QGuiApplication::setPalette(palette);
            for (int c = 0; c < CertListModel::kColumnCount; ++c) {
                QCOMPARE(cell(model, 0, c, Qt::ToolTipRole), tooltip);
                const QVariant fg = model.data(model.index(0, c), Qt::ForegroundRole);
                QCOMPARE(fg.isValid(), !colour.isEmpty());
                if (!fg.isValid()) continue;
                const QColor shown = fg.value<QColor>();
                QCOMPARE(shown.hslHue(), colour == "red" ? 0 : 32);
                // Far from the row's background in lightness, whichever theme.
                QVERIFY2(qAbs(shown.lightness() - palette.color(QPalette::Base).lightness()) > 70,
                         qPrintable(shown.name()));
            }
        }
        QGuiApplication::setPalette(saved);
        // The roles the list does not use are answered with nothing.
        for (int role : {int(Qt::DecorationRole), int(Qt::FontRole), int(Qt::BackgroundRole),
                         int(Qt::CheckStateRole), int(Qt::TextAlignmentRole)})
            QVERIFY(!model.data(model.index(0, 1), role).isValid());
    }

    // On a dark palette the marks turn light enough to read, and stay two colours.
    void expiry_marks_on_a_dark_palette() {
        const QPalette light = QApplication::palette();
        QPalette dark = light;
        dark.setColor(QPalette::Base, QColor(0x2b, 0x2b, 0x2b));
        dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
        QApplication::setPalette(dark);
        TestCa ca;
        ca.record({{1, "/C=EE/CN=Gone", -400 * kDay, 365}, {2, "/C=EE/CN=Soon", -360 * kDay, 365}});
        CertListView view(ca.doc);
        view.fill();
        const CertListModel& model = *view.model();
        QList<QColor> marks;
        for (int row = 0; row < 2; ++row)
            marks << model.data(model.index(row, 1), Qt::ForegroundRole).value<QColor>();
        QApplication::setPalette(light);
        for (const QColor& c : marks)
            QVERIFY2(contrast_ratio(c, dark.color(QPalette::Base)) >= 4.5, qPrintable(c.name()));
        QVERIFY(marks[0] != marks[1]);
    }

    // One certificate in each state: valid, expiring, expired, revoked, superseded. The
    // renewal takes serial 0 (the fixture's records bypass the CA's serial counter), the
    // bottom row.
    void record_states(TestCa& ca, const QTemporaryDir& dir) {
        ca.record({{1, "/C=EE/CN=User 1"},
                   {2, "/C=EE/CN=User 2", -360 * kDay - 3600},
                   {3, "/C=EE/CN=User 3", -400 * kDay},
                   {4, "/C=EE/CN=User 4"},
                   {5, "/C=EE/CN=User 5"}});
        QVERIFY(cert_revoke(ca.doc, {4}, RevokeReason::kAffiliationChanged));
        QVERIFY(cert_renew(ca.doc, 5, "30", dir.filePath("5.crt").toStdString()));
    }

    void status_column_and_filter_data() {
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Serials>("shown");
        QTest::addColumn<QString>("count");
        QTest::newRow("All") << 0 << "" << Serials{5, 4, 3, 2, 1, 0} << "6 certificates";
        QTest::newRow("Valid, expiring ones too") << 1 << "" << Serials{2, 1, 0} << "3 of 6 shown";
        QTest::newRow("Expiring") << 2 << "" << Serials{2, 0} << "2 of 6 shown";
        QTest::newRow("Expired") << 3 << "" << Serials{3} << "1 of 6 shown";
        QTest::newRow("Revoked") << 4 << "" << Serials{4} << "1 of 6 shown";
        QTest::newRow("with the text") << 1 << "user 1" << Serials{1} << "1 of 6 shown";
    }

    void status_column_and_filter() {
        QFETCH(int, choice);
        QFETCH(QString, text);
        QFETCH(Serials, shown);
        QFETCH(QString, count);
        QTemporaryDir dir;
        TestCa ca;
        record_states(ca, dir);
        CertListView view(ca.doc);
        view.fill();
        const CertListModel& model = *view.model();
        QCOMPARE(model.headerData(4, Qt::Horizontal).toString(), QString("Status"));
        QStringList statuses;
        for (int r = 0; r < model.shown(); ++r) statuses << cell(model, r, 4);
        QCOMPARE(statuses, (QStringList{"superseded", "revoked", "expired", "expires in 5 days",
                                        "valid", "expires in 30 days"}));
        // The revoked row is greyed as disabled text is; the superseded one is not marked.
        const QColor grey = QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
        QCOMPARE(model.data(model.index(1, 1), Qt::ForegroundRole).value<QColor>(), grey);
        QVERIFY(!model.data(model.index(0, 1), Qt::ForegroundRole).isValid());

        QComboBox* combo = view.status_combo();
        QCOMPARE(combo->count(), 5);
        combo->setCurrentIndex(choice);
        view.filter_edit()->setText(text);
        QCOMPARE(shown_serials(model), shown);
        QCOMPARE(view.count_text(), count);
        combo->setCurrentIndex(0);
        view.filter_edit()->clear();
        QCOMPARE(shown_serials(model), (Serials{5, 4, 3, 2, 1, 0}));
    }

    // A mark made while the list shows (the core tells its observers) reaches the row at
    // once, and a row that no longer passes the status filter leaves it.
    void marked_rows_refresh() {
        QTemporaryDir dir;
        TestCa ca;
        ca.record(users(1, 3));
        CertListView view(ca.doc);
        view.fill();
        const CertListModel& model = *view.model();
        QCOMPARE(cell(model, 1, 4), QString("valid"));
        QVERIFY(cert_revoke(ca.doc, {2}, RevokeReason::kUnspecified));
        QCOMPARE(cell(model, 1, 4), QString("revoked"));
        view.status_combo()->setCurrentIndex(1);  // Valid
        QCOMPARE(shown_serials(model), (Serials{3, 1}));
        QVERIFY(cert_revoke(ca.doc, {3}, RevokeReason::kUnspecified));
        QCOMPARE(shown_serials(model), (Serials{1}));
        QCOMPARE(view.count_text(), QString("1 of 3 shown"));
    }

    void selection_in_display_order() {
        TestCa ca;
        ca.record(users(1, 6));
        CertListView view(ca.doc);
        view.fill();
        view.resize(500, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy changed(&view, &CertListView::selection_changed);
        QVERIFY(!view.has_selection());
        QTreeView* tree = view.tree();
        auto click = [&](int row, Qt::KeyboardModifiers mods) {
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, mods,
                              tree->visualRect(view.model()->index(row, 0)).center());
        };
        click(4, {});
        click(1, Qt::ControlModifier);
        click(5, Qt::ControlModifier);
        QVERIFY(view.has_selection());
        QVERIFY(changed.count() >= 3);
        QCOMPARE(view.selected_serials(), (Serials{5, 2, 1}));
        click(3, {});
        click(0, Qt::ShiftModifier);  // a range, chosen upwards
        QCOMPARE(view.selected_serials(), (Serials{6, 5, 4, 3}));
    }

    void context_menu_has_the_view_action_only() {
        TestCa ca;
        ca.record(users(1, 3));
        CertListView view(ca.doc);
        view.fill();
        view.resize(500, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QWidget* viewport = view.tree()->viewport();
        const QPoint at = view.tree()->visualRect(view.model()->index(1, 1)).center();
        auto right_click = [&] {
            QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
            QApplication::sendEvent(viewport, &event);
        };
        right_click();  // no action yet: no menu
        QVERIFY(QApplication::activePopupWidget() == nullptr);

        QAction view_action("View...");
        view.set_view_action(&view_action);
        right_click();
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QCOMPARE(menu->actions(), QList<QAction*>{&view_action});
        QVERIFY((menu->pos() - viewport->mapToGlobal(at)).manhattanLength() < 4);
        menu->hide();
    }

    void column_widths_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QList<int>>("widths");
        QTest::newRow("fresh store") << QByteArray() << QList<int>{40, 110, 80, 80, 110};
        QTest::newRow("stored widths")
            << QByteArray("Column0=55\nColumn1=200\nColumn2=90\nColumn3=120\nColumn4=70\n")
            << QList<int>{55, 200, 90, 120, 70};
        QTest::newRow("zero hides, and stays zero")
            << QByteArray("Column1=0\nColumn3=0\n") << QList<int>{40, 0, 80, 0, 110};
        QTest::newRow("not numbers: defaults")
            << QByteArray("Column0=abc\nColumn1=1.5\nColumn2=\nColumn3=-20\nColumn4=x\n")
            << QList<int>{40, 110, 80, 80, 110};
    }

    void column_widths() {
        QFETCH(QByteArray, stored);
        QFETCH(QList<int>, widths);
        QTemporaryDir dir;
        const QString path = dir.filePath("krandle.ini");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\n" + stored);
        file.close();

        TestCa ca;
        ca.record(users(1, 3));
        CertListView view(ca.doc);
        view.fill();
        view.resize(600, 300);
        {
            QSettings s(path, QSettings::IniFormat);
            view.read_column_widths(s);
        }
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QList<int> shown;
        QHeaderView* header = view.tree()->header();
        for (int c = 0; c < 5; ++c) shown << header->sectionSize(c);
        // The last shown column takes the rest of the window, and no less than its width.
        int last = 4;
        while (widths[last] == 0) --last;
        for (int c = 0; c < 5; ++c) {
            if (c != last) QCOMPARE(shown[c], widths[c]);
        }
        QVERIFY(shown[last] >= widths[last]);
        QCOMPARE(header->sectionViewportPosition(last) + shown[last], header->viewport()->width());
        {
            QSettings s(path, QSettings::IniFormat);
            view.write_column_widths(s);
        }
        QSettings again(path, QSettings::IniFormat);
        QList<int> written;
        for (int c = 0; c < 5; ++c)
            written << again.value(QString("Column%1").arg(c)).toString().toInt();
        QCOMPARE(written, shown);
    }
};

QTEST_MAIN(TestCertList)
#include "tst_cert_list.moc"
