// The built-in pictures: every toolbar command has its two sizes, the icon all of its
// sizes, the splash its 400 x 300.
#include <QtTest>

#include "gui/icons.h"

class TestIcons : public QObject {
    Q_OBJECT

  private slots:
    void command_icons_data() {
        QTest::addColumn<int>("command");
        QTest::addColumn<bool>("has_picture");
        for (int id : {24331, 24332, 24333, 4, 5, 2001})
            QTest::addRow("command %d", id) << id << true;
        QTest::newRow("Save As has none") << 24334 << false;
    }

    void command_icons() {
        QFETCH(int, command);
        QFETCH(bool, has_picture);
        const QIcon icon = command_icon(command);
        // The negated isNull is compared with the expected flag, so one check covers both kinds of
        // row. Rows without a picture stop here.
        QCOMPARE(!icon.isNull(), has_picture);
        if (!has_picture) return;
        // The list must hold exactly these two sizes in this order, so an extra or missing size
        // fails.
        QCOMPARE(icon.availableSizes(), QList<QSize>({QSize(24, 24), QSize(48, 48)}));
        for (int size : {24, 48}) QCOMPARE(icon.pixmap(size, size).size(), QSize(size, size));
    }

    void app_icon_sizes() {
        const QIcon icon = app_icon();
        // app_icon must list each of these six square sizes and give a non-null pixmap at each
        // one.
        for (int size : {16, 32, 48, 64, 128, 256}) {
            QVERIFY2(icon.availableSizes().contains(QSize(size, size)),
                     qPrintable(QString::number(size)));
            QVERIFY(!icon.pixmap(size, size).isNull());
        }
    }

    // The splash must be exactly 400 by 300, not just within those bounds.
    void splash_picture() { QCOMPARE(splash_pixmap().size(), QSize(400, 300)); }
};

QTEST_MAIN(TestIcons)
#include "tst_icons.moc"
