// Tpickcipher, the cipher list picker: the sixteen cipher suites of the cipher table,
// those named by a cipher list text selected; OK gives the text of the selection.
#pragma once

#include <QDialog>
#include <string>

#include "gui/help_context.h"

class QListWidget;

class CipherPickerDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 8103;

    // cipherlist: the session editor's cipher text, which selects the rows it names.
    CipherPickerDialog(const std::string& cipherlist, QWidget* parent);

    // The selected names joined by ":" in table order, once OK was pressed; before
    // that the text the picker was opened with.
    const std::string& cipherlist() const { return cipherlist_; }

    void accept() override;

  private:
    HelpContextScope help_;
    std::string cipherlist_;
    QListWidget* list_;
};
