/*
 * Lists every row of the cipher table, each preselected when the given cipher text names it, and
 * lets any set of rows be toggled. Only accept turns the selected rows back into text, so
 * cipherlist() changes only on OK. In both directions the list row index and the selection index
 * are the table index.
 */
#include "dialogs/cipher_picker.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "forms/cipher_list.h"
#include "gui/dialog_buttons.h"
#include "gui/placement.h"

CipherPickerDialog::CipherPickerDialog(const std::string& cipherlist, QWidget* parent)
    : QDialog(parent), help_(kHelpContext), cipherlist_(cipherlist) {
    setObjectName(QStringLiteral("Tpickcipher"));
    setWindowTitle(tr("Cipher list"));

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("cipherList"));
    // A click toggles a row; any number of rows may be selected.
    list_->setSelectionMode(QAbstractItemView::MultiSelection);
    list_->setUniformItemSizes(true);
    const CipherSelection selected = cipher_list_parse(cipherlist_);
    for (size_t row = 0; row < kCipherRows; ++row) {
        auto* item = new QListWidgetItem(QString::fromStdString(cipher_row_text(row)), list_);
        item->setSelected(selected[row]);
    }
    // Every row at once, and the longest row without clipping.
    list_->setMinimumHeight(list_->sizeHintForRow(0) * static_cast<int>(kCipherRows) +
                            2 * list_->frameWidth() + 4);
    list_->setMinimumWidth(list_->sizeHintForColumn(0) + 2 * list_->frameWidth() + 24);
    // The scroll bar is off because the minimum height already fits every row.
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* caption = new QLabel(tr("&Ciphers:"), this);
    caption->setBuddy(list_);

    auto* buttons = new_ok_cancel_help(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(caption);
    layout->addWidget(list_, 1);
    layout->addWidget(buttons);

    list_->setFocus();
    place_on_show(this);
}

void CipherPickerDialog::accept() {
    // Value-initialized, so every row starts unselected before the list is read.
    CipherSelection selection{};
    for (size_t row = 0; row < kCipherRows; ++row) {
        selection[row] = list_->item(static_cast<int>(row))->isSelected();
    }
    cipherlist_ = cipher_list_compose(selection);
    QDialog::accept();
}
