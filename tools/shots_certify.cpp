// The pictures of Tools / Certify user: each page of the certify-user wizard over the
// demo CA, for a request that Bob made with openssl.
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <cstdio>

#include "app/main_window.h"
#include "ca/certify.h"
#include "dialogs/certify_wizard.h"
#include "tools/shots.h"

namespace {

// Bob's request, made the way the manual tells users to; empty when openssl failed.
QString bob_request(const QString& dir) {
    const QString path = dir + "/bob.req";
    QProcess p;
    p.start(
        QStringLiteral("openssl"),
        {"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/bob.key", "-subj",
         "/C=EE/O=Demo Firm/OU=Support/CN=Bob Example/emailAddress=bob@example.org", "-out", path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
    return path;
}

const ShotRegistration certify_shots("certify-user wizard", [](ShotContext& c) {
    const QString request = bob_request(c.work_dir);
    CertifyRequest values;
    if (request.isEmpty() || !certify_initial(c.window.document(), request.toStdString(), values)) {
        std::fprintf(stderr, "screenshots: no request to certify\n");
        return;
    }
    CertifyWizard wizard(values, &c.window);
    wizard.show();
    (void)QTest::qWaitForWindowExposed(&wizard);
    const char* names[] = {"certify-1-request", "certify-2-name", "certify-3-validity",
                           "certify-4-save"};
    for (int page = 0; page < 4; ++page) {
        if (page == 3) {
            QTest::keyClicks(wizard.findChild<QLineEdit*>("outputFile"), "/home/admin/bob.crt");
        }
        c.save(&wizard, names[page]);
        wizard.next();
    }
});

}  // namespace
