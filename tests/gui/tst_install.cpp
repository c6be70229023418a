// The desktop integration as installed: the component "desktop" staged into a
// temporary prefix, every file at its place, the icons at the sizes their directories
// claim, and the desktop entry accepted by desktop-file-validate when it is there.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "krandle_install_paths.h"

class TestInstall : public QObject {
    Q_OBJECT

  private:
    // The staging prefix is shared by every slot. QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir prefix_;
    // This is the data directory under the prefix, set in initTestCase. Every later slot builds
    // its paths from it, so it relies on initTestCase having run first.
    QString share_;

    // Runs the program with stdout and stderr merged and returns that text. code receives the exit
    // code, or -1 for a crash or a run longer than two minutes, in which case the returned text
    // names the error instead.
    static QString run(const QString& program, const QStringList& args, int* code) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(120'000)) {
            *code = -1;
            return QStringLiteral("did not finish: ") + p.errorString();
        }
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAll());
    }

  private slots:
    void initTestCase() {
        QVERIFY(prefix_.isValid());
        int code = 0;
        // Only the "desktop" component of the build tree is installed into the temporary prefix. A
        // nonzero code turns the tool's output into the failure message.
        const QString out = run(
            KRANDLE_CMAKE_COMMAND,
            {"--install", KRANDLE_BUILD_DIR, "--component", "desktop", "--prefix", prefix_.path()},
            &code);
        QVERIFY2(code == 0, qPrintable(out));
        share_ = prefix_.path() + "/" + KRANDLE_INSTALL_DATADIR;
    }

    void files_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("icon_size");  // 0: not a PNG icon
        QTest::newRow("desktop entry") << "applications/org.varnholt.krandle.desktop" << 0;
        QTest::newRow("mime type") << "mime/packages/org.varnholt.krandle.xml" << 0;
        QTest::newRow("scalable icon") << "icons/hicolor/scalable/apps/krandle.svg" << 0;
        // Each PNG row expects a square image in the directory named after its size; for example,
        // 48 gives icons/hicolor/48x48/apps/krandle.png and must load as 48 by 48.
        for (int size : {16, 32, 48, 64, 128, 256})
            QTest::addRow("icon %d", size)
                << QString("icons/hicolor/%1x%1/apps/krandle.png").arg(size) << size;
    }

    void files() {
        QFETCH(QString, path);
        QFETCH(int, icon_size);
        const QString file = share_ + "/" + path;
        QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));
        // A file that QImage cannot read yields a null size, so a broken PNG also fails here as a
        // mismatch.
        if (icon_size) QCOMPARE(QImage(file).size(), QSize(icon_size, icon_size));
    }

    void mime_type_names_ca_files() {
        QFile f(share_ + "/mime/packages/org.varnholt.krandle.xml");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(f.readAll());
        QVERIFY(xml.contains("type=\"application/x-krandle-ca\""));
        QVERIFY(xml.contains("<glob pattern=\"*.ca\"/>"));
        QFile d(share_ + "/applications/org.varnholt.krandle.desktop");
        QVERIFY(d.open(QIODevice::ReadOnly));
        // The entry offers the program for the same type.
        QVERIFY(QString::fromUtf8(d.readAll()).contains("MimeType=application/x-krandle-ca;"));
    }

    void desktop_entry_validates() {
        const QString validator = QStringLiteral(KRANDLE_DESKTOP_FILE_VALIDATE);
        // An empty path means the tool was not found at configure time, so the check is skipped
        // instead of failing.
        if (validator.isEmpty()) QSKIP("desktop-file-validate is not installed");
        int code = 0;
        const QString out =
            run(validator, {share_ + "/applications/org.varnholt.krandle.desktop"}, &code);
        QVERIFY2(code == 0, qPrintable(out));
        // The exit code alone is not enough: any "error:" line in the validator's output also
        // fails the test.
        QVERIFY2(!out.contains("error:"), qPrintable(out));
    }
};

QTEST_MAIN(TestInstall)
#include "tst_install.moc"
