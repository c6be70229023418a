/*
 * Builds a throwaway CA through the core and runs the command-line program as a child process for
 * the desktop tests. Each core failure ends the whole test binary through qFatal with the
 * document's error text, so callers only ever get back a usable path. Users are added to the same
 * document before the single save, so their records land in the database written with it.
 */
#include "shell_ca.h"

#include <QProcess>

#include "ca/ca_document.h"
#include "ca/new_user.h"

QString shell_ca(const QTemporaryDir& dir, int users, const QString& name) {
    CaDocument doc;
    if (!ca_create(doc, kShellCaPassword, "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr))
        qFatal("test CA not created: %s", sink_text(doc.errors()).data());
    const QString path = dir.filePath(name);
    for (int i = 1; i <= users; ++i) {
        NewUserRequest r;
        r.keyLength = "512";
        r.password = r.passwordCheck = "user-password";
        r.name.country = "EE";
        r.name.common = "User " + std::to_string(i);
        r.validity = "30";
        // Certificates go beside the CA as user1.telvo, user2.telvo and so on, numbered from 1
        // like the common names.
        r.outputFile = dir.filePath(QStringLiteral("user%1.telvo").arg(i)).toStdString();
        r.subject = "/C=EE/CN=" + r.name.common;
        if (!user_create(doc, r, nullptr))
            qFatal("test user not created: %s", sink_text(doc.errors()).data());
    }
    if (!ca_write_as(doc, path.toStdString()))
        qFatal("test CA not saved: %s", sink_text(doc.errors()).data());
    return path;
}

int run_cli(const QStringList& arguments, QString* out) {
    QProcess p;
    p.start(QStringLiteral(KRANDLE_CLI), arguments);
    // Waits at most a minute; a run that crashed reports -1 rather than an exit code.
    p.waitForFinished(60000);
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}
