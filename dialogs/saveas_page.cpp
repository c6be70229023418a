/*
 * Builds a wizard's save-as page in one of two modes, taking its title, hints, group caption, file
 * filter and suffix from a fixed table per mode. The edit shows outputFile when the page is
 * filled. check copies the edit back into outputFile before the core's saveas_check decides.
 * Browse replaces the edit's text with the save dialog's choice and also keeps that choice in
 * chosen_.
 */
#include "dialogs/saveas_page.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "gui/prompter.h"

namespace {

struct ModeTexts {
    const char* title;
    const char* first_hint;
    const char* second_hint;
    const char* group;
    const char* filter;
    const char* suffix;
};

// The texts are marked with QT_TRANSLATE_NOOP under the SaveasPage context and translated later by
// tr(), which looks them up under that same context.
const ModeTexts& texts_of(SaveasMode mode) {
    static const ModeTexts configuration{
        QT_TRANSLATE_NOOP("SaveasPage", "Save Telvo configuration"),
        QT_TRANSLATE_NOOP("SaveasPage", "Enter name of the new Telvo configuration file. "),
        QT_TRANSLATE_NOOP("SaveasPage", "The file should have extension .TELVO"),
        QT_TRANSLATE_NOOP("SaveasPage", "Save Telvo configuration to..."),
        QT_TRANSLATE_NOOP("SaveasPage", "Telvo configuration files (*.telvo)"),
        "telvo"};
    static const ModeTexts certificate{
        QT_TRANSLATE_NOOP("SaveasPage", "Save Certificate"),
        QT_TRANSLATE_NOOP("SaveasPage", "Enter name of the new certificate file. "),
        QT_TRANSLATE_NOOP("SaveasPage", "The file should have extension .CRT"),
        QT_TRANSLATE_NOOP("SaveasPage", "Save certificate to..."),
        QT_TRANSLATE_NOOP("SaveasPage", "Certificate files (*.crt)"),
        "crt"};
    // Any mode but kConfiguration gets the certificate texts.
    return mode == SaveasMode::kConfiguration ? configuration : certificate;
}

}  // namespace

SaveasPage::SaveasPage(SaveasMode mode, QWidget* parent)
    : FormPage(tr(texts_of(mode).title),
               {tr(texts_of(mode).first_hint), tr(texts_of(mode).second_hint)}, parent),
      mode_(mode) {
    const ModeTexts& texts = texts_of(mode);
    auto* group = new QGroupBox(tr(texts.group), this);
    group->setObjectName(QStringLiteral("outputGroup"));
    output_file_ = new QLineEdit(group);
    output_file_->setObjectName(QStringLiteral("outputFile"));
    output_file_->setMaxLength(kPageEditMaxLength);
    browse_ = new QPushButton(tr("B&rowse..."), group);
    browse_->setObjectName(QStringLiteral("browse"));
    // Enter in the edit belongs to the wizard's Next or Finish, not to Browse.
    browse_->setAutoDefault(false);
    auto* row = new QHBoxLayout(group);
    row->addWidget(output_file_, 1);
    row->addWidget(browse_);
    // The page's form holds the labelled edits of the other pages; this page has one
    // box spanning it.
    findChild<QFormLayout*>()->addRow(group);
    setTabOrder(output_file_, browse_);
    connect(browse_, &QPushButton::clicked, this, &SaveasPage::browse);
}

void SaveasPage::fill_controls() {
    output_file_->setText(QString::fromStdString(outputFile));
}

std::optional<PageRefusal> SaveasPage::check() {
    set_up();
    // outputFile takes the edit's text before the check, so it holds the typed path even when
    // saveas_check refuses it.
    outputFile = output_file_->text().toStdString();
    return saveas_check(outputFile);
}

void SaveasPage::browse() {
    const ModeTexts& texts = texts_of(mode_);
    FileDialogOptions options;
    options.caption = tr(texts.title);
    options.filter = tr(texts.filter);
    options.default_suffix = QString::fromLatin1(texts.suffix);
    options.start_name = output_file_->text();
    const QString path = prompter().save_file_name(this, options);
    // A cancelled dialog returns an empty path and leaves both the edit and chosen_ as they were.
    if (path.isEmpty()) return;
    // Stored exactly as the dialog returned it, with no separator conversion, the same text the
    // edit receives.
    chosen_ = path;
    output_file_->setText(path);
}
