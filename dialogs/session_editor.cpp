/*
 * Builds the session dialog: three group boxes of edits, combo boxes and check boxes, filled from
 * form_. read_controls copies every control back into form_, and accept runs session_form_check on
 * it, staying open with a validation box on a refusal. open_session_editor opens the form for a
 * named session with session_form_open and runs the dialog. Once it is accepted, it stores the
 * form with session_form_store and reports any refusal in a box. The cipher button hands the
 * current cipher text to CipherPickerDialog and shows what it returns.
 */
#include "dialogs/session_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

#include "dialogs/cipher_picker.h"
#include "gui/dialog_buttons.h"
#include "gui/placement.h"
#include "gui/prompter.h"

namespace {

QLineEdit* make_edit(QWidget* parent, const char* object_name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(object_name));
    // Each edit made here is limited to kSessionFieldLimit characters.
    edit->setMaxLength(static_cast<int>(kSessionFieldLimit));
    return edit;
}

QComboBox* make_list(QWidget* parent, const char* object_name) {
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::fromLatin1(object_name));
    return list;
}

QCheckBox* make_mark(QWidget* parent, const char* object_name, const QString& text) {
    auto* mark = new QCheckBox(text, parent);
    mark->setObjectName(QString::fromLatin1(object_name));
    return mark;
}

void add_row(QFormLayout* form, const QString& label, QWidget* field) {
    // The label gets the field's parent, so it lands in the same group box, and its buddy makes
    // the label's mnemonic move focus to the field.
    auto* caption = new QLabel(label, field->parentWidget());
    caption->setBuddy(field);
    form->addRow(caption, field);
}

QFormLayout* make_form() {
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Fields grow to the group's width unless their width is fixed, as the time-out edits' is.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

void show_text(QLineEdit* edit, const std::string& text) {
    edit->setText(QString::fromStdString(text));
}

std::string text_of(const QLineEdit* edit) {
    return edit->text().toStdString();
}

// Entries in the order given (the combo box does not sort); a -1 selection is not
// applied, so the list shows nothing selected.
void show_list(QComboBox* box, const FormList& list) {
    for (const std::string& entry : list.entries) box->addItem(QString::fromStdString(entry));
    box->setCurrentIndex(list.selected);
}

void read_list(const QComboBox* box, FormList& list) {
    // Only the selected index is read back; the entries stay as they were shown.
    list.selected = box->currentIndex();
}

void show_refusal(QWidget* parent, const Refusal& refusal) {
    // A message id other than 0 is shown instead of the message text.
    if (refusal.message_id != 0) {
        validation_box(parent, refusal.message_id);
    } else {
        validation_box(parent, QString::fromStdString(refusal.message));
    }
}

}  // namespace

SessionEditorDialog::SessionEditorDialog(const SessionForm& form, QWidget* parent)
    : QDialog(parent), help_(kHelpContext), form_(form) {
    setObjectName(QStringLiteral("Tnewsession"));
    setWindowTitle(tr("Session"));

    // Connection: where the tunnel listens and what it reaches.
    auto* connection = new QGroupBox(tr("Connection:"), this);
    name_ = make_edit(connection, "name");
    bindaddr_ = make_edit(connection, "bindaddr");
    port_ = make_edit(connection, "port");
    server_ = make_edit(connection, "server");
    serverport_ = make_edit(connection, "serverport");
    login_ = make_list(connection, "login");
    command_ = make_edit(connection, "command");
    auto* connection_form = make_form();
    add_row(connection_form, tr("&Session:"), name_);
    add_row(connection_form, tr("&Listen on:"), bindaddr_);
    add_row(connection_form, tr("Local &port:"), port_);
    add_row(connection_form, tr("Server &host:"), server_);
    add_row(connection_form, tr("Server po&rt:"), serverport_);
    add_row(connection_form, tr("&Application protocol:"), login_);
    add_row(connection_form, tr("Co&mmand to execute:"), command_);
    connection->setLayout(connection_form);

    // Security: the certificates, ciphers and protocol versions of the tunnel.
    auto* security = new QGroupBox(tr("Security:"), this);
    key_ = make_list(security, "key");
    cert_ = make_list(security, "cert");
    root_ = make_list(security, "root");
    cipherlist_ = make_edit(security, "cipherlist");
    // The "..." button opens the cipher picker; with auto-default off it does not take Enter when
    // it has focus.
    auto* pick = new QPushButton(QStringLiteral("..."), security);
    pick->setObjectName(QStringLiteral("pickCiphers"));
    pick->setToolTip(tr("Choose from the cipher list"));
    pick->setAutoDefault(false);
    // Just wide enough for four dots plus 16 pixels of padding.
    pick->setFixedWidth(pick->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
    connect(pick, &QPushButton::clicked, this, &SessionEditorDialog::pick_ciphers);
    auto* cipher_row = new QHBoxLayout;
    cipher_row->setContentsMargins(0, 0, 0, 0);
    cipher_row->addWidget(cipherlist_, 1);
    cipher_row->addWidget(pick);
    auto* cipher_box = new QWidget(security);
    cipher_box->setLayout(cipher_row);
    // The & in each text marks the Alt shortcut letter, e.g. Alt+2 toggles SSL2.
    ssl2_ = make_mark(security, "ssl2", tr("SSL&2"));
    ssl3_ = make_mark(security, "ssl3", tr("SSL&3"));
    noclientauth_ = make_mark(security, "noclientauth", tr("&No client authentication"));
    auto* security_form = make_form();
    add_row(security_form, tr("&Key:"), key_);
    add_row(security_form, tr("Cer&tificate:"), cert_);
    add_row(security_form, tr("&CA cert:"), root_);
    auto* cipher_label = new QLabel(tr("C&ipher:"), security);
    cipher_label->setBuddy(cipherlist_);
    security_form->addRow(cipher_label, cipher_box);
    auto* versions = new QHBoxLayout;
    versions->addWidget(ssl2_);
    versions->addWidget(ssl3_);
    versions->addStretch(1);
    security_form->addRow(versions);
    security_form->addRow(noclientauth_);
    security->setLayout(security_form);

    // Behaviour: how the Telvo program and the tunnel act.
    auto* behaviour = new QGroupBox(tr("Behaviour:"), this);
    autoclose_ = make_mark(behaviour, "autoclose", tr("Close Telvo on &deactivation "));
    minres_ = make_mark(behaviour, "minres", tr("Minimi&ze/Restore"));
    cache_ = make_mark(behaviour, "cache", tr("Cach&e sessions"));
    nodelay_ = make_mark(behaviour, "nodelay", tr("TCP no dela&y"));
    single_ = make_mark(behaviour, "single", tr("Ser&ve single connection"));
    timeout_ = make_edit(behaviour, "timeout");
    accept_timeout_ = make_edit(behaviour, "accept_timeout");
    auto* behaviour_grid = new QGridLayout;
    behaviour_grid->addWidget(autoclose_, 0, 0);
    behaviour_grid->addWidget(minres_, 1, 0);
    behaviour_grid->addWidget(cache_, 2, 0);
    behaviour_grid->addWidget(nodelay_, 0, 1);
    behaviour_grid->addWidget(single_, 1, 1);
    // Time-outs are a few digits: narrow edits, clear of their labels.
    for (QLineEdit* edit : {timeout_, accept_timeout_}) {
        // Ten digits plus 16 pixels, e.g. 7-pixel digits give 86 pixels.
        edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) +
                            16);
    }
    auto* timeouts = make_form();
    timeouts->setHorizontalSpacing(8);
    timeouts->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    add_row(timeouts, tr("Server idle time&out:"), timeout_);
    add_row(timeouts, tr("Secondary timeo&ut:"), accept_timeout_);
    // The time-out form spans the three check box rows in a third column, which takes the spare
    // width.
    behaviour_grid->addLayout(timeouts, 0, 2, 3, 1);
    behaviour_grid->setColumnStretch(2, 1);
    behaviour_grid->setHorizontalSpacing(18);
    behaviour->setLayout(behaviour_grid);

    auto* buttons = new_ok_cancel_help(this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(connection, 0, 0);
    grid->addWidget(security, 0, 1);
    // Connection and Security share the first row in equal halves; Behaviour and the buttons span
    // both columns below.
    grid->addWidget(behaviour, 1, 0, 1, 2);
    grid->addWidget(buttons, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Wide enough for a host name or a few cipher names without scrolling.
    setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('x')) * 100);

    // The form into the controls.
    show_text(name_, form_.name);
    show_text(bindaddr_, form_.bindaddr);
    show_text(port_, form_.port);
    show_text(server_, form_.server);
    show_text(serverport_, form_.serverport);
    show_list(login_, form_.login_list);
    show_text(command_, form_.command);
    show_list(key_, form_.key_list);
    show_list(cert_, form_.cert_list);
    show_list(root_, form_.root_list);
    show_text(cipherlist_, form_.cipherlist);
    ssl2_->setChecked(form_.ssl2);
    ssl3_->setChecked(form_.ssl3);
    noclientauth_->setChecked(form_.noclientauth);
    autoclose_->setChecked(form_.autoclose);
    minres_->setChecked(form_.minres);
    cache_->setChecked(form_.cache);
    nodelay_->setChecked(form_.nodelay);
    single_->setChecked(form_.single);
    show_text(timeout_, form_.timeout);
    show_text(accept_timeout_, form_.accept_timeout);
    // A user's file holds exactly one key and one certificate.
    key_->setEnabled(false);
    cert_->setEnabled(false);

    name_->setFocus();
    place_on_show(this);
}

void SessionEditorDialog::read_controls() {
    form_.name = text_of(name_);
    form_.bindaddr = text_of(bindaddr_);
    form_.port = text_of(port_);
    form_.server = text_of(server_);
    form_.serverport = text_of(serverport_);
    read_list(login_, form_.login_list);
    form_.command = text_of(command_);
    // The disabled key and certificate lists are still read, so the index they showed goes back
    // unchanged.
    read_list(key_, form_.key_list);
    read_list(cert_, form_.cert_list);
    read_list(root_, form_.root_list);
    form_.cipherlist = text_of(cipherlist_);
    form_.ssl2 = ssl2_->isChecked();
    form_.ssl3 = ssl3_->isChecked();
    form_.noclientauth = noclientauth_->isChecked();
    form_.autoclose = autoclose_->isChecked();
    form_.minres = minres_->isChecked();
    form_.cache = cache_->isChecked();
    form_.nodelay = nodelay_->isChecked();
    form_.single = single_->isChecked();
    form_.timeout = text_of(timeout_);
    form_.accept_timeout = text_of(accept_timeout_);
}

void SessionEditorDialog::accept() {
    // The controls are read first so the check sees the fields as typed; on a refusal the dialog
    // stays open with them.
    read_controls();
    if (const std::optional<Refusal> refusal = session_form_check(form_)) {
        show_refusal(this, *refusal);
        return;
    }
    // Only a form that passed session_form_check closes the dialog as accepted.
    QDialog::accept();
}

void SessionEditorDialog::pick_ciphers() {
    // Reading all controls first gives the picker the cipher text as now typed, not the text the
    // dialog opened with.
    read_controls();
    CipherPickerDialog picker(form_.cipherlist, this);
    if (picker.exec() != QDialog::Accepted) return;
    // Only the edit gets the picked list; form_ takes it at the next read_controls, as accept
    // does.
    show_text(cipherlist_, picker.cipherlist());
}

bool open_session_editor(Configuration& ca, const std::string& name, QWidget* parent) {
    // The form comes from the CA for name; the sessions page's New passes an empty name.
    SessionEditorDialog dialog(session_form_open(ca, name), parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    // Storing happens only after the dialog was accepted, from the form that passed the check.
    if (const std::optional<Refusal> refusal = session_form_store(ca, dialog.form())) {
        show_refusal(parent, *refusal);
    }
    // True after an accepted dialog even when storing was refused, so the caller refreshes either
    // way.
    return true;
}
