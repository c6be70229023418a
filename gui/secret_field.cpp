#include "gui/secret_field.h"

#include <openssl/crypto.h>

#include <QLineEdit>

#include "store/wipe.h"

namespace {
// The longest password the fields take, in UTF-8 bytes; reserving it up front keeps
// out from reallocating and leaving a partial copy behind.
constexpr size_t kMaxSecretBytes = 254 * 4;
}  // namespace

void read_secret(const QLineEdit* field, std::string& out) {
    wipe_string(out);
    out.reserve(kMaxSecretBytes);
    QByteArray bytes = field->text().toUtf8();
    out.assign(bytes.constData(), size_t(bytes.size()));
    // bytes is our own, unshared copy: fill() writes in place.
    bytes.fill('\0');
}

void clear_secret(QLineEdit* field) {
    // text() shares the field's buffer; once the field has let go of it, this copy is
    // its only owner and fill() overwrites the buffer itself instead of a new one.
    QString held = field->text();
    field->clear();
    field->setText(QString());  // also drops the undo history of typed characters
    if (held.isDetached()) held.fill(QChar(0));
}
