// The About box: its version-derived lines for blocks with and without the keys it
// reads, and the program's own block.
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "dialogs/about_dialog.h"

namespace {
// The pair forms the text keys' prefix: 0409 followed by 04e4 gives the "040904e4" used when the
// rows below erase keys.
const VersionBlock::Translation kUsEnglish{0x0409, 0x04E4};

// A block like the program's, with the keys the About box reads.
VersionBlock full_block() {
    VersionBlock b;
    b.translations.push_back(kUsEnglish);
    b.set(kUsEnglish, "ProductName", "krandle")
        .set(kUsEnglish, "FileVersion", "1.2")
        .set(kUsEnglish, "LegalCopyright", "Copyright Varnholt");
    return b;
}
}  // namespace

// Needed so the optional block can be a QTest data column.
Q_DECLARE_METATYPE(std::optional<VersionBlock>)

class TestAbout : public QObject {
    Q_OBJECT

  private slots:
    void lines_data() {
        QTest::addColumn<std::optional<VersionBlock>>("block");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("legal");
        QTest::addColumn<QString>("special");

        // The expected line is not the stored "1.2" on its own, so the dialog does more than copy
        // FileVersion.
        QTest::newRow("full block") << std::optional(full_block()) << "Version 1.2.5"
                                    << "Copyright Varnholt"
                                    << "";
        VersionBlock no_product = full_block();
        no_product.texts.erase("\\StringFileInfo\\040904e4\\ProductName");
        // Without ProductName the version line falls back to the bare word "Version", although the
        // file version is still there; the legal line is unaffected.
        QTest::newRow("no product name, file version kept")
            << std::optional(no_product) << "Version"
            << "Copyright Varnholt"
            << "";
        VersionBlock no_file_version = full_block();
        no_file_version.texts.erase("\\StringFileInfo\\040904e4\\FileVersion");
        // A missing FileVersion gives the same bare "Version"; only the version line depends on
        // these two keys.
        QTest::newRow("no file version") << std::optional(no_file_version) << "Version"
                                         << "Copyright Varnholt"
                                         << "";
        VersionBlock special = full_block();
        special.set(kUsEnglish, "SpecialBuild", "Test build for QA");
        QTest::newRow("special build shown") << std::optional(special) << "Version 1.2.5"
                                             << "Copyright Varnholt"
                                             << "Test build for QA";
        VersionBlock no_translation = full_block();
        no_translation.translations.clear();
        QTest::newRow("no translation: nothing is read")
            << std::optional(no_translation) << "Version"
            << ""
            << "";
        // The texts are read under the first translation only.
        VersionBlock german_first = full_block();
        // Putting 0x0407/0x04b0 first makes the texts be looked up under a prefix with nothing
        // stored, so all three lines come out as with no translation.
        german_first.translations.insert(german_first.translations.begin(),
                                         VersionBlock::Translation{0x0407, 0x04b0});
        QTest::newRow("texts under another translation") << std::optional(german_first) << "Version"
                                                         << ""
                                                         << "";
        // A missing block behaves like a block with nothing readable.
        QTest::newRow("no block") << std::optional<VersionBlock>() << "Version"
                                  << ""
                                  << "";
    }

    void lines() {
        QFETCH(std::optional<VersionBlock>, block);
        // The labels are found by object name, so renaming them in the dialog breaks these checks.
        AboutDialog dialog(nullptr, VersionInfo(block));
        QTEST(dialog.findChild<QLabel*>("versionLabel")->text(), "version");
        QTEST(dialog.findChild<QLabel*>("legalLabel")->text(), "legal");
        QTEST(dialog.findChild<QLabel*>("specialBuildLabel")->text(), "special");
    }

    void program_block() {
        // A default VersionInfo reads the program's own block; its first translation packs to
        // 0x040904e4, the same pair as kUsEnglish.
        const VersionInfo info;
        QCOMPARE(info.translation(), std::optional<std::uint32_t>(0x040904e4));
        QCOMPARE(info.product_name(), std::optional<QString>("krandle"));
        QCOMPARE(info.file_version(), std::optional<QString>("1.2"));
        QVERIFY(info.legal_notice().value_or("").contains("Varnholt"));
        QCOMPARE(info.special_build(), std::nullopt);
        AboutDialog dialog;
        QCOMPARE(dialog.windowTitle(), QString("About Telvo User Manager"));
        QCOMPARE(dialog.version_text(), QString("Version 1.2.5"));
    }

    void ok_closes() {
        AboutDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* ok = dialog.findChild<QPushButton*>("okButton");
        // OK must be the default button for Return to accept and hide the dialog.
        QVERIFY(ok->isDefault());
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }
};

QTEST_MAIN(TestAbout)
#include "tst_about.moc"
