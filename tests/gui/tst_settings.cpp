// The window settings store: which stored values read as numbers, and that a number
// written is read back, in this process and from the file by another.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "app/settings.h"

Q_DECLARE_METATYPE(std::optional<int>)

class TestSettings : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    int files_ = 0;

    // A new settings file holding exactly text, as another run of the program or a
    // person left it: values read from a file are texts, unlike those set in this
    // process. Never the same name twice: QSettings keeps what it read of a file and
    // would miss a rewrite of the same size within the same second.
    QString ini_with(const QByteArray& text) {
        const QString path = dir_.filePath(QString("krandle-%1.ini").arg(++files_));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        file.write(text);
        return path;
    }

  private slots:
    void read_int_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<std::optional<int>>("expected");
        const std::optional<int> absent;
        QTest::newRow("zero") << QByteArray("Column0=0") << std::optional<int>(0);
        QTest::newRow("a width") << QByteArray("Column0=110") << std::optional<int>(110);
        QTest::newRow("negative") << QByteArray("Column0=-5") << std::optional<int>(-5);
        QTest::newRow("leading zeros") << QByteArray("Column0=007") << std::optional<int>(7);
        QTest::newRow("largest") << QByteArray("Column0=2147483647")
                                 << std::optional<int>(2147483647);
        QTest::newRow("smallest") << QByteArray("Column0=-2147483648")
                                  << std::optional<int>(-2147483647 - 1);
        QTest::newRow("one past the largest") << QByteArray("Column0=2147483648") << absent;
        QTest::newRow("one past the smallest") << QByteArray("Column0=-2147483649") << absent;
        QTest::newRow("far too large") << QByteArray("Column0=99999999999") << absent;
        QTest::newRow("more digits than a long long")
            << QByteArray("Column0=123456789012345678901234567890") << absent;
        QTest::newRow("letters") << QByteArray("Column0=abc") << absent;
        QTest::newRow("fraction") << QByteArray("Column0=1.5") << absent;
        QTest::newRow("empty") << QByteArray("Column0=") << absent;
        QTest::newRow("a sign alone") << QByteArray("Column0=-") << absent;
        QTest::newRow("plus sign") << QByteArray("Column0=+5") << absent;
        QTest::newRow("quoted blank before") << QByteArray("Column0=\" 7\"") << absent;
        QTest::newRow("quoted blank after") << QByteArray("Column0=\"7 \"") << absent;
        QTest::newRow("quoted digits") << QByteArray("Column0=\"42\"") << std::optional<int>(42);
        QTest::newRow("hexadecimal") << QByteArray("Column0=0x10") << absent;
        QTest::newRow("digits then letters") << QByteArray("Column0=12px") << absent;
        QTest::newRow("a list") << QByteArray("Column0=1, 2") << absent;
        QTest::newRow("a byte array") << QByteArray("Column0=@ByteArray(5)") << absent;
        QTest::newRow("another name only") << QByteArray("Column1=40") << absent;
    }

    void read_int() {
        QFETCH(QByteArray, line);
        QFETCH(std::optional<int>, expected);
        QSettings s(ini_with("[General]\n" + line + "\n"), QSettings::IniFormat);
        QCOMPARE(settings_read_int(s, "Column0"), expected);
    }

    void written_number_reads_back() {
        const QString path = ini_with("");
        {
            QSettings s(path, QSettings::IniFormat);
            settings_write_int(s, "Column2", 0);
            settings_write_int(s, "WindowX", -1200);
            // In this process the value keeps its number type.
            QCOMPARE(settings_read_int(s, "WindowX"), std::optional<int>(-1200));
        }
        // A fresh store reads the file: the next run of the program.
        QSettings again(path, QSettings::IniFormat);
        QCOMPARE(settings_read_int(again, "Column2"), std::optional<int>(0));
        QCOMPARE(settings_read_int(again, "WindowX"), std::optional<int>(-1200));
    }

    void settings_file_replaces_native_store() {
        const QString path = ini_with("[General]\nToolbar=0\n");
        set_settings_file(path);
        std::unique_ptr<QSettings> s = open_settings();
        QCOMPARE(s->format(), QSettings::IniFormat);
        QCOMPARE(s->fileName(), path);
        QCOMPARE(settings_read_int(*s, "Toolbar"), std::optional<int>(0));
        set_settings_file({});
        s = open_settings();
        QCOMPARE(s->format(), QSettings::NativeFormat);
        QCOMPARE(s->organizationName(), QString("Varnholt"));
        QCOMPARE(s->applicationName(), QString("KRANDLE"));
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
